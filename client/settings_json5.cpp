#include "client/settings_json5.h"

#include <algorithm>
#include <cstdint>

namespace falvorn::client::settings_json5 {

namespace {

// value fails once its depth passes this limit, so deeply nested input cannot grow the call stack
// without bound.
constexpr int MAX_DEPTH = 256;

bool is_ascii_letter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

bool is_hex(char c) {
    return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// c is already known to be a hex digit. OR-ing 0x20 lower-cases a letter: 'B' (0x42) becomes 'b'
// (0x62), which gives 11.
int hex_value(char c) {
    if (is_digit(c)) {
        return c - '0';
    }
    return (c | 0x20) - 'a' + 10;
}

// Callers pass at most 0x10FFFF: hex4 gives at most 0xFFFF, a joined pair at most 0x10FFFF and \x
// at most 0xFF. Example: 0xE9 becomes 0xC3 followed by 0xA9.
void append_utf8(std::string& out, std::uint32_t code) {
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else if (code < 0x800) {
        out += static_cast<char>(0xC0 | (code >> 6));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        out += static_cast<char>(0xE0 | (code >> 12));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (code >> 18));
        out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    }
}

/// Reads the text once, checking its form; keys are decoded on the way.
class Scanner {
public:
    explicit Scanner(std::string_view text) : text_(text) {}

    std::size_t pos = 0;

    // The line is 1 plus the count of LF bytes before pos, and pos is clamped to the text's length
    // first. Only the line goes into the message, never the text found there.
    [[noreturn]] void fail(std::string_view what) const {
        const std::size_t line =
            1 + static_cast<std::size_t>(std::count(
                    text_.begin(), text_.begin() + static_cast<std::ptrdiff_t>(std::min(pos, text_.size())),
                    '\n'));
        throw SyntaxError("not valid JSON5 at line " + std::to_string(line) + ": " + std::string(what));
    }

    bool at_end() const { return pos >= text_.size(); }

    // Past the end, peek returns '\0', which matches no character the grammar tests for. Where a
    // NUL byte in the text could also give '\0', the callers check at_end as well.
    char peek(std::size_t ahead = 0) const { return pos + ahead < text_.size() ? text_[pos + ahead] : '\0'; }

    /// Length of the line terminator at `at`, 0 when none: LF, CR, U+2028, U+2029.
    std::size_t line_break_at(std::size_t at) const {
        if (at >= text_.size()) {
            return 0;
        }
        if (text_[at] == '\n' || text_[at] == '\r') {
            return 1;
        }
        // LF and CR are one byte each; U+2028 and U+2029 are three-byte UTF-8 sequences that share
        // their first two bytes.
        if (text_.substr(at, 2) == "\xE2\x80" && at + 2 < text_.size() &&
            (text_[at + 2] == '\xA8' || text_[at + 2] == '\xA9')) {
            return 3;
        }
        return 0;
    }

    /// Length of the white-space character at `at`, 0 when none: JSON5 counts the ASCII ones, the line
    /// terminators, U+00A0, U+FEFF and every Unicode space separator.
    std::size_t space_at(std::size_t at) const {
        if (at >= text_.size()) {
            return 0;
        }
        const char c = text_[at];
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') {
            return 1;
        }
        const std::string_view rest = text_.substr(at);
        if (rest.starts_with("\xC2\xA0")) {
            return 2;
        }
        for (std::string_view three : {"\xE1\x9A\x80", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF",
                                       "\xE2\x81\x9F", "\xE3\x80\x80", "\xEF\xBB\xBF"}) {
            if (rest.starts_with(three)) {
                return 3;
            }
        }
        // U+2000 to U+200A
        if (rest.size() >= 3 && rest[0] == '\xE2' && rest[1] == '\x80' &&
            static_cast<unsigned char>(rest[2]) >= 0x80 && static_cast<unsigned char>(rest[2]) <= 0x8A) {
            return 3;
        }
        return 0;
    }

