#include "file_io.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <unistd.h>

namespace quenby {

namespace {
struct Fd {
    int fd;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};
}  // namespace

bool read_file_bytes(const HString& path, std::string& out, std::size_t max_bytes) {
    SizeRefusal ignored;
    return read_file_bytes(path, out, max_bytes, ignored);
}

bool read_file_bytes(const HString& path, std::string& out, std::size_t max_bytes, SizeRefusal& refusal) {
    refusal = SizeRefusal();
    // Native builds stand in for Windows: a path written with '\' separators names the same file.
    std::string native = path.to_utf8();
    for (char& c : native) {
        if (c == '\\') c = '/';
    }
    Fd f{::open(native.c_str(), O_RDONLY | O_CLOEXEC)};
    if (f.fd < 0) {
        return false;
    }
    // No fstat: configuration files are small, and one read usually takes the whole file.
    out.resize(4096);
    std::size_t done = 0;
    for (;;) {
        if (done == out.size()) {
            if (out.size() >= max_bytes) {
                char probe;
                const ssize_t more = ::read(f.fd, &probe, 1);
                if (more > 0) {
                    struct stat st {};
                    if (::fstat(f.fd, &st) == 0) {
                        refusal.refused = true;
                        refusal.size = static_cast<std::uint64_t>(st.st_size);
                        refusal.write_time = static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000000000u +
                                             static_cast<std::uint64_t>(st.st_mtim.tv_nsec);
                    }
                    return false;  // longer than max_bytes
                }
                if (more < 0) {
                    return false;
                }
                break;
            }
            out.resize(std::min(out.size() * 2, max_bytes));
        }
        const ssize_t n = ::read(f.fd, &out[done], out.size() - done);
        if (n < 0) {
            return false;
        }
        if (n == 0) {
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    out.resize(done);
    return true;
}

std::u16string from_ansi(std::string_view bytes) {
    // Windows-1252 agrees with Latin-1 outside 0x80..0x9F; that is enough for a stand-in.
    std::u16string u;
    u.reserve(bytes.size());
    for (unsigned char c : bytes) {
        u.push_back(static_cast<char16_t>(c));
    }
    return u;
}

}  // namespace quenby
