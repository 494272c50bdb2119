/*
 * Converts between the UTF-8 the rest of the code uses and the UTF-16 the Win32 calls take, and
 * turns a Win32 error code into readable text. Each conversion calls the API twice: once with no
 * buffer to learn the needed length, then again to fill a string of exactly that length.
 * windows_error_text reuses from_wide on the message that the system allocates.
 */
#include "platform/wide_text_windows.h"

#include <windows.h>

namespace falvorn::platform::detail {

std::wstring to_wide(std::string_view text) {
    // The Win32 conversion functions fail on a zero input length, so empty text returns before
    // either call.
    if (text.empty()) {
        return {};
    }
    const int size =
        ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring result(static_cast<std::size_t>(size), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), result.data(), size);
    return result;
}

std::string from_wide(std::wstring_view text) {
    if (text.empty()) {
        return {};
    }
    const int size = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                                           nullptr, nullptr);
    std::string result(static_cast<std::size_t>(size), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), result.data(), size,
                          nullptr, nullptr);
    return result;
}

std::string windows_error_text(unsigned long error) {
    wchar_t* buffer = nullptr;
    // With FORMAT_MESSAGE_ALLOCATE_BUFFER the system allocates the text and writes its address
    // into buffer, hence the cast of &buffer; LocalFree releases it.
    const DWORD length = ::FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
        error, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US), reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::string text;
    if (length > 0 && buffer != nullptr) {
        text = from_wide(std::wstring_view(buffer, length));
        ::LocalFree(buffer);
        // Trailing line breaks, spaces and the final period are cut so the message can sit inside
        // a longer sentence.
        while (!text.empty() &&
               (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.')) {
            text.pop_back();
        }
    }
    // No message for the code, or none in English, leaves the text empty and gives "Windows error
    // 5" for error 5.
    if (text.empty()) {
        text = "Windows error " + std::to_string(error);
    }
    return text;
}

}  // namespace falvorn::platform::detail
