#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace falvorn::platform {

/// The path named by UTF-8 text (an argument, a JSON field). A plain std::string would be read in the C
/// runtime's narrow encoding on Windows, where mingw-w64's library takes each byte for a character.
inline std::filesystem::path path_from_utf8(std::string_view text) {
    return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

}  // namespace falvorn::platform
