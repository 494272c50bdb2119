/*
 * Provides UTF-8 validation, decoding, encoding, counting and trimming, Unicode classification and
 * case mapping, and ASCII case, line, hex and base64 helpers. Every UTF-8 walk goes through
 * decode_one, which reads one code point or reports how many bytes a malformed subpart spans. Its
 * callers either stop there (is_valid_utf8, trim), substitute U+FFFD (decode_utf8), or just step
 * over the bytes (code_point_count, prefix_code_points). Classification and case mapping answer
 * ASCII input locally and hand anything else to the detail functions of unicode_rules.h.
 */
#include "platform/text.h"

#include <algorithm>
#include <array>
#include <cstdint>

#include "platform/unicode_rules.h"

namespace falvorn::platform {

namespace {

constexpr char32_t REPLACEMENT = 0xfffd;

// Decodes one code point at `pos`. On a malformed sequence returns nullopt-like false and sets
// `length` to the maximal subpart to skip (at least one byte), so that each bad subpart becomes one
// U+FFFD, as common decoders do.
bool decode_one(std::string_view text, std::size_t pos, char32_t& code, std::size_t& length) {
    // Bytes are read as unsigned so that leads above 0x7f compare as 0x80..0xff.
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(pos);
    length = 1;
    if (lead < 0x80) {
        code = lead;
        return true;
    }
    // low and high bound only the first continuation byte; the loop resets them to 80..BF after
    // it.
    std::size_t needed = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xbf;
    // C0 and C1 are left out because they could only start overlong two-byte forms.
    if (lead >= 0xc2 && lead <= 0xdf) {
        needed = 1;
        code = lead & 0x1f;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        needed = 2;
        code = lead & 0x0f;
        if (lead == 0xe0) {
            // E0 followed by 80..9F would encode a value below U+0800, already reachable in two
            // bytes.
            low = 0xa0;  // no overlong forms
        } else if (lead == 0xed) {
            high = 0x9f;  // no surrogates
        }
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        needed = 3;
        code = lead & 0x07;
        if (lead == 0xf0) {
            // Likewise F0 needs 90..BF, or the value would fit in three bytes.
            low = 0x90;
        } else if (lead == 0xf4) {
            high = 0x8f;  // nothing above U+10FFFF
        }
    } else {
        // Lone continuation bytes, C0, C1 and F5..FF fail here with length 1.
        return false;
    }
    for (std::size_t i = 1; i <= needed; ++i) {
        if (pos + i >= text.size()) {
            // A sequence cut off by the end of the text; length covers the lead and the valid
            // continuations read so far.
            return false;
        }
        const unsigned char next = byte(pos + i);
        if (next < low || next > high) {
            // length stays at the bytes already accepted, so the offending byte starts the next
            // decode; e.g. E2 82 41 fails with length 2, giving one U+FFFD and then 'A'.
            return false;
        }
        low = 0x80;
        high = 0xbf;
        // Six payload bits per byte, e.g. C3 A9: 3 << 6 | 0x29 = 0xE9.
        code = (code << 6) | (next & 0x3f);
        length = i + 1;
    }
    return true;
}

}  // namespace

// Stops at the first malformed subpart; empty text is valid.
bool is_valid_utf8(std::string_view text) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        char32_t code = 0;
        std::size_t length = 0;
        if (!decode_one(text, pos, code, length)) {
            return false;
        }
        pos += length;
    }
    return true;
}

std::u32string decode_utf8(std::string_view text) {
    std::u32string result;
    // The byte count is an upper bound on the code points.
    result.reserve(text.size());
    std::size_t pos = 0;
    while (pos < text.size()) {
        char32_t code = 0;
        std::size_t length = 0;
        result += decode_one(text, pos, code, length) ? code : REPLACEMENT;
        pos += length;
    }
    return result;
}

std::string encode_utf8(std::u32string_view text) {
    std::string result;
    result.reserve(text.size());
    for (char32_t c : text) {
        // Surrogates and values above U+10FFFF become U+FFFD, so the output is always well-formed.
        if (c > 0x10ffff || (c >= 0xd800 && c <= 0xdfff)) {
            c = REPLACEMENT;
        }
        if (c < 0x80) {
            result += static_cast<char>(c);
        } else if (c < 0x800) {
            result += static_cast<char>(0xc0 | (c >> 6));
            result += static_cast<char>(0x80 | (c & 0x3f));
        } else if (c < 0x10000) {
            result += static_cast<char>(0xe0 | (c >> 12));
            result += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
            result += static_cast<char>(0x80 | (c & 0x3f));
        } else {
            result += static_cast<char>(0xf0 | (c >> 18));
            result += static_cast<char>(0x80 | ((c >> 12) & 0x3f));
            result += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
            result += static_cast<char>(0x80 | (c & 0x3f));
        }
    }
    return result;
}

