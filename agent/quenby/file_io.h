// The few file-system and code-page services that portable library code needs; implemented
// on Win32 (file_io_win.cpp) and on the standard library (file_io_std.cpp, native builds).
#pragma once

#include <cstddef>
#include <string>

#include "quenby/hstring.h"

namespace quenby {

// Reads at most `max_bytes` of the file. Returns false when it cannot be opened or read.
// Files longer than max_bytes are refused (false) rather than read in part.
bool read_file_bytes(const HString& path, std::string& out, std::size_t max_bytes);

// Converts text in the system's ANSI code page.
HString from_ansi(const std::string& bytes);

}  // namespace quenby
