// read_whole_file on the standard library and POSIX, the native build's stand-in for
// file_win.cpp: the same contract, with '\' in a path taken as '/'.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>

#include "agent/win/file.h"
#include "agent/win/text.h"

namespace agent_win {

namespace {

// The path as the native file system names it: '/' for '\'.
std::string native_path(const std::wstring& path) {
    std::string out = to_utf8(path);
    std::replace(out.begin(), out.end(), '\\', '/');
    return out;
}

struct Fd {
    int fd;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

std::uint64_t write_time_of(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        return 0;
    }
    return static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000000000u + static_cast<std::uint64_t>(st.st_mtim.tv_nsec);
}

}  // namespace

FileRead read_whole_file(const std::wstring& path, std::uint64_t max_bytes, Oversize oversize) {
    FileRead r;
    const Fd f{::open(native_path(path).c_str(), O_RDONLY | O_CLOEXEC)};
    if (f.fd < 0) {
        r.error = static_cast<unsigned long>(errno);
        r.state = (errno == ENOENT || errno == ENOTDIR) ? FileRead::State::missing : FileRead::State::unreadable;
        return r;
    }
    struct stat st {};
    if (::fstat(f.fd, &st) != 0 || st.st_size < 0) {
        r.error = static_cast<unsigned long>(errno);
        return r;
    }
    if (S_ISDIR(st.st_mode)) {
        r.error = EISDIR;  // Windows does not open a folder as a file either
        return r;
    }
    const int fd = f.fd;
    const std::uint64_t found_at_open = static_cast<std::uint64_t>(st.st_size);
    return read_open_file(
        max_bytes, oversize,
        [found_at_open](std::uint64_t& found, unsigned long&) {
            found = found_at_open;  // the fstat that told a folder from a file
            return true;
        },
        [fd](char* to, std::size_t bytes, unsigned long& error) -> long long {
            const ssize_t got = ::read(fd, to, bytes);
            if (got < 0) {
                error = static_cast<unsigned long>(errno);
                return -1;
            }
            return got;
        },
        [fd] { return write_time_of(fd); });
}

namespace {

std::wstring wide_of(std::u16string_view path) {
    // wchar_t is UTF-32 here: pairs of surrogates become one code point (a lone one stays as it
    // is, and to_utf8 writes U+FFFD for it).
    std::wstring wide;
    for (std::size_t i = 0; i < path.size(); ++i) {
        const char16_t c = path[i];
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < path.size() && path[i + 1] >= 0xDC00 && path[i + 1] <= 0xDFFF) {
            wide += static_cast<wchar_t>(0x10000 + ((c - 0xD800) << 10) + (path[i + 1] - 0xDC00));
            ++i;
        } else {
            wide += static_cast<wchar_t>(c);
        }
    }
    return wide;
}

// FILETIME units from a POSIX time: 100 ns steps since 1601.
std::uint64_t file_time_of(const struct timespec& t) {
    constexpr std::uint64_t kSecondsFrom1601To1970 = 11644473600u;
    return (static_cast<std::uint64_t>(t.tv_sec) + kSecondsFrom1601To1970) * 10000000u +
           static_cast<std::uint64_t>(t.tv_nsec) / 100u;
}

}  // namespace

FileRead read_whole_file(std::u16string_view path, std::uint64_t max_bytes, Oversize oversize) {
    return read_whole_file(wide_of(path), max_bytes, oversize);
}

// POSIX keeps no creation time: the change time stands in for it.
bool file_attributes(const std::wstring& path, FileAttributes& out) {
    struct stat st {};
    if (::stat(native_path(path).c_str(), &st) != 0 || S_ISDIR(st.st_mode) || st.st_size < 0) {
        return false;
    }
    out.size = static_cast<std::uint64_t>(st.st_size);
    out.last_write = file_time_of(st.st_mtim);
    out.changed = file_time_of(st.st_ctim);
    out.created = out.changed;
    return true;
}

bool file_attributes(std::u16string_view path, FileAttributes& out) { return file_attributes(wide_of(path), out); }

std::uint64_t file_time_now() {
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return file_time_of(now);
}

}  // namespace agent_win
