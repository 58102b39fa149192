#include "file_io.h"

#include <windows.h>

#include <algorithm>
#include <vector>

#include "win_handle.h"

namespace quenby {

bool read_file_bytes(const HString& path, std::string& out, std::size_t max_bytes) {
    SizeRefusal ignored;
    return read_file_bytes(path, out, max_bytes, ignored);
}

bool read_file_bytes(const HString& path, std::string& out, std::size_t max_bytes, SizeRefusal& refusal) {
    refusal = SizeRefusal();
    WinFileHandle file(::CreateFileW(path.wc_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                     nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) {
        return false;
    }
    LARGE_INTEGER size{};
    if (!::GetFileSizeEx(file.get(), &size) || size.QuadPart < 0) {
        return false;
    }
    if (static_cast<unsigned long long>(size.QuadPart) > max_bytes) {
        FILETIME written{};
        ::GetFileTime(file.get(), nullptr, nullptr, &written);
        refusal.refused = true;
        refusal.size = static_cast<std::uint64_t>(size.QuadPart);
        refusal.write_time = (static_cast<std::uint64_t>(written.dwHighDateTime) << 32) | written.dwLowDateTime;
        return false;
    }
    out.assign(static_cast<std::size_t>(size.QuadPart), '\0');
    std::size_t done = 0;
    while (done < out.size()) {
        DWORD got = 0;
        const DWORD want = static_cast<DWORD>(std::min<std::size_t>(out.size() - done, 1u << 20));
        if (!::ReadFile(file.get(), &out[done], want, &got, nullptr)) {
            return false;
        }
        if (got == 0) {
            break;  // the file shrank while we read it
        }
        done += got;
    }
    out.resize(done);
    return true;
}

HString from_ansi(const std::string& bytes) {
    if (bytes.empty() || bytes.size() > 0x7FFFFFFF) {
        return HString();
    }
    const int n = ::MultiByteToWideChar(CP_ACP, 0, bytes.data(), static_cast<int>(bytes.size()), nullptr, 0);
    if (n <= 0) {
        return HString();
    }
    std::vector<wchar_t> w(static_cast<std::size_t>(n));
    ::MultiByteToWideChar(CP_ACP, 0, bytes.data(), static_cast<int>(bytes.size()), w.data(), n);
    return HString(w.data(), w.size());
}

}  // namespace quenby