    /// Past white space and comments.
    void skip_gap() {
        for (;;) {
            if (const std::size_t n = space_at(pos); n > 0) {
                pos += n;
            } else if (peek() == '/' && peek(1) == '/') {
                pos += 2;
                while (!at_end() && line_break_at(pos) == 0) {
                    ++pos;
                }
            } else if (peek() == '/' && peek(1) == '*') {
                const std::size_t end = text_.find("*/", pos + 2);
                if (end == std::string_view::npos) {
                    fail("a comment is not closed");
                }
                pos = end + 2;
            } else {
                return;
            }
        }
    }

    void expect(char c, std::string_view what) {
        if (peek() != c || at_end()) {
            fail(what);
        }
        ++pos;
    }

    /// Four hexadecimal digits of a \u escape at pos, consumed.
    std::uint32_t hex4() {
        std::uint32_t value = 0;
        for (int i = 0; i < 4; ++i) {
            if (!is_hex(peek())) {
                fail("a \\u escape needs four hexadecimal digits");
            }
            value = value * 16 + static_cast<std::uint32_t>(hex_value(peek()));
            ++pos;
        }
        return value;
    }

    /// A \u escape (pos at the "u"), a surrogate pair joined, appended to `out`.
    void unicode_escape(std::string& out) {
        ++pos;
        std::uint32_t code = hex4();
        if (code >= 0xD800 && code <= 0xDBFF && peek() == '\\' && peek(1) == 'u') {
            const std::size_t back = pos;
            pos += 2;
            const std::uint32_t low = hex4();
            if (low >= 0xDC00 && low <= 0xDFFF) {
                code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
            } else {
                // The second escape is not a low surrogate, so pos goes back to it. The caller
                // then reads it again as an escape of its own, and the high surrogate alone
                // becomes U+FFFD below.
                pos = back;
            }
        }
        if (code >= 0xD800 && code <= 0xDFFF) {
            code = 0xFFFD;  // a lone surrogate: no key we look for holds one
        }
        append_utf8(out, code);
    }

    /// A string at pos; its decoded content.
    std::string string() {
        // Either quote may open a string, and only the same quote closes it. Bytes other than
        // backslashes are copied one at a time, so multi-byte UTF-8 characters pass through
        // unchanged.
        const char quote = text_[pos++];
        std::string out;
        for (;;) {
            if (at_end()) {
                fail("a string is not closed");
            }
            const char c = text_[pos];
            if (c == quote) {
                ++pos;
                return out;
            }
            // Only raw LF and CR are refused here; a raw U+2028 or U+2029 is copied into the
            // string like any other character.
            if (c == '\n' || c == '\r') {
                fail("a string holds a line break");
            }
            if (c != '\\') {
                out += c;
                ++pos;
                continue;
            }
            ++pos;
            if (at_end()) {
                fail("a string is not closed");
            }
            // A backslash before a line break adds nothing to the content.
            if (const std::size_t n = line_break_at(pos); n > 0) {
                // A line continuation: CR LF counts as one break.
                pos += (text_.substr(pos, 2) == "\r\n") ? 2 : n;
                continue;
            }
            const char e = text_[pos];
            switch (e) {
                case 'b':
                    out += '\b';
                    ++pos;
                    break;
                case 'f':
                    out += '\f';
                    ++pos;
                    break;
                case 'n':
                    out += '\n';
                    ++pos;
                    break;
                case 'r':
                    out += '\r';
                    ++pos;
                    break;
                case 't':
                    out += '\t';
                    ++pos;
                    break;
                case 'v':
                    out += '\v';
                    ++pos;
                    break;
                case 'x': {
                    ++pos;
                    if (!is_hex(peek()) || !is_hex(peek(1))) {
                        fail("a \\x escape needs two hexadecimal digits");
                    }
                    append_utf8(out, static_cast<std::uint32_t>(hex_value(peek()) * 16 + hex_value(peek(1))));
                    pos += 2;
                    break;
                }
                case 'u':
                    unicode_escape(out);
                    break;
                // \0 stands for a NUL only when no digit follows it; \01 and any \1 to \9 are
                // refused as octal escapes.
                case '0':
                    if (is_digit(peek(1))) {
                        fail("a string holds an octal escape");
                    }
                    out += '\0';
                    ++pos;
                    break;
                default:
                    if (is_digit(e)) {
                        fail("a string holds an octal escape");
                    }
                    // For example, \' gives ' and \/ gives /.
                    out += e;  // any other character stands for itself
                    ++pos;
            }
        }
    }

