/*
 * Converts ANSI bytes to UTF-16 and UTF-16 to UTF-8 in two passes: one call measures, the next
 * fills a buffer of that size.
 */
#include <windows.h>

#include <climits>

#include "agent/win/text.h"

namespace agent_win {

std::u16string from_ansi(std::string_view bytes) {
    // The Win32 call takes an int length and treats 0 as an error, so both cases end here.
    if (bytes.empty() || bytes.size() > INT_MAX) {
        return std::u16string();
    }
    const int size = static_cast<int>(bytes.size());
    const int n = ::MultiByteToWideChar(CP_ACP, 0, bytes.data(), size, nullptr, 0);
    if (n <= 0) {
        return std::u16string();
    }
    std::wstring wide(static_cast<std::size_t>(n), L'\0');
    const int got = ::MultiByteToWideChar(CP_ACP, 0, bytes.data(), size, &wide[0], n);
    // wchar_t and char16_t are distinct types, so the units are copied across; a failed second
    // call gives an empty string.
    return std::u16string(wide.begin(), wide.begin() + (got > 0 ? got : 0));
}

std::string to_utf8(std::wstring_view text) {
    if (text.empty() || text.size() > INT_MAX) {
        return std::string();
    }
    const int size = static_cast<int>(text.size());
    // The length is passed explicitly, so n counts no terminator: a lone euro sign measures 3
    // bytes.
    const int n = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), size, nullptr, 0, nullptr, nullptr);
    if (n <= 0) {
        return std::string();
    }
    std::string bytes(static_cast<std::size_t>(n), '\0');
    const int got = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), size, &bytes[0], n, nullptr, nullptr);
    bytes.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
    return bytes;
}

}  // namespace agent_win
