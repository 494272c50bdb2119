#pragma once

// The ICU functions the text helpers call, reached through one table. ASCII text never needs them, so
// programs start without mapping ICU and its data library (some 30 MB); the first text outside ASCII
// that needs a Unicode property or case mapping loads it. Only the ICU side of platform/unicode_rules uses
// this header (Windows has its own rules and no ICU).

#include <stdexcept>
#include <string>

#include <unicode/uchar.h>
#include <unicode/ustring.h>

namespace falvorn::platform::detail {

struct IcuLibrary {
    decltype(&::u_isalpha) is_alpha = nullptr;
    decltype(&::u_getIntPropertyValue) int_property_value = nullptr;
    decltype(&::u_strFromUTF8WithSub) from_utf8 = nullptr;
    decltype(&::u_strToUTF8WithSub) to_utf8 = nullptr;
    decltype(&::u_strToLower) to_lower = nullptr;
    decltype(&::u_strToUpper) to_upper = nullptr;
};

/// The system's ICU, loaded by the first call from any thread; every later call returns the same
/// table. Throws TextError when the library cannot be loaded, and tries again on the next call.
const IcuLibrary& icu_library();

/// Opens the shared library `file_name` and resolves every function of the table (under the versioned
/// names of the ICU this was compiled against). Throws TextError naming the library, and the function
/// when one is missing. The library stays loaded for the life of the process.
IcuLibrary load_icu_library(const std::string& file_name);

}  // namespace falvorn::platform::detail
