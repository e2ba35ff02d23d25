// The users.json reader, both of its forms.
#include <cstdlib>

#include "fuzz_input.h"
#include "panel/auth.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The reader gets the raw bytes, without lossy decoding. Every user read back then has its
    // name and hash digested together.
    auto users = qvk::read_users_json(qvk::fuzz::bytes_of(data, size));
    if (users) {
        for (const auto& user : *users) (void)qvk::hex_digest(user.name + user.pass_hash);
    }
    return 0;
}
