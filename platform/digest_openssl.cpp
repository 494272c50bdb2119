#include "platform/digest.h"

#include <dlfcn.h>

#include <array>
#include <cstddef>
#include <span>

#include "platform/text.h"

namespace falvorn::platform {

namespace {

// The two functions of libcrypto used here, declared by their documented signatures so that no
// OpenSSL header decides what the program links.
struct EvpMd;
using DigestFunction = int (*)(const void* data, std::size_t count, unsigned char* md, unsigned int* size,
                               const EvpMd* type, void* engine);
using Sha256Function = const EvpMd* (*)();

struct Crypto {
    DigestFunction digest = nullptr;
    Sha256Function sha256 = nullptr;
};

Crypto load_crypto() {
    // Never closed: the library keeps process-wide state once initialised.
    void* library = ::dlopen(FALVORN_LIBCRYPTO_FILE_NAME, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        const char* reason = ::dlerror();
        throw DigestError("cannot load the cryptography library: " +
                          std::string(reason != nullptr ? reason : FALVORN_LIBCRYPTO_FILE_NAME));
    }
    Crypto crypto;
    crypto.digest = reinterpret_cast<DigestFunction>(::dlsym(library, "EVP_Digest"));
    crypto.sha256 = reinterpret_cast<Sha256Function>(::dlsym(library, "EVP_sha256"));
    if (crypto.digest == nullptr || crypto.sha256 == nullptr) {
        throw DigestError(std::string("cryptography library ") + FALVORN_LIBCRYPTO_FILE_NAME +
                          " has no EVP_Digest or EVP_sha256");
    }
    return crypto;
}

}  // namespace

std::string sha256_hex(std::string_view data) {
    static const Crypto crypto = load_crypto();
    std::array<unsigned char, 32> md{};
    unsigned int size = 0;
    if (crypto.digest(data.data(), data.size(), md.data(), &size, crypto.sha256(), nullptr) != 1 ||
        size != md.size()) {
        throw DigestError("SHA-256 failed in the cryptography library");
    }
    return hex_encode(std::span<const unsigned char>(md));
}

}  // namespace falvorn::platform
