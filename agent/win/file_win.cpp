#include <windows.h>

#include <algorithm>

#include "agent/win/file.h"
#include "agent/win/handle.h"

namespace agent_win {

namespace {

constexpr std::size_t kChunkBytes = 64 * 1024;

std::uint64_t as_64(const FILETIME& t) { return (static_cast<std::uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime; }

}  // namespace

FileRead read_whole_file(const std::wstring& path, std::uint64_t max_bytes, Oversize oversize) {
    FileRead r;
    WinFileHandle file(::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                     nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) {
        r.error = ::GetLastError();
        r.state = (r.error == ERROR_FILE_NOT_FOUND || r.error == ERROR_PATH_NOT_FOUND) ? FileRead::State::missing
                                                                                       : FileRead::State::unreadable;
        return r;
    }
    LARGE_INTEGER size{};
    if (!::GetFileSizeEx(file.get(), &size) || size.QuadPart < 0) {
        r.error = ::GetLastError();
        return r;
    }
    const auto refuse = [&r, &file](std::uint64_t found) {
        FILETIME written{};
        ::GetFileTime(file.get(), nullptr, nullptr, &written);
        r.bytes.clear();
        r.size = found;
        r.write_time = as_64(written);
        r.state = FileRead::State::too_large;
        return r;
    };
    const std::uint64_t found = static_cast<std::uint64_t>(size.QuadPart);
    if (found > max_bytes && oversize == Oversize::refuse) {
        return refuse(found);
    }
    // One byte beyond the bound tells a file that grew past it.
    const std::uint64_t limit = oversize == Oversize::cut ? max_bytes : max_bytes + 1;
    r.bytes.reserve(static_cast<std::size_t>(std::min(found, limit)));
    while (r.bytes.size() < limit) {
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kChunkBytes, limit - r.bytes.size()));
        const std::size_t done = r.bytes.size();
        r.bytes.resize(done + want);
        DWORD got = 0;
        if (!::ReadFile(file.get(), &r.bytes[done], static_cast<DWORD>(want), &got, nullptr)) {
            r.error = ::GetLastError();
            r.bytes.clear();
            return r;
        }
        r.bytes.resize(done + got);
        if (got == 0) {
            break;
        }
    }
    if (r.bytes.size() > max_bytes) {
        return refuse(r.bytes.size());
    }
    r.state = FileRead::State::read;
    return r;
}

}  // namespace agent_win
