#include "platform/unicode_rules.h"

#include <windows.h>

#include <climits>

#include "platform/text.h"
#include "platform/wide_text_windows.h"

// Windows answers from its own NLS tables (kernel32, always loaded), which classify UTF-16 units and map
// case one character to one without context: a character beyond U+FFFF is a letter nowhere here, "ß"
// stays "ß" in upper case, a final "Σ" lowers to "σ", and the numbers that are no digits ("½") have no
// numeric value. Digits are the units NLS calls
// digits and those it folds to "0".."9", which reaches beyond U+FFFF ("𝟗").
namespace falvorn::platform::detail {

namespace {

int _nls_length(std::size_t length) {
    if (length > static_cast<std::size_t>(INT_MAX / 2)) {
        throw TextError("text too long for Unicode case mapping");
    }
    return static_cast<int>(length);
}

std::wstring _utf16(std::u32string_view text) {
    std::wstring units;
    units.reserve(text.size());
    for (char32_t c : text) {
        if (c >= 0x10000) {
            c -= 0x10000;
            units += static_cast<wchar_t>(0xd800 + (c >> 10));
            units += static_cast<wchar_t>(0xdc00 + (c & 0x3ff));
        } else {
            units += static_cast<wchar_t>(c);
        }
    }
    return units;
}

WORD _character_type(char32_t c) {
    const std::wstring units = _utf16(std::u32string_view(&c, 1));
    WORD types[2] = {};
    if (!::GetStringTypeW(CT_CTYPE1, units.data(), static_cast<int>(units.size()), types)) {
        throw TextError("cannot read the character type: " + windows_error_text(::GetLastError()));
    }
    return types[0];
}

bool _folds_to_ascii_digit(char32_t c) {
    const std::wstring units = _utf16(std::u32string_view(&c, 1));
    wchar_t folded[4] = {};
    const int length = ::FoldStringW(MAP_FOLDDIGITS, units.data(), static_cast<int>(units.size()), folded, 4);
    return length == 1 && folded[0] >= L'0' && folded[0] <= L'9';
}

}  // namespace

bool unicode_letter(char32_t c) {
    return (_character_type(c) & C1_ALPHA) != 0;
}

bool unicode_digit(char32_t c) {
    return (_character_type(c) & C1_DIGIT) != 0 || _folds_to_ascii_digit(c);
}

bool unicode_numeric(char32_t c) {
    return unicode_digit(c);
}

std::string unicode_map_case(std::string_view text, CaseMapping mapping) {
    // Our own decoder, so that malformed input becomes the same U+FFFD as on the other systems.
    const std::wstring source = _utf16(decode_utf8(text));
    if (source.empty()) {
        return {};
    }
    // Linguistic casing: the Unicode case pairs, not the file system's upper-case table (which keeps
    // "µ", "ı" and "ſ" as they are).
    const DWORD flags =
        (mapping == CaseMapping::lower ? LCMAP_LOWERCASE : LCMAP_UPPERCASE) | LCMAP_LINGUISTIC_CASING;
    // One character to one: the mapped text has as many units as the source.
    std::wstring mapped(source.size(), L'\0');
    const int length =
        ::LCMapStringEx(LOCALE_NAME_INVARIANT, flags, source.data(), _nls_length(source.size()),
                        mapped.data(), _nls_length(mapped.size()), nullptr, nullptr, 0);
    if (length == 0) {
        throw TextError("Unicode case mapping failed: " + windows_error_text(::GetLastError()));
    }
    mapped.resize(static_cast<std::size_t>(length));
    return from_wide(mapped);
}

}  // namespace falvorn::platform::detail
