#include "agent/win/helper64_win.h"

#include <windows.h>

#include "agent/win/path_win.h"

namespace agent_win {

bool running_under_wow64() {
    BOOL wow64 = FALSE;
    return ::IsWow64Process(::GetCurrentProcess(), &wow64) && wow64;
}

std::wstring helper64_path() {
    // The library starts the helper from its own folder; a program that has not loaded it yet
    // would load it from its own.
    HMODULE library = ::GetModuleHandleW(L"Quenby.dll");
    std::wstring folder = module_folder(library);
    if (folder.empty()) folder = module_folder(nullptr);
    return folder + kHelper64Name;
}

std::wstring missing_helper64() {
    if (!running_under_wow64()) return std::wstring();
    const std::wstring path = helper64_path();
    const DWORD attrs = ::GetFileAttributesW(path.c_str());
    if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY) == 0) return std::wstring();
    return path;
}

}  // namespace agent_win
