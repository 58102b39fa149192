// The few file-system and code-page services that portable library code needs; implemented
// on Win32 (file_io_win.cpp) and on the standard library (file_io_std.cpp, native builds).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "quenby/hstring.h"

namespace quenby {

// Reads at most `max_bytes` of the file. Returns false when it cannot be opened or read.
// Files longer than max_bytes are refused (false) rather than read in part.
bool read_file_bytes(const HString& path, std::string& out, std::size_t max_bytes);

// What made read_file_bytes refuse a file for its size: which content it was, as far as the
// file system tells without reading it.
struct SizeRefusal {
    bool refused = false;
    std::uint64_t size = 0;        // bytes
    std::uint64_t write_time = 0;  // last write, in the system's own units
};
bool read_file_bytes(const HString& path, std::string& out, std::size_t max_bytes, SizeRefusal& refusal);

// Converts text in the system's ANSI code page (the shape of agent_text::AnsiDecoder).
std::u16string from_ansi(std::string_view bytes);

}  // namespace quenby
