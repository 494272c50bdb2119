#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace falvorn::platform {

/// The system's digest functions could not be reached (their library is missing or lacks a function).
class DigestError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// The SHA-256 of `data` as 64 lower-case hexadecimal digits. The system's cryptography library is
/// opened on the first call, so programs that never need a digest never map it.
std::string sha256_hex(std::string_view data);

}  // namespace falvorn::platform
