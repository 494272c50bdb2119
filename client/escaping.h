#pragma once

#include <string>
#include <string_view>

// How values are written into the managed files: TOML basic strings and double-quoted env-file values.
namespace falvorn::client::detail {

/// Content of a TOML basic string: backslash and double quote escaped, control characters
/// (U+0000..U+001F and U+007F) written as TOML escapes; everything else unchanged.
std::string _toml_escape(std::string_view value);

/// Content of a double-quoted env-file value: backslash, double quote, dollar sign and backquote
/// are preceded by a backslash; everything else is copied unchanged.
std::string _shell_escape(std::string_view value);

}  // namespace falvorn::client::detail

namespace falvorn::client {

/// One env-file assignment line: export KEY="escaped value" and a line feed.
std::string export_line(std::string_view key, std::string_view value);

}  // namespace falvorn::client
