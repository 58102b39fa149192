// Whole-file reads of configuration files: the one vocabulary of a file read for every library
// and program of the agent (Quenby's INI reader and string table, Ostrel's policy store,
// goldcheck). Portable header; read_whole_file is file_win.cpp on Windows and file_std.cpp, its
// standard-library stand-in, in the native build.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace agent_win {

struct FileRead {
    enum class State { read, missing, unreadable, too_large };
    State state = State::unreadable;
    std::string bytes;             // read: the content
    unsigned long error = 0;       // missing, unreadable: the system's error code
    std::uint64_t size = 0;        // too_large: the size found
    std::uint64_t write_time = 0;  // too_large: the last write, in the system's units (FILETIME)
};

// What a file larger than the bound gets.
enum class Oversize {
    refuse,  // too_large, nothing read
    cut,     // read, its first max_bytes bytes (enough to tell that it is too large)
};

// The content of the file at `path`, opened for reading while others may read, write or delete
// it. A file larger than `max_bytes` is judged by its size once its first chunk (64 KiB) has been
// read, and again if it grows past the bound while it is read; a file that shrinks meanwhile
// gives what it still holds. A file that fits in one chunk is opened, read once and closed.
// Missing means the file or its folder is not there.
FileRead read_whole_file(const std::wstring& path, std::uint64_t max_bytes, Oversize oversize = Oversize::refuse);
// The same for a path in UTF-16, the libraries' string type (HString::to_u16).
FileRead read_whole_file(std::u16string_view path, std::uint64_t max_bytes, Oversize oversize = Oversize::refuse);

// A file's size and times (the system's units, FILETIME: 100 ns since 1601) as the file system
// keeps them, asked by name in one call, without opening the file: the last write, the change
// time (any write or change of the file's record, a rename into place too; nobody sets it by
// an ordinary write of times) and the creation time. False when the file is not there, is a
// folder, or cannot be asked about.
struct FileAttributes {
    std::uint64_t size = 0;
    std::uint64_t last_write = 0;
    std::uint64_t changed = 0;
    std::uint64_t created = 0;
    bool operator==(const FileAttributes& o) const {
        return size == o.size && last_write == o.last_write && changed == o.changed && created == o.created;
    }
    bool operator!=(const FileAttributes& o) const { return !(*this == o); }
};
bool file_attributes(const std::wstring& path, FileAttributes& out);
bool file_attributes(std::u16string_view path, FileAttributes& out);
// The system's time now, in the units of FileAttributes.
std::uint64_t file_time_now();

// What both platforms' read_whole_file share (file.cpp), once the file is open: the bound rules
// and the chunked read. `read_some` reads up to `bytes` into `to` and returns how many it read
// (fewer than asked at the end), or -1 with `error` set; `size_of` gives the size the file
// system reports, asked only when the first chunk came back full; `write_time` is asked for only
// when the file is refused for its size.
using ReadSome = std::function<long long(char* to, std::size_t bytes, unsigned long& error)>;
using SizeOf = std::function<bool(std::uint64_t& size, unsigned long& error)>;
FileRead read_open_file(std::uint64_t max_bytes, Oversize oversize, const SizeOf& size_of, const ReadSome& read_some,
                        const std::function<std::uint64_t()>& write_time);

}  // namespace agent_win
