/*
 * Names temporary files "." + name + ".tmp-" + 64 random bits in decimal, and recognises them by
 * that prefix followed only by digits.
 */
#include "platform/common/temp_names.h"

#include <cstdint>
#include <cstring>

#include "platform/path.h"
#include "platform/random.h"

namespace qvk::platform {
namespace {

std::string temp_prefix(std::string_view name) { return "." + std::string(name) + ".tmp-"; }

}  // namespace

std::string temp_file_name(std::string_view name) {
    std::uint64_t number = 0;
    // Eight secure random bytes make the number, so it runs from 0 to 2^64 - 1, up to 20 digits.
    std::memcpy(&number, secure_random_bytes(sizeof number).data(), sizeof number);
    return temp_prefix(name) + std::to_string(number);
}

bool is_temp_file_name(std::string_view entry, std::string_view name) {
    const std::string prefix = temp_prefix(name);
    // For name "a": ".a.tmp-12" matches, while ".a.tmp-" and ".a.tmp-1x" do not.
    if (!entry.starts_with(prefix) || entry.size() == prefix.size()) return false;
    return entry.substr(prefix.size()).find_first_not_of("0123456789") == std::string_view::npos;
}

std::string_view file_name_of(std::string_view path) { return path.substr(folder_of(path).size()); }

std::string temp_path_beside(std::string_view path) { return path_beside(path, temp_file_name(file_name_of(path))); }

}  // namespace qvk::platform
