/*
 * Generates a fresh P-256 CA and a server certificate issued by it, then writes both certificates
 * and the server's private key as PEM files into the given directory. Helpers in the anonymous
 * namespace build the pieces: a key, a base certificate with random serial, validity window and
 * subject CN, one extension at a time with issuer context, and one PEM file. The CA gets its
 * subject key identifier before the server's authority key identifier is built from it. Every
 * OpenSSL failure is raised as std::runtime_error through _require, and the unique_ptr deleters
 * free keys, certificates and files as the exception unwinds.
 */
#include "tools/download_host/test_ca.h"

#include <cstdio>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace falvorn::download_host {

namespace {

struct PkeyDeleter {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct X509Deleter {
    void operator()(X509* cert) const { X509_free(cert); }
};
struct FileDeleter {
    void operator()(FILE* file) const { std::fclose(file); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyDeleter>;
using Cert = std::unique_ptr<X509, X509Deleter>;

// Turns an OpenSSL status check into an exception naming the step, e.g. "test certificate: CA
// signature failed".
void _require(bool ok, const char* what) {
    if (!ok) {
        throw std::runtime_error(std::string("test certificate: ") + what + " failed");
    }
}

Pkey _new_key() {
    Pkey key(EVP_EC_gen("P-256"));
    _require(key != nullptr, "key generation");
    return key;
}

// Giving the context both issuer and subject lets values such as "hash" and "keyid:always" derive
// identifiers from the right certificates. X509_add_ext stores its own copy, so the local
// extension is freed whether or not adding succeeded.
void _add_extension(X509* cert, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
    _require(extension != nullptr, "certificate extension");
    const int added = X509_add_ext(cert, extension, -1);
    X509_EXTENSION_free(extension);
    _require(added == 1, "adding an extension");
}

Cert _new_cert(EVP_PKEY* key, const std::string& common_name) {
    Cert cert(X509_new());
    _require(cert != nullptr, "certificate allocation");
    // Version value 2 means X.509 v3, which the extensions added later require.
    _require(X509_set_version(cert.get(), 2) == 1, "certificate version");
    unsigned char serial_bytes[16];
    _require(RAND_bytes(serial_bytes, sizeof serial_bytes) == 1, "random serial");
    // A DER INTEGER is two's complement, so a set top bit in the first byte would make the 128-bit
    // serial read as negative.
    serial_bytes[0] &= 0x7F;  // keep the serial positive
    BIGNUM* serial = BN_bin2bn(serial_bytes, sizeof serial_bytes, nullptr);
    _require(serial != nullptr && BN_to_ASN1_INTEGER(serial, X509_get_serialNumber(cert.get())) != nullptr,
             "certificate serial");
    BN_free(serial);
    // Starting an hour in the past tolerates small clock differences; the certificate expires
    // 86400 seconds (one day) after creation.
    _require(X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600) != nullptr, "validity start");
    _require(X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400) != nullptr, "validity end");
    _require(X509_set_pubkey(cert.get(), key) == 1, "public key");
    X509_NAME* name = X509_get_subject_name(cert.get());
    // Length -1 lets OpenSSL measure the C string; location -1 appends the entry.
    _require(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                        reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1,
                                        0) == 1,
             "subject name");
    return cert;
}

void _write_pem(const std::filesystem::path& path, const std::function<int(FILE*)>& write) {
    // The file is closed when this pointer leaves scope, including when a failed write throws.
    std::unique_ptr<FILE, FileDeleter> file(std::fopen(path.c_str(), "wb"));
    _require(file != nullptr, "opening a PEM file");
    _require(write(file.get()) == 1, "writing a PEM file");
}

}  // namespace

TestCertificates make_test_certificates(const std::filesystem::path& dir,
                                        const std::vector<std::string>& host_names) {
    std::filesystem::create_directories(dir);

    Pkey ca_key = _new_key();
    Cert ca = _new_cert(ca_key.get(), "Falvorn Test CA");
    _require(X509_set_issuer_name(ca.get(), X509_get_subject_name(ca.get())) == 1, "CA issuer");
    _add_extension(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE");
    _add_extension(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
    _add_extension(ca.get(), ca.get(), NID_subject_key_identifier, "hash");
    _require(X509_sign(ca.get(), ca_key.get(), EVP_sha256()) > 0, "CA signature");

    Pkey server_key = _new_key();
    // With no host names the CN falls back to localhost, but the SAN list then holds only the IP
    // entry.
    const std::string common_name = host_names.empty() ? std::string("localhost") : host_names.front();
    Cert server = _new_cert(server_key.get(), common_name);
    _require(X509_set_issuer_name(server.get(), X509_get_subject_name(ca.get())) == 1, "server issuer");
    std::string alt_names;
    for (const auto& host : host_names) {
        alt_names += "DNS:" + host + ",";
    }
    alt_names += "IP:127.0.0.1";
    _add_extension(server.get(), ca.get(), NID_basic_constraints, "critical,CA:FALSE");
    _add_extension(server.get(), ca.get(), NID_key_usage, "critical,digitalSignature,keyEncipherment");
    _add_extension(server.get(), ca.get(), NID_ext_key_usage, "serverAuth");
    _add_extension(server.get(), ca.get(), NID_subject_alt_name, alt_names);
    // Copies the CA's subject key identifier added above; "always" makes this step fail if the CA
    // has none.
    _add_extension(server.get(), ca.get(), NID_authority_key_identifier, "keyid:always");
    _require(X509_sign(server.get(), ca_key.get(), EVP_sha256()) > 0, "server signature");

    TestCertificates out{dir / "ca.pem", dir / "server.pem", dir / "server-key.pem"};
    _write_pem(out.ca_cert, [&](FILE* file) { return PEM_write_X509(file, ca.get()); });
    _write_pem(out.server_cert, [&](FILE* file) { return PEM_write_X509(file, server.get()); });
    // No cipher or passphrase is given, so the key is written unencrypted and a server can load it
    // directly.
    _write_pem(out.server_key, [&](FILE* file) {
        return PEM_write_PrivateKey(file, server_key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    });
    return out;
}

}  // namespace falvorn::download_host
