/*
 * Opens a file through Win32 and lends its handle to read_open_file, which applies the size bound
 * and calls back for size, bytes and write time. The UTF-16 overload converts the path and
 * forwards to the wide one. The handle's owner lives until read_open_file returns, so the
 * callbacks can capture the bare handle.
 */
#include <windows.h>

#include "agent/win/file.h"
#include "agent/win/handle.h"

namespace agent_win {

namespace {

std::uint64_t as_64(const FILETIME& t) { return (static_cast<std::uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime; }

}  // namespace

FileRead read_whole_file(const std::wstring& path, std::uint64_t max_bytes, Oversize oversize) {
    FileRead r;
    WinFileHandle file(::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                     nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) {
        r.error = ::GetLastError();
        // A missing folder on the path counts as missing too; other errors, such as a sharing
        // violation, mean the file is unreadable.
        r.state = (r.error == ERROR_FILE_NOT_FOUND || r.error == ERROR_PATH_NOT_FOUND) ? FileRead::State::missing
                                                                                       : FileRead::State::unreadable;
        return r;
    }
    const HANDLE h = file.get();
    return read_open_file(
        max_bytes, oversize,
        [h](std::uint64_t& found, unsigned long& error) {
            LARGE_INTEGER size{};
            if (!::GetFileSizeEx(h, &size) || size.QuadPart < 0) {
                error = ::GetLastError();
                return false;
            }
            found = static_cast<std::uint64_t>(size.QuadPart);
            return true;
        },
        [h](char* to, std::size_t bytes, unsigned long& error) -> long long {
            DWORD got = 0;
            // The cast cannot truncate, since read_open_file asks for at most 64 KiB at a time. At
            // the end of the file ReadFile succeeds with got at 0, which read_open_file takes as a
            // short read.
            if (!::ReadFile(h, to, static_cast<DWORD>(bytes), &got, nullptr)) {
                error = ::GetLastError();
                return -1;
            }
            return got;
        },
        [h] {
            FILETIME written{};
            ::GetFileTime(h, nullptr, nullptr, &written);
            return as_64(written);
        });
}

FileRead read_whole_file(std::u16string_view path, std::uint64_t max_bytes, Oversize oversize) {
    return read_whole_file(std::wstring(path.begin(), path.end()), max_bytes, oversize);  // wchar_t is UTF-16 here
}

}  // namespace agent_win
