/*
 * Move-only owner of one Windows handle: release() hands the handle out without closing it,
 * reset() closes the held handle before taking another, and both moves go through release().
 */
#pragma once
// Owns one kernel object handle; closes it when destroyed.
#include <utility>

#include <windows.h>

namespace qvk::platform::windows {

class Handle {
public:
    Handle() = default;
    // Both failure values, INVALID_HANDLE_VALUE from CreateFileW and null from most other calls,
    // become nullptr, so valid() has only one value to test.
    explicit Handle(HANDLE handle) : handle_(handle == INVALID_HANDLE_VALUE ? nullptr : handle) {}
    Handle(Handle&& other) noexcept : handle_(other.release()) {}
    Handle& operator=(Handle&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() { reset(); }

    HANDLE get() const { return handle_; }
    bool valid() const { return handle_ != nullptr; }
    HANDLE release() { return std::exchange(handle_, nullptr); }
    void reset(HANDLE handle = nullptr) {
        if (handle_ != nullptr) CloseHandle(handle_);
        handle_ = handle;
    }

private:
    HANDLE handle_ = nullptr;
};

}  // namespace qvk::platform::windows
