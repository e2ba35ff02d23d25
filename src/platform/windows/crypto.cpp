/*
 * Computes SHA-256 through bcrypt.dll and compares byte strings in time that does not depend on
 * where they differ. sha256 builds one Sha256, feeds the bytes through add and reads the digest
 * with finish; the object opens a provider and a hash when made and releases both when destroyed.
 * Any failed step, a bcrypt.dll that could not be loaded included, throws std::runtime_error.
 */
#include "platform/crypto.h"

#include <algorithm>
#include <limits>
#include <stdexcept>

#include "platform/windows/bcrypt.h"

namespace qvk::platform {
namespace {

void check(NTSTATUS status) {
    if (!BCRYPT_SUCCESS(status)) throw std::runtime_error("SHA-256 digest failed");
}

const windows::Bcrypt& loaded_bcrypt() {
    const windows::Bcrypt* functions = windows::bcrypt();
    if (functions == nullptr) throw std::runtime_error("SHA-256 digest failed");
    return *functions;
}

class Sha256 {
public:
    Sha256() : bcrypt_(loaded_bcrypt()) {
        check(bcrypt_.open_algorithm_provider(&algorithm_, BCRYPT_SHA256_ALGORITHM, nullptr, 0));
        // The destructor does not run for a constructor that throws, so the provider opened above
        // is closed here before the error is raised.
        if (NTSTATUS status = bcrypt_.create_hash(algorithm_, &hash_, nullptr, 0, nullptr, 0, 0);
            !BCRYPT_SUCCESS(status)) {
            bcrypt_.close_algorithm_provider(algorithm_, 0);
            check(status);
        }
    }
    ~Sha256() {
        bcrypt_.destroy_hash(hash_);
        bcrypt_.close_algorithm_provider(algorithm_, 0);
    }
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void add(std::string_view bytes) {
        while (!bytes.empty()) {
            // One call takes a ULONG length, so longer input goes in pieces of at most ULONG's
            // maximum.
            const ULONG chunk = static_cast<ULONG>(std::min<std::size_t>(bytes.size(), std::numeric_limits<ULONG>::max()));
            check(bcrypt_.hash_data(hash_, reinterpret_cast<PUCHAR>(const_cast<char*>(bytes.data())), chunk, 0));
            bytes.remove_prefix(chunk);
        }
    }

    std::string finish() {
        std::string digest(kSha256Bytes, '\0');
        check(bcrypt_.finish_hash(hash_, reinterpret_cast<PUCHAR>(digest.data()), static_cast<ULONG>(digest.size()), 0));
        return digest;
    }

private:
    const windows::Bcrypt& bcrypt_;
    BCRYPT_ALG_HANDLE algorithm_ = nullptr;
    BCRYPT_HASH_HANDLE hash_ = nullptr;
};

}  // namespace

std::string sha256(std::string_view bytes) {
    Sha256 hash;
    hash.add(bytes);
    return hash.finish();
}

bool constant_time_equal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    // volatile keeps every byte in the loop rather than letting it stop at the first difference;
    // only a size mismatch returns early.
    volatile unsigned char difference = 0;
    for (std::size_t i = 0; i < a.size(); ++i)
        difference = difference | static_cast<unsigned char>(a[i] ^ b[i]);
    return difference == 0;
}

}  // namespace qvk::platform
