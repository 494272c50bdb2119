#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace falvorn::platform {

/// The Unicode library (ICU) that text outside ASCII needs could not be loaded.
class TextError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// True when `text` is well-formed UTF-8.
bool is_valid_utf8(std::string_view text);

/// Decodes UTF-8 (invalid sequences become U+FFFD) and encodes back.
std::u32string decode_utf8(std::string_view text);
std::string encode_utf8(std::u32string_view text);

/// Decodes UTF-8 with U+FFFD for invalid bytes, returned as UTF-8 (a lenient read of foreign files).
std::string sanitize_utf8(std::string_view text);

/// The first `count` code points of `text` (the whole text when it is shorter).
std::string prefix_code_points(std::string_view text, std::size_t count);

/// Number of code points.
std::size_t code_point_count(std::string_view text);

/// Unicode white space, as a general-purpose string "strip" counts it (includes U+3000, U+0085,
/// U+001C..U+001F).
bool is_unicode_space(char32_t c);

/// Removes Unicode white space at both ends.
std::string trim(std::string_view text);

/// Unicode letters (L*) and digits / numeric characters. Code points outside ASCII load ICU on first
/// use (TextError when it cannot be loaded).
bool is_unicode_letter(char32_t c);
bool is_unicode_digit(char32_t c);
bool is_unicode_alnum(char32_t c);

/// Full Unicode case mapping (ICU, root locale); ASCII text is mapped without loading ICU.
std::string to_lower(std::string_view text);
std::string to_upper(std::string_view text);

/// ASCII-only case rules, for protocol names (header fields, host names, schemes) where a
/// locale or Unicode folding would be wrong.
std::string to_lower_ascii(std::string_view text);
bool equals_ignore_case_ascii(std::string_view a, std::string_view b);

/// `text` without the '/' characters at its end ("/" becomes "").
std::string strip_trailing_slashes(std::string_view text);

/// The lines of `text`: each ends at "\n" or "\r\n" (the break is not kept); a last line without a
/// break counts unless it is empty.
std::vector<std::string> split_lines(std::string_view text);

/// Lower-case hexadecimal, two digits per byte.
std::string hex_encode(std::string_view bytes);
std::string hex_encode(std::span<const unsigned char> bytes);

/// Standard base64 (RFC 4648 alphabet, '=' padding).
std::string base64_encode(std::string_view bytes);
/// nullopt unless `text` is padded base64 of the standard alphabet with nothing around it.
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace falvorn::platform
