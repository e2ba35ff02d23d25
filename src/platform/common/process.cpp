/*
 * Child holds its process behind a unique_ptr, and owns_process is true only while that pointer is
 * set. Adoption and move assignment call release() on any process already held before taking the
 * new one, and the destructor calls it too.
 */
#include "platform/process.h"

#include <memory>
#include <utility>

#include "platform/common/native.h"

namespace qvk::platform {

void Native::adopt_process(Child& child, Child::Process process) {
    child.release();
    child.process_ = std::make_unique<Child::Process>(std::move(process));
}

Child::Child() = default;
// The defaulted move leaves other's pointer null, so the moved-from Child no longer owns a
// process.
Child::Child(Child&& other) noexcept = default;

Child& Child::operator=(Child&& other) noexcept {
    if (this != &other) {
        release();
        process_ = std::move(other.process_);
    }
    return *this;
}

Child::~Child() { release(); }

bool Child::owns_process() const { return process_ != nullptr; }

}  // namespace qvk::platform
