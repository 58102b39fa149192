#include "agent/win/system_dll_win.h"

#include <string>

namespace agent_win {

FARPROC system_dll_function(const wchar_t* dll, const char* function) {
    // Loaded afresh for each lookup: the loader counts the references and hands back the module
    // it has, and every caller keeps what it looked up in a static of its own.
    HMODULE module = ::LoadLibraryExW(dll, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (module == nullptr && ::GetLastError() == ERROR_INVALID_PARAMETER) {
        // A Windows that does not know the flag: the full path in the system folder.
        wchar_t folder[MAX_PATH];
        const UINT n = ::GetSystemDirectoryW(folder, MAX_PATH);
        if (n == 0 || n >= MAX_PATH) {
            return nullptr;
        }
        const std::wstring path = std::wstring(folder, n) + L"\\" + dll;
        module = ::LoadLibraryExW(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    }
    return module == nullptr ? nullptr : ::GetProcAddress(module, function);
}

}  // namespace agent_win