std::string sanitize_utf8(std::string_view text) {
    // Well-formed input is copied unchanged, skipping the round trip through UTF-32.
    if (is_valid_utf8(text)) {
        return std::string(text);
    }
    return encode_utf8(decode_utf8(text));
}

std::string prefix_code_points(std::string_view text, std::size_t count) {
    std::size_t pos = 0;
    for (std::size_t taken = 0; taken < count && pos < text.size(); ++taken) {
        char32_t code = 0;
        std::size_t length = 0;
        // The result is ignored: a malformed subpart counts as one code point, the same unit
        // decode_utf8 turns into one U+FFFD, but its bytes are returned as they are.
        decode_one(text, pos, code, length);
        pos += length;
    }
    return std::string(text.substr(0, pos));
}

std::size_t code_point_count(std::string_view text) {
    std::size_t count = 0;
    std::size_t pos = 0;
    while (pos < text.size()) {
        char32_t code = 0;
        std::size_t length = 0;
        // Counts the same units as decode_utf8 produces characters.
        decode_one(text, pos, code, length);
        pos += length;
        ++count;
    }
    return count;
}

bool is_unicode_space(char32_t c) {
    // Unicode White_Space plus the information separators U+001C..U+001F; a fixed, short list.
    switch (c) {
        case 0x09:
        case 0x0a:
        case 0x0b:
        case 0x0c:
        case 0x0d:
        case 0x1c:
        case 0x1d:
        case 0x1e:
        case 0x1f:
        case 0x20:
        case 0x85:
        case 0xa0:
        case 0x1680:
        case 0x2028:
        case 0x2029:
        case 0x202f:
        case 0x205f:
        case 0x3000:
            return true;
        default:
            // U+2000..U+200A are the typographic spaces.
            return c >= 0x2000 && c <= 0x200a;
    }
}

std::string trim(std::string_view text) {
    std::size_t begin = 0;
    std::size_t end = text.size();
    // Leading: decode forward.
    while (begin < end) {
        char32_t code = 0;
        std::size_t length = 0;
        // A malformed byte ends the trimming as a non-space would.
        if (!decode_one(text, begin, code, length) || !is_unicode_space(code)) {
            break;
        }
        begin += length;
    }
    // Trailing: find the start of the last code point by skipping continuation bytes.
    while (end > begin) {
        std::size_t start = end - 1;
        // Walks back over at most three continuation bytes and never past begin, to reach the lead
        // of the last code point.
        while (start > begin && end - start < 4 && (static_cast<unsigned char>(text[start]) & 0xc0) == 0x80) {
            --start;
        }
        char32_t code = 0;
        std::size_t length = 0;
        // start + length != end means the bytes before end are not one complete code point (e.g. a
        // stray continuation byte), so trimming stops there.
        if (!decode_one(text, start, code, length) || start + length != end || !is_unicode_space(code)) {
            break;
        }
        end = start;
    }
    return std::string(text.substr(begin, end - begin));
}

