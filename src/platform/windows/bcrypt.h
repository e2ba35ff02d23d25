#pragma once
// bcrypt.dll is not one of the system's known DLLs, so an import of it would be looked for in the
// program's folder first. It is loaded at run time, from System32 only.
#include <windows.h>
#include <bcrypt.h>

namespace qvk::platform::windows {

struct Bcrypt {
    decltype(&BCryptOpenAlgorithmProvider) open_algorithm_provider;
    decltype(&BCryptCloseAlgorithmProvider) close_algorithm_provider;
    decltype(&BCryptCreateHash) create_hash;
    decltype(&BCryptHashData) hash_data;
    decltype(&BCryptFinishHash) finish_hash;
    decltype(&BCryptDestroyHash) destroy_hash;
    decltype(&BCryptGenRandom) gen_random;
};

// Loaded once; nullptr when System32's bcrypt.dll or one of its functions cannot be had.
const Bcrypt* bcrypt();

}  // namespace qvk::platform::windows
