#include "platform/icu_library.h"

#include <dlfcn.h>

#include "platform/text.h"

// ICU renames every C function after its major version (u_isalpha becomes u_isalpha_72); the names
// are spelt through the same macros as the headers, so they always match the ICU compiled against.
#define FALVORN_ICU_NAME_TEXT(name) #name
#define FALVORN_ICU_NAME(name) FALVORN_ICU_NAME_TEXT(name)

namespace falvorn::platform::detail {

namespace {

template <typename Function>
void _resolve(void* library, const std::string& file_name, const char* symbol, Function& function) {
    void* address = ::dlsym(library, symbol);
    if (address == nullptr) {
        throw TextError("Unicode library " + file_name + " has no function " + std::string(symbol));
    }
    function = reinterpret_cast<Function>(address);
}

}  // namespace

IcuLibrary load_icu_library(const std::string& file_name) {
    // Never closed: ICU keeps its data mapped and its caches process-wide once used.
    void* library = ::dlopen(file_name.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        const char* reason = ::dlerror();
        throw TextError("cannot load the Unicode library: " +
                        std::string(reason != nullptr ? reason : file_name));
    }
    IcuLibrary icu;
    _resolve(library, file_name, FALVORN_ICU_NAME(u_isalpha), icu.is_alpha);
    _resolve(library, file_name, FALVORN_ICU_NAME(u_getIntPropertyValue), icu.int_property_value);
    _resolve(library, file_name, FALVORN_ICU_NAME(u_strFromUTF8WithSub), icu.from_utf8);
    _resolve(library, file_name, FALVORN_ICU_NAME(u_strToUTF8WithSub), icu.to_utf8);
    _resolve(library, file_name, FALVORN_ICU_NAME(u_strToLower), icu.to_lower);
    _resolve(library, file_name, FALVORN_ICU_NAME(u_strToUpper), icu.to_upper);
    return icu;
}

const IcuLibrary& icu_library() {
    // The versioned file name of the ICU found when building, e.g. libicuuc.so.72.
    static const IcuLibrary icu = load_icu_library(FALVORN_ICUUC_FILE_NAME);
    return icu;
}

}  // namespace falvorn::platform::detail
