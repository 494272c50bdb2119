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
    static const BCRYPT_ALG_HANDLE provider = [] {
        BCRYPT_ALG_HANDLE handle = nullptr;
        if (!BCRYPT_SUCCESS(::BCryptOpenAlgorithmProvider(&handle, BCRYPT_SHA256_ALGORITHM, nullptr, 0))) {
            throw DigestError("the system has no SHA-256 provider");
        }
        return handle;
    }();
    return provider;
}

}  // namespace

std::string sha256_hex(std::string_view data) {
    BCRYPT_HASH_HANDLE hash = nullptr;
    std::array<unsigned char, 32> md{};
    bool done = BCRYPT_SUCCESS(::BCryptCreateHash(sha256_provider(), &hash, nullptr, 0, nullptr, 0, 0));
    // BCryptHashData takes at most a ULONG at a time.
    for (std::size_t at = 0; done && at < data.size();) {
        const ULONG count = static_cast<ULONG>(std::min<std::size_t>(data.size() - at, 1u << 30));
        done = BCRYPT_SUCCESS(
            ::BCryptHashData(hash, reinterpret_cast<PUCHAR>(const_cast<char*>(data.data() + at)), count, 0));
        at += count;
    }
    done = done && BCRYPT_SUCCESS(::BCryptFinishHash(hash, md.data(), static_cast<ULONG>(md.size()), 0));
    if (hash != nullptr) {
        ::BCryptDestroyHash(hash);
    }
    if (!done) {
        throw DigestError("SHA-256 failed in the system's cryptography functions");
    }
    return hex_encode(std::span<const unsigned char>(md));
}

}  // namespace falvorn::platform
