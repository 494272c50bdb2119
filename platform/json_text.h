#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace falvorn::platform {

using Json = nlohmann::ordered_json;

/// Deepest nesting of arrays and objects that the client reads or writes; real documents use a few.
inline constexpr std::size_t MAX_JSON_DEPTH = 256;

/// The three text forms throw std::invalid_argument for a value nested deeper than MAX_JSON_DEPTH.

/// File form: 2-space indentation, non-ASCII unescaped, final line feed.
std::string to_file_text(const Json& value);

/// Compact form: one line, ", " and ": " separators, non-ASCII unescaped, no final line feed.
std::string to_compact_text(const Json& value);

/// Wire form: compact, and every character outside U+0020..U+007E escaped (\b \f \n \r \t short,
/// the rest as lower-case \uXXXX, surrogate pairs beyond U+FFFF).
std::string to_wire_text(const Json& value);

/// Parses JSON text (UTF-8); throws nlohmann::json::exception on invalid input, and
/// nlohmann::json::parse_error for a document nested deeper than MAX_JSON_DEPTH.
Json parse_json(std::string_view text);

/// Reading rules for loosely typed documents from the gateway and the catalog.

/// A string is itself; any other value is its compact text (null is "null").
std::string value_text(const Json& value);

/// display_text of member `key`; "" when `object` is not an object or the member is absent.
std::string field_display_text(const Json& object, std::string_view key);

/// The text of member `key`: "" when `object` is not an object or the member is absent or null,
/// else value_text of the member.
std::string field_text(const Json& object, std::string_view key);

/// Text of a value as the client shows it to the user: strings as they are, null as "", floats in plain
/// decimal (never an exponent; whole numbers keep ".0"), anything else its compact text.
std::string display_text(const Json& value);

/// Like field_text, but a member that is not truthy (false, 0, "", [], {}) also reads as "".
std::string truthy_field_text(const Json& object, std::string_view key);

/// False-like rule: null, false, 0, 0.0, "", [] and {} are false; everything else is true.
bool is_truthy(const Json& value);

/// Boolean-only rule: true only when member `key` of `object` is the boolean true.
bool field_is_true(const Json& object, std::string_view key);

}  // namespace falvorn::platform
