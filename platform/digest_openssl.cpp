/*
 * Computes SHA-256 by loading the system's libcrypto at run time with dlopen and calling its EVP
 * functions. load_crypto resolves every needed symbol into a Crypto table, and crypto_library
 * caches that table in a static, so the library is only opened on the first digest. sha256_hex
 * hashes a whole buffer in one EVP_Digest call. Sha256 keeps an EVP_MD_CTX in state_ from the
 * constructor through update and finish, and frees it in the destructor.
 */
#include "platform/digest.h"

#include <dlfcn.h>

#include <array>
#include <cstddef>
#include <span>

#include "platform/text.h"

namespace falvorn::platform {

namespace {

// The functions of libcrypto used here, declared by their documented signatures so that no OpenSSL
// header decides what the program links.
struct EvpMd;
struct EvpMdCtx;
using DigestFunction = int (*)(const void* data, std::size_t count, unsigned char* md, unsigned int* size,
                               const EvpMd* type, void* engine);
using Sha256Function = const EvpMd* (*)();
using ContextNewFunction = EvpMdCtx* (*)();
using ContextFreeFunction = void (*)(EvpMdCtx* context);
using InitFunction = int (*)(EvpMdCtx* context, const EvpMd* type, void* engine);
using UpdateFunction = int (*)(EvpMdCtx* context, const void* data, std::size_t count);
using FinalFunction = int (*)(EvpMdCtx* context, unsigned char* md, unsigned int* size);

// Once load_crypto returns, every pointer here is non-null, because find throws as soon as any
// symbol is missing.
struct Crypto {
    DigestFunction digest = nullptr;
    Sha256Function sha256 = nullptr;
    ContextNewFunction context_new = nullptr;
    ContextFreeFunction context_free = nullptr;
    InitFunction init = nullptr;
    UpdateFunction update = nullptr;
    FinalFunction final = nullptr;
};

template <typename Function>
void find(void* library, const char* name, Function& function) {
    // dlsym returns an untyped pointer, which is cast to the exact signature declared above; a
    // mismatch there would only show up as a failing call.
    function = reinterpret_cast<Function>(::dlsym(library, name));
    if (function == nullptr) {
        throw DigestError(std::string("cryptography library ") + FALVORN_LIBCRYPTO_FILE_NAME + " has no " +
                          name);
    }
}

Crypto load_crypto() {
    // Never closed: the library keeps process-wide state once initialised.
    void* library = ::dlopen(FALVORN_LIBCRYPTO_FILE_NAME, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        const char* reason = ::dlerror();
        throw DigestError("cannot load the cryptography library: " +
                          std::string(reason != nullptr ? reason : FALVORN_LIBCRYPTO_FILE_NAME));
    }
    Crypto crypto;
    find(library, "EVP_Digest", crypto.digest);
    find(library, "EVP_sha256", crypto.sha256);
    find(library, "EVP_MD_CTX_new", crypto.context_new);
    find(library, "EVP_MD_CTX_free", crypto.context_free);
    find(library, "EVP_DigestInit_ex", crypto.init);
    find(library, "EVP_DigestUpdate", crypto.update);
    find(library, "EVP_DigestFinal_ex", crypto.final);
    return crypto;
}

const Crypto& crypto_library() {
    // If load_crypto throws, the static stays uninitialised, so the next call tries to load the
    // library again instead of reusing a broken table.
    static const Crypto crypto = load_crypto();
    return crypto;
}

}  // namespace

std::string sha256_hex(std::string_view data) {
    const Crypto& crypto = crypto_library();
    // The array holds 32 bytes because SHA-256 yields 256 bits. The size check below rejects any
    // call that reports writing a different length.
    std::array<unsigned char, 32> md{};
    unsigned int size = 0;
    if (crypto.digest(data.data(), data.size(), md.data(), &size, crypto.sha256(), nullptr) != 1 ||
        size != md.size()) {
        throw DigestError("SHA-256 failed in the cryptography library");
    }
    // The 32 bytes become the 64 hexadecimal digits that the header promises.
    return hex_encode(std::span<const unsigned char>(md));
}

Sha256::Sha256() {
    const Crypto& crypto = crypto_library();
    EvpMdCtx* context = crypto.context_new();
    // Creating the context and binding it to SHA-256 are both needed; if either fails, the context
    // is released before throwing, because no destructor runs for a half-built object.
    if (context == nullptr || crypto.init(context, crypto.sha256(), nullptr) != 1) {
        crypto.context_free(context);
        throw DigestError("cannot start a SHA-256 digest");
    }
    state_ = context;
}

Sha256::~Sha256() {
    // Frees the context whether or not finish was called.
    crypto_library().context_free(static_cast<EvpMdCtx*>(state_));
}

void Sha256::update(std::string_view data) {
    if (crypto_library().update(static_cast<EvpMdCtx*>(state_), data.data(), data.size()) != 1) {
        throw DigestError("cannot update the SHA-256 digest");
    }
}

// finish still needs the destructor afterwards, because the context itself is not freed here.
std::string Sha256::finish() {
    std::array<unsigned char, 32> md{};
    unsigned int size = 0;
    if (crypto_library().final(static_cast<EvpMdCtx*>(state_), md.data(), &size) != 1 || size != md.size()) {
        throw DigestError("cannot finish the SHA-256 digest");
    }
    return hex_encode(std::span<const unsigned char>(md));
}

}  // namespace falvorn::platform
