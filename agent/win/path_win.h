// Paths as the system gives them: of modules, and full paths. The text rules about path shapes
// (folder of a path, closing separator) are in agent/text/path.h.
#pragma once

#include <windows.h>

#include <string>

namespace agent_win {

// The full path of a loaded module (nullptr: the program's executable); empty on failure.
std::wstring module_path(HMODULE module);

// The folder of a loaded module with its closing separator ("C:\a\" for "C:\a\b.exe"); empty
// on failure.
std::wstring module_folder(HMODULE module);

// The module that holds `address` (a function or object of the calling code), without adding a
// reference to it; nullptr when there is none.
HMODULE module_of(const void* address);

// `path` made absolute against the current folder, with "." and ".." resolved and '/' turned
// into '\' (GetFullPathNameW; the disk is not touched). `path` unchanged when it is empty or not
// a shape the system understands.
std::wstring full_path(const std::wstring& path);

}  // namespace agent_win
