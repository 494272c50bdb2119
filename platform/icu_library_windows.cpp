#include "platform/icu_library.h"

namespace falvorn::platform::detail {

// Windows builds link ICU itself; the table only gives the text helpers one way to call it.
const IcuLibrary& icu_library() {
    static const IcuLibrary icu{&::u_isalpha,          &::u_getIntPropertyValue, &::u_strFromUTF8WithSub,
                                &::u_strToUTF8WithSub, &::u_strToLower,          &::u_strToUpper};
    return icu;
}

}  // namespace falvorn::platform::detail
