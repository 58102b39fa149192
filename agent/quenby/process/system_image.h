// The system-process rule: which images are the operating system's own. Portable, so the native
// unit tests check it by table; hprocess_win.cpp gives it the paths.
#pragma once

#include <string_view>

namespace quenby {

// The system-process rule. True for:
//   - an empty path (a process without an image file, such as the kernel's own);
//   - an image anywhere below <windows>\System32 or <windows>\SysWOW64 (the operating system's
//     own programs, 32- and 64-bit);
//   - an image directly in the Windows directory (explorer.exe and its kind).
// `path` should be a full path as GetFullPathNameW leaves it ("..", "." resolved); a leading
// "\\?\" is ignored and '/' counts as '\'. `windows_dir` has no closing separator. Comparison is
// case-insensitive. An empty windows_dir matches nothing.
bool is_system_image_path(std::u16string_view path, std::u16string_view windows_dir);

}  // namespace quenby
