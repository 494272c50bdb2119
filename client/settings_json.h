#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// Where the members of a JSON object lie in its text, so that a merge can change the bytes of the
// members it owns and leave every other byte of a user's file as it was (no re-indenting, escapes and
// numbers kept as written). The text must already be known to be valid JSON.
namespace falvorn::client::settings_json {

/// One member of an object, as offsets into the text.
struct Member {
    std::string key;              ///< decoded
    std::size_t lead = 0;         ///< just after the "{" or "," before the member
    std::size_t key_start = 0;    ///< the key's opening quote
    std::size_t value_start = 0;  ///< the value's first byte
    std::size_t value_end = 0;    ///< one past the value's last byte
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

/// Offset of the first byte at or after `pos` that is not JSON white space.
std::size_t skip_space(std::string_view text, std::size_t pos);

/// Offset of the top-level value (after a UTF-8 byte order mark and white space).
std::size_t top_value(std::string_view text);

/// The object whose "{" is at `open`.
Object scan_object(std::string_view text, std::size_t open);

}  // namespace falvorn::client::settings_json
