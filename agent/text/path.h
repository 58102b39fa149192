// Path shapes: the one home of the text rules about Windows paths that every library and program
// of the agent shares (the folder of a path, the closing separator). Portable: no call reaches
// the disk or the system. What the system says about paths (a module's path, GetFullPathNameW)
// is in agent/win/path.h.
//
// Both '\' and '/' count as separators. Each function comes for std::wstring (the programs and
// the Win32 support code) and std::u16string (the libraries' string type).
#pragma once

#include <string>
#include <string_view>

namespace agent_text {

constexpr bool is_path_separator(char16_t c) { return c == u'\\' || c == u'/'; }
constexpr bool is_path_separator(wchar_t c) { return c == L'\\' || c == L'/'; }

// The folder part of a path with its closing separator ("C:\a\b.exe" gives "C:\a\", "C:\b.exe"
// gives "C:\"); empty when the path has no separator.
std::wstring folder_of(std::wstring_view path);
std::u16string folder_of(std::u16string_view path);

// `dir` with exactly one closing separator (with_separator) or none. A root keeps its separator
// either way: "C:\" stays "C:\" ("C:" alone would mean the current folder of drive C) and "\"
// stays "\". Empty stays empty.
std::wstring set_closing_separator(std::wstring_view dir, bool with_separator);
std::u16string set_closing_separator(std::u16string_view dir, bool with_separator);

}  // namespace agent_text
