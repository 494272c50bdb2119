#pragma once

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

// Where the members of a JSON5 object lie in its text, so that a merge can change the bytes of the
// members it owns and keep every other byte of a user's file: comments, unquoted and single-quoted keys,
// trailing commas, hexadecimal numbers. Nothing here builds a value; it only checks the text's form and
// tells offsets.
namespace falvorn::client::settings_json5 {

/// The text is not JSON5. The message names the line, never the text found there.
class SyntaxError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

inline constexpr std::size_t NONE = std::string_view::npos;

/// One member of an object, as offsets into the text.
struct Member {
    std::string key;              ///< decoded: `a`, "a", 'a' and \u0061 are the same key
    std::size_t key_start = 0;    ///< the key's first byte (a quote or the identifier)
    std::size_t value_start = 0;  ///< the value's first byte
    std::size_t value_end = 0;    ///< one past the value's last byte
    std::size_t comma = NONE;     ///< the "," after the value, NONE when none follows
};

/// An object: its braces and its members in the order written.
struct Object {
    std::size_t open = 0;   ///< the "{"
    std::size_t close = 0;  ///< the "}"
    std::vector<Member> members;

    /// How many members carry `key`.
    std::size_t count(std::string_view key) const;

    /// Index of the last member carrying `key` (the one a reader takes); members.size() when none.
    std::size_t find(std::string_view key) const;
};

/// Checks that `text` is one JSON5 value with nothing but white space and comments around it, and
/// returns the offset of that value. Throws SyntaxError; nesting deeper than 256 levels counts as an
/// error too.
std::size_t check_document(std::string_view text);

/// The object whose "{" is at `open`, in a text that check_document accepted.
Object scan_object(std::string_view text, std::size_t open);

/// The decoded content of the string whose opening quote is at `start`, in a text that check_document
/// accepted; none when the value there is not a string.
std::optional<std::string> string_at(std::string_view text, std::size_t start);

/// True when the text holds only white space (JSON5's, Unicode spaces included) and nothing else.
bool is_blank(std::string_view text);

}  // namespace falvorn::client::settings_json5
