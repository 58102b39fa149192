// Whole-file reads of configuration files.
#pragma once

#include <cstdint>
#include <string>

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
// it. A file larger than `max_bytes` is judged by its size before anything is read, and again
// if it grows past the bound while it is read; a file that shrinks meanwhile gives what it
// still holds. Missing means the file or its folder is not there.
FileRead read_whole_file(const std::wstring& path, std::uint64_t max_bytes, Oversize oversize = Oversize::refuse);

}  // namespace agent_win
