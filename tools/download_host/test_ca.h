#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace falvorn::download_host {

/// A throw-away CA and a server certificate it issued, written as PEM files into `dir`.
struct TestCertificates {
    std::filesystem::path ca_cert;      ///< hand this to HttpOptions::ca_bundle to trust the server
    std::filesystem::path server_cert;  ///< server certificate (chain: leaf only)
    std::filesystem::path server_key;   ///< server private key
};

/// Issues a CA and a server certificate valid for `host_names` (DNS SANs) and 127.0.0.1 (IP SAN).
/// Generated with OpenSSL when called; nothing is committed.
TestCertificates make_test_certificates(const std::filesystem::path& dir,
                                        const std::vector<std::string>& host_names);

}  // namespace falvorn::download_host