namespace {

bool _is_ascii(std::string_view text) {
    // A fast path only when every byte is below 0x80; a single non-ASCII byte sends the whole text
    // to the Unicode rules.
    return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

bool _is_ascii_letter(char32_t c) {
    return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z');
}

bool _is_ascii_digit(char32_t c) {
    return c >= U'0' && c <= U'9';
}

}  // namespace

bool is_unicode_letter(char32_t c) {
    if (c < 0x80) {
        return _is_ascii_letter(c);
    }
    return detail::unicode_letter(c);
}

bool is_unicode_digit(char32_t c) {
    if (c < 0x80) {
        return _is_ascii_digit(c);
    }
    return detail::unicode_digit(c);
}

bool is_unicode_alnum(char32_t c) {
    if (c < 0x80) {
        return _is_ascii_letter(c) || _is_ascii_digit(c);
    }
    // Uses unicode_numeric rather than unicode_digit, so a character such as "½" is alnum here but
    // not a digit.
    return detail::unicode_letter(c) || detail::unicode_numeric(c);
}

std::string to_lower(std::string_view text) {
    if (_is_ascii(text)) {
        return to_lower_ascii(text);
    }
    return detail::unicode_map_case(text, detail::CaseMapping::lower);
}

std::string to_upper(std::string_view text) {
    if (_is_ascii(text)) {
        std::string out(text);
        std::transform(out.begin(), out.end(), out.begin(),
                       [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; });
        return out;
    }
    return detail::unicode_map_case(text, detail::CaseMapping::upper);
}

namespace {

constexpr char _ascii_lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

constexpr std::string_view BASE64_ALPHABET =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Built at compile time: each alphabet byte maps to its 6-bit value, and every other byte, '='
// included, to -1.
constexpr std::array<signed char, 256> BASE64_VALUES = [] {
    std::array<signed char, 256> values{};
    values.fill(-1);
    for (std::size_t i = 0; i < BASE64_ALPHABET.size(); ++i) {
        values[static_cast<unsigned char>(BASE64_ALPHABET[i])] = static_cast<signed char>(i);
    }
    return values;
}();

}  // namespace

std::string to_lower_ascii(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), _ascii_lower);
    return out;
}

bool equals_ignore_case_ascii(std::string_view a, std::string_view b) {
    // Texts of different lengths compare unequal.
    return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                      [](char x, char y) { return _ascii_lower(x) == _ascii_lower(y); });
}

std::string strip_trailing_slashes(std::string_view text) {
    while (!text.empty() && text.back() == '/') {
        text.remove_suffix(1);
    }
    return std::string(text);
}

std::vector<std::string> split_lines(std::string_view text) {
    std::vector<std::string> lines;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        // Steps past the '\n'; for a last line without one, the whole rest is consumed, so "a\n"
        // yields one line, not a trailing empty one.
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        // '\r' is dropped only before a '\n', so a final "a\r" keeps its '\r'.
        if (end != std::string_view::npos && line.ends_with('\r')) {
            line.remove_suffix(1);
        }
        lines.emplace_back(line);
    }
    return lines;
}

std::string hex_encode(std::span<const unsigned char> bytes) {
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (const unsigned char byte : bytes) {
        out += DIGITS[byte >> 4];
        out += DIGITS[byte & 0x0F];
    }
    return out;
}

std::string hex_encode(std::string_view bytes) {
    return hex_encode(std::span(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()));
}

std::string base64_encode(std::string_view bytes) {
    std::string out;
    // Four characters for each started group of three bytes.
    out.reserve((bytes.size() + 2) / 3 * 4);
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        const std::size_t count = std::min<std::size_t>(3, bytes.size() - i);
        std::uint32_t group = 0;
        for (std::size_t k = 0; k < 3; ++k) {
            group = group << 8 | (k < count ? static_cast<unsigned char>(bytes[i + k]) : 0U);
        }
        for (std::size_t k = 0; k < 4; ++k) {
            // count bytes fill count + 1 characters, and the rest are '='; e.g. "M" (0x4D) gives
            // group 0x4D0000 and "TQ==".
            out += k <= count ? BASE64_ALPHABET[(group >> (18 - 6 * k)) & 0x3F] : '=';
        }
    }
    return out;
}

std::optional<std::string> base64_decode(std::string_view text) {
    // Unpadded base64 (length not a multiple of four) is rejected.
    if (text.size() % 4 != 0) {
        return std::nullopt;
    }
    std::size_t padding = 0;
    // At most two trailing '=' count as padding; any other '=' is rejected by the table lookup
    // below.
    while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') {
        ++padding;
    }
    std::string out;
    out.reserve(text.size() / 4 * 3);
    const std::size_t data_length = text.size() - padding;
    std::uint32_t group = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        std::uint32_t value = 0;
        // Padding positions add zero bits so that the last group still shifts into place.
        if (i < data_length) {
            const signed char found = BASE64_VALUES[static_cast<unsigned char>(text[i])];
            if (found < 0) {
                return std::nullopt;
            }
            value = static_cast<std::uint32_t>(found);
        }
        group = group << 6 | value;
        if (i % 4 == 3) {
            out += static_cast<char>(group >> 16 & 0xFF);
            out += static_cast<char>(group >> 8 & 0xFF);
            out += static_cast<char>(group & 0xFF);
            group = 0;
        }
    }
    // Each '=' removes one decoded byte, e.g. "TQ==" yields three bytes trimmed to "M".
    out.resize(out.size() - padding);
    return out;
}

}  // namespace falvorn::platform
