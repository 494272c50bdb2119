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

/// A SHA-256 of data handed over in pieces, such as a download hashed as it arrives. Like sha256_hex,
/// it opens the system's library on first use. Throws DigestError when the library fails.
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void update(std::string_view data);
    /// The digest of everything handed over, as 64 lower-case hexadecimal digits; the object is spent.
    std::string finish();

private:
    void* state_ = nullptr;
};

}  // namespace falvorn::platform
