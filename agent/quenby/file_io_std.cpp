#include "file_io.h"

#include <cstdio>
#include <memory>

namespace quenby {

bool read_file_bytes(const HString& path, std::string& out, std::size_t max_bytes) {
    // Native builds stand in for Windows: a path written with '\' separators names the same file.
    std::string native = path.to_utf8();
    for (char& c : native) {
        if (c == '\\') c = '/';
    }
    std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(native.c_str(), "rb"), &std::fclose);
    if (!f) {
        return false;
    }
    out.clear();
    char buf[8192];
    for (;;) {
        const std::size_t n = std::fread(buf, 1, sizeof buf, f.get());
        if (n == 0) {
            break;
        }
        if (out.size() + n > max_bytes) {
            return false;
        }
        out.append(buf, n);
    }
    return std::ferror(f.get()) == 0;
}

HString from_ansi(const std::string& bytes) {
    // Windows-1252 agrees with Latin-1 outside 0x80..0x9F; that is enough for a stand-in.
    std::u16string u;
    u.reserve(bytes.size());
    for (unsigned char c : bytes) {
        u.push_back(static_cast<char16_t>(c));
    }
    return HString::from_u16(u);
}

}  // namespace quenby