    /// True when the byte at `at` can continue an identifier: letters, digits, $, _, a \u escape and
    /// any character beyond ASCII that is no white space.
    bool identifier_part_at(std::size_t at) const {
        if (at >= text_.size()) {
            return false;
        }
        const char c = text_[at];
        if (is_ascii_letter(c) || is_digit(c) || c == '$' || c == '_' || c == '\\') {
            return true;
        }
        // Bytes beyond ASCII pass unless a JSON5 space starts there. UTF-8 continuation bytes
        // never start one, so every later byte of a non-space character passes too.
        return static_cast<unsigned char>(c) >= 0x80 && space_at(at) == 0;
    }

    /// An unquoted key at pos; its decoded name.
    std::string identifier() {
        // A name may begin with a letter, $, _, an escape or a non-ASCII character, but never with
        // a digit.
        if (is_digit(peek()) || !identifier_part_at(pos)) {
            fail("a key is neither a name nor a string");
        }
        std::string out;
        while (identifier_part_at(pos)) {
            if (peek() == '\\') {
                ++pos;
                if (peek() != 'u') {
                    fail("a key holds a backslash that starts no \\u escape");
                }
                unicode_escape(out);
            } else {
                out += text_[pos++];
            }
        }
        return out;
    }

    void word(std::string_view name) {
        // The byte after the word must not continue a name, so "trueish" and "nullx" are refused.
        if (text_.substr(pos, name.size()) != name || identifier_part_at(pos + name.size())) {
            fail("a value is not JSON5");
        }
        pos += name.size();
    }

    // A number is only checked for its form and is never converted, so the number of digits and
    // the hexadecimal length are unbounded.
    void number() {
        if (peek() == '+' || peek() == '-') {
            ++pos;
        }
        if (peek() == 'I') {
            word("Infinity");
            return;
        }
        if (peek() == 'N') {
            word("NaN");
            return;
        }
        if (peek() == '0' && (peek(1) == 'x' || peek(1) == 'X')) {
            pos += 2;
            if (!is_hex(peek())) {
                fail("a hexadecimal number has no digits");
            }
            while (is_hex(peek())) {
                ++pos;
            }
        } else {
            // digits counts the digits before and after the "." together. So ".5" and "5." pass,
            // and a lone "." fails. The leading-zero check runs before the "." is read, so "0.5"
            // passes while "01" fails.
            std::size_t digits = 0;
            const bool leading_zero = peek() == '0';
            while (is_digit(peek())) {
                ++pos;
                ++digits;
            }
            if (leading_zero && digits > 1) {
                fail("a number starts with 0");
            }
            if (peek() == '.') {
                ++pos;
                while (is_digit(peek())) {
                    ++pos;
                    ++digits;
                }
            }
            if (digits == 0) {
                fail("a value is not JSON5");
            }
            if (peek() == 'e' || peek() == 'E') {
                ++pos;
                if (peek() == '+' || peek() == '-') {
                    ++pos;
                }
                if (!is_digit(peek())) {
                    fail("a number's exponent has no digits");
                }
                while (is_digit(peek())) {
                    ++pos;
                }
            }
        }
        // Prevents a number from running straight into a name, as in "1abc" or "0x1g".
        if (identifier_part_at(pos)) {
            fail("a number runs into a name");
        }
    }

    /// A key at pos (string or name), decoded.
    std::string key() {
        if (peek() == '"' || peek() == '\'') {
            return string();
        }
        return identifier();
    }

