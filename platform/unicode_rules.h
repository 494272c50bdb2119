#pragma once

// The Unicode rules platform/text needs beyond ASCII, one implementation per system, chosen in CMake:
// ICU (opened on first use) on Linux and macOS, the system's NLS functions on Windows. Only
// platform/text uses this header; ASCII never reaches it.

#include <string>
#include <string_view>

namespace falvorn::platform::detail {

/// A letter (general category L*).
bool unicode_letter(char32_t c);

/// A decimal digit or a digit (Numeric_Type Decimal or Digit: "٣", "²", "①").
bool unicode_digit(char32_t c);

/// Any character with a numeric value, the digits included ("½", "Ⅻ" too where the system knows it).
bool unicode_numeric(char32_t c);

enum class CaseMapping { lower, upper };

/// `text` (UTF-8; each malformed subpart becomes U+FFFD) mapped to lower or upper case, locale-independent.
/// Throws TextError when the system's rules cannot be reached or fail.
std::string unicode_map_case(std::string_view text, CaseMapping mapping);

}  // namespace falvorn::platform::detail
