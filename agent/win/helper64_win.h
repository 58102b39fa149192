// The agent's 64-bit helper (modhelper64.exe) as an installation needs it: on 64-bit Windows the
// 32-bit agent runs under WOW64 and cannot read a 64-bit program's module list without it, so
// every 64-bit program would look as if it lacked the core module.
#pragma once

#include <string>

namespace agent_win {

inline constexpr wchar_t kHelper64Name[] = L"modhelper64.exe";

// True when this (32-bit) process runs under WOW64, that is on 64-bit Windows.
bool running_under_wow64();

// Where the helper must be: beside the agent's libraries (the folder of Quenby.dll as this
// process loaded it, else the program's folder), whatever the bitness of Windows.
std::wstring helper64_path();

// The helper's full path when this process runs under WOW64 and the file is not there (or is a
// folder); empty when nothing is missing.
std::wstring missing_helper64();

}  // namespace agent_win
