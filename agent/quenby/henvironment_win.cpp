// Environment queries on Win32. Every call that fills a buffer is asked again with a larger one
// while it reports "too small", up to the longest path Windows knows.
#include <windows.h>

#include <string>

#include "quenby/henvironment.h"
#include "sysinfo_rules.h"
#include "win_env.h"

namespace {

// GetWindowsDirectoryW and GetSystemDirectoryW share one shape: they return the length written,
// or, when the buffer is too small, the size needed including the NUL; 0 on failure.
std::u16string directory_from(UINT(WINAPI* query)(LPWSTR, UINT)) {
    std::wstring buf(MAX_PATH, L'\0');
    for (;;) {
        const UINT n = query(&buf[0], static_cast<UINT>(buf.size()));
        if (n == 0) {
            return std::u16string();
        }
        if (n < buf.size()) {
            return std::u16string(buf.begin(), buf.begin() + n);
        }
        const std::size_t next = quenby::grow_buffer(buf.size(), n, quenby::kMaxPathChars);
        if (next == 0) {
            return std::u16string();
        }
        buf.assign(next, L'\0');
    }
}

HString to_hstring(const std::u16string& s) {
    return HString::from_u16(s);
}

}  // namespace

namespace quenby {

std::wstring env_value(const wchar_t* name) {
    std::wstring value(256, L'\0');
    for (;;) {
        const DWORD n = ::GetEnvironmentVariableW(name, &value[0], static_cast<DWORD>(value.size()));
        if (n == 0) {
            return std::wstring();
        }
        if (n < value.size()) {
            value.resize(n);
            return value;
        }
        const std::size_t next = grow_buffer(value.size(), n, kMaxPathChars);
        if (next == 0) {
            return std::wstring();
        }
        value.assign(next, L'\0');
    }
}

}  // namespace quenby

HString HEnvironment::GetWindowsDir(bool with_separator) {
    const std::u16string dir = directory_from(&::GetWindowsDirectoryW);
    return to_hstring(dir.empty() ? dir : quenby::set_closing_separator(dir, with_separator));
}

HString HEnvironment::GetWindowsSystem32Dir(bool with_separator) {
    const std::u16string dir = directory_from(&::GetSystemDirectoryW);
    return to_hstring(dir.empty() ? dir : quenby::set_closing_separator(dir, with_separator));
}

HString HEnvironment::GetMyExeFullFilePath(bool full_path) {
    // GetModuleFileNameW fills the buffer to the brim and returns its size when the path does not
    // fit; a return below the size is the whole path.
    std::wstring buf(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = ::GetModuleFileNameW(nullptr, &buf[0], static_cast<DWORD>(buf.size()));
        if (n == 0) {
            return HString();
        }
        if (n < buf.size()) {
            const std::u16string path(buf.begin(), buf.begin() + n);
            return to_hstring(full_path ? path : quenby::folder_of(path));
        }
        const std::size_t next = quenby::grow_buffer(buf.size(), 0, quenby::kMaxPathChars);
        if (next == 0) {
            return HString();
        }
        buf.assign(next, L'\0');
    }
}
