/*
 * Computes SHA-256 with the Windows CNG functions. One SHA-256 algorithm provider is opened lazily
 * and kept for the process, and each digest is a hash object created from it. sha256_hex creates,
 * feeds, finishes and destroys a hash in a single call. Sha256 holds the hash handle in state_
 * between update and finish. hash_data splits any input into pieces that fit BCryptHashData's
 * ULONG length.
 */
#include "platform/digest.h"

#include <windows.h>

#include <bcrypt.h>

#include <algorithm>
#include <array>
#include <span>

#include "platform/text.h"

namespace falvorn::platform {

namespace {

/// The provider is opened once and kept: opening it is the costly part.
BCRYPT_ALG_HANDLE sha256_provider() {
    // If opening fails, the exception leaves the static uninitialised, so a later call tries to
    // open the provider again.
    static const BCRYPT_ALG_HANDLE provider = [] {
        BCRYPT_ALG_HANDLE handle = nullptr;
        if (!BCRYPT_SUCCESS(::BCryptOpenAlgorithmProvider(&handle, BCRYPT_SHA256_ALGORITHM, nullptr, 0))) {
            throw DigestError("the system has no SHA-256 provider");
        }
        return handle;
    }();
    return provider;
}

// BCryptHashData takes at most a ULONG at a time.
bool hash_data(BCRYPT_HASH_HANDLE hash, std::string_view data) {
    // Empty data skips the loop and counts as success.
    for (std::size_t at = 0; at < data.size();) {
        // Each piece is at most 2^30 bytes, which fits in a 32-bit ULONG. For example, 3 GiB of
        // input is fed as three pieces of 1 GiB each.
        const ULONG count = static_cast<ULONG>(std::min<std::size_t>(data.size() - at, 1u << 30));
        if (!BCRYPT_SUCCESS(::BCryptHashData(
                hash, reinterpret_cast<PUCHAR>(const_cast<char*>(data.data() + at)), count, 0))) {
            return false;
        }
        at += count;
    }
    return true;
}

}  // namespace

std::string sha256_hex(std::string_view data) {
    BCRYPT_HASH_HANDLE hash = nullptr;
    std::array<unsigned char, 32> md{};
    // The chained && skips the later steps after the first failure. The hash is still destroyed
    // below before the exception is thrown, so a failed digest never leaks its handle.
    bool done = BCRYPT_SUCCESS(::BCryptCreateHash(sha256_provider(), &hash, nullptr, 0, nullptr, 0, 0));
    done = done && hash_data(hash, data);
    done = done && BCRYPT_SUCCESS(::BCryptFinishHash(hash, md.data(), static_cast<ULONG>(md.size()), 0));
    if (hash != nullptr) {
        ::BCryptDestroyHash(hash);
    }
    if (!done) {
        throw DigestError("SHA-256 failed in the system's cryptography functions");
    }
    return hex_encode(std::span<const unsigned char>(md));
}

Sha256::Sha256() {
    BCRYPT_HASH_HANDLE hash = nullptr;
    // On failure, state_ is never set and no object exists, so the destructor never sees an
    // invalid handle.
    if (!BCRYPT_SUCCESS(::BCryptCreateHash(sha256_provider(), &hash, nullptr, 0, nullptr, 0, 0))) {
        throw DigestError("cannot start a SHA-256 digest");
    }
    state_ = hash;
}

Sha256::~Sha256() {
    ::BCryptDestroyHash(static_cast<BCRYPT_HASH_HANDLE>(state_));
}

void Sha256::update(std::string_view data) {
    if (!hash_data(static_cast<BCRYPT_HASH_HANDLE>(state_), data)) {
        throw DigestError("cannot update the SHA-256 digest");
    }
}

std::string Sha256::finish() {
    std::array<unsigned char, 32> md{};
    if (!BCRYPT_SUCCESS(::BCryptFinishHash(static_cast<BCRYPT_HASH_HANDLE>(state_), md.data(),
                                           static_cast<ULONG>(md.size()), 0))) {
        throw DigestError("cannot finish the SHA-256 digest");
    }
    return hex_encode(std::span<const unsigned char>(md));
}

}  // namespace falvorn::platform
