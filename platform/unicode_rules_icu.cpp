#include "platform/unicode_rules.h"

#include <climits>
#include <cstdint>

#include "platform/icu_library.h"
#include "platform/text.h"

namespace falvorn::platform::detail {

namespace {

UChar32 _icu_code(char32_t c) {
    return static_cast<UChar32>(c);
}

int32_t _icu_length(std::size_t length) {
    // Case mapping can triple a text; anything near that limit is no name or label we handle.
    if (length > static_cast<std::size_t>(INT32_MAX / 4)) {
        throw TextError("text too long for Unicode case mapping");
    }
    return static_cast<int32_t>(length);
}

int32_t _numeric_type(char32_t c) {
    return icu_library().int_property_value(_icu_code(c), UCHAR_NUMERIC_TYPE);
}

}  // namespace

bool unicode_letter(char32_t c) {
    return icu_library().is_alpha(_icu_code(c)) != 0;
}

bool unicode_digit(char32_t c) {
    const int32_t type = _numeric_type(c);
    return type == U_NT_DECIMAL || type == U_NT_DIGIT;
}

bool unicode_numeric(char32_t c) {
    return _numeric_type(c) != U_NT_NONE;
}

// UTF-8 (invalid sequences become U+FFFD) to UTF-16, mapped in the root locale, back to UTF-8.
std::string unicode_map_case(std::string_view text, CaseMapping case_mapping) {
    const IcuLibrary& icu = icu_library();
    const auto mapping = case_mapping == CaseMapping::lower ? icu.to_lower : icu.to_upper;
    UErrorCode status = U_ZERO_ERROR;
    // Never more UTF-16 units than UTF-8 bytes: each invalid byte becomes one U+FFFD.
    std::u16string source(text.size(), u'\0');
    int32_t source_length = 0;
    icu.from_utf8(source.data(), _icu_length(source.size()), &source_length, text.data(),
                  _icu_length(text.size()), 0xfffd, nullptr, &status);
    std::u16string mapped(source.size(), u'\0');
    int32_t mapped_length =
        mapping(mapped.data(), _icu_length(mapped.size()), source.data(), source_length, "", &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
        status = U_ZERO_ERROR;
        mapped.resize(static_cast<std::size_t>(mapped_length));
        mapped_length =
            mapping(mapped.data(), _icu_length(mapped.size()), source.data(), source_length, "", &status);
    }
    // At most three UTF-8 bytes per UTF-16 unit.
    std::string result(static_cast<std::size_t>(mapped_length) * 3, '\0');
    int32_t result_length = 0;
    icu.to_utf8(result.data(), _icu_length(result.size()), &result_length, mapped.data(), mapped_length,
                0xfffd, nullptr, &status);
    if (U_FAILURE(status)) {
        throw TextError("Unicode case mapping failed (ICU error " + std::to_string(status) + ")");
    }
    result.resize(static_cast<std::size_t>(result_length));
    return result;
}

}  // namespace falvorn::platform::detail
