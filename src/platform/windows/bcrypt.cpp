#include "platform/windows/bcrypt.h"

#include <optional>

namespace qvk::platform::windows {
namespace {

template <class Function>
bool load(HMODULE module, const char* name, Function& function) {
    // GetProcAddress gives every function one type; the right one is named in Bcrypt.
    function = reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(module, name)));
    return function != nullptr;
}

std::optional<Bcrypt> load_bcrypt() {
    // Never freed: the functions are used until the process ends.
    const HMODULE module = LoadLibraryExW(L"bcrypt.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (module == nullptr) return std::nullopt;
    Bcrypt functions{};
    if (!load(module, "BCryptOpenAlgorithmProvider", functions.open_algorithm_provider) ||
        !load(module, "BCryptCloseAlgorithmProvider", functions.close_algorithm_provider) ||
        !load(module, "BCryptCreateHash", functions.create_hash) ||
        !load(module, "BCryptHashData", functions.hash_data) ||
        !load(module, "BCryptFinishHash", functions.finish_hash) ||
        !load(module, "BCryptDestroyHash", functions.destroy_hash) ||
        !load(module, "BCryptGenRandom", functions.gen_random))
        return std::nullopt;
    return functions;
}

}  // namespace

const Bcrypt* bcrypt() {
    static const std::optional<Bcrypt> functions = load_bcrypt();
    return functions ? &*functions : nullptr;
}

}  // namespace qvk::platform::windows