    /// Any value at pos; pos ends just past it.
    void value(int depth) {
        // Each container adds 1 to depth, and check_document starts at 0, so a value found at
        // depth 257 fails.
        if (depth > MAX_DEPTH) {
            fail("values are nested too deeply");
        }
        if (at_end()) {
            fail("the text ends where a value should be");
        }
        const char c = peek();
        if (c == '{') {
            ++pos;
            skip_gap();
            // A "}" right after a "," ends the loop, so a trailing comma is accepted. At the end
            // of the text key fails, so an object that is never closed is reported as a bad key.
            while (peek() != '}' || at_end()) {
                key();
                skip_gap();
                expect(':', "a key is not followed by \":\"");
                skip_gap();
                value(depth + 1);
                skip_gap();
                if (peek() == ',' && !at_end()) {
                    ++pos;
                    skip_gap();
                    continue;
                }
                if (peek() != '}' || at_end()) {
                    fail("an object's members are not separated by \",\"");
                }
            }
            ++pos;
        } else if (c == '[') {
            ++pos;
            skip_gap();
            while (peek() != ']' || at_end()) {
                value(depth + 1);
                skip_gap();
                if (peek() == ',' && !at_end()) {
                    ++pos;
                    skip_gap();
                    continue;
                }
                if (peek() != ']' || at_end()) {
                    fail("an array's items are not separated by \",\"");
                }
            }
            ++pos;
        } else if (c == '"' || c == '\'') {
            (void)string();
        } else if (c == 't') {
            word("true");
        } else if (c == 'f') {
            word("false");
        } else if (c == 'n') {
            word("null");
        } else if (is_digit(c) || c == '+' || c == '-' || c == '.' || c == 'I' || c == 'N') {
            number();
        } else {
            fail("a value is not JSON5");
        }
    }

private:
    std::string_view text_;
};

}  // namespace

std::size_t Object::count(std::string_view key) const {
    return static_cast<std::size_t>(
        std::count_if(members.begin(), members.end(), [key](const Member& m) { return m.key == key; }));
}

std::size_t Object::find(std::string_view key) const {
    for (std::size_t i = members.size(); i > 0; --i) {
        if (members[i - 1].key == key) {
            return i - 1;
        }
    }
    return members.size();
}

// The leading gap is skipped before start is taken, so the returned offset points at the value
// itself; white space and comments after it are allowed.
std::size_t check_document(std::string_view text) {
    Scanner scanner(text);
    scanner.skip_gap();
    const std::size_t start = scanner.pos;
    scanner.value(0);
    scanner.skip_gap();
    if (!scanner.at_end()) {
        scanner.fail("more follows the value");
    }
    return start;
}

// The loop stops only at "}", so the text must already have passed check_document. value(1) counts
// this object as one level deep. A trailing comma is recorded in comma, and the loop then ends at
// "}".
Object scan_object(std::string_view text, std::size_t open) {
    Scanner scanner(text);
    Object object;
    object.open = open;
    scanner.pos = open + 1;
    scanner.skip_gap();
    while (scanner.peek() != '}') {
        Member member;
        member.key_start = scanner.pos;
        member.key = scanner.key();
        scanner.skip_gap();
        scanner.expect(':', "a key is not followed by \":\"");
        scanner.skip_gap();
        member.value_start = scanner.pos;
        scanner.value(1);
        member.value_end = scanner.pos;
        scanner.skip_gap();
        if (scanner.peek() == ',') {
            member.comma = scanner.pos;
            ++scanner.pos;
            scanner.skip_gap();
        }
        object.members.push_back(std::move(member));
    }
    object.close = scanner.pos;
    return object;
}

std::optional<std::string> string_at(std::string_view text, std::size_t start) {
    // A value that does not begin with a quote gives nullopt, and nothing is scanned.
    if (start >= text.size() || (text[start] != '"' && text[start] != '\'')) {
        return std::nullopt;
    }
    Scanner scanner(text);
    scanner.pos = start;
    return scanner.string();
}

// Only white space counts here: a comment makes the text not blank. Empty text is blank.
bool is_blank(std::string_view text) {
    Scanner scanner(text);
    // space_at returns 0 at the end of the text and at the first byte that is not white space, and
    // either one ends the loop.
    while (const std::size_t n = scanner.space_at(scanner.pos)) {
        scanner.pos += n;
    }
    return scanner.at_end();
}

}  // namespace falvorn::client::settings_json5
