#pragma once

#include <string>
#include <string_view>

// Windows speaks UTF-16 and the rest of the code base UTF-8: the two conversions every Windows
// implementation in this layer needs, in one place.
namespace falvorn::platform::detail {

/// UTF-8 to UTF-16; invalid sequences become U+FFFD.
std::wstring to_wide(std::string_view text);

/// UTF-16 to UTF-8; unpaired surrogates become U+FFFD.
std::string from_wide(std::wstring_view text);

/// The system's message for a Win32 error code, in English where the system has it.
std::string windows_error_text(unsigned long error);

}  // namespace falvorn::platform::detail
