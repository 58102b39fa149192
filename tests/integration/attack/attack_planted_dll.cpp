// A DLL planted under the name of a system DLL that is not a known DLL (IPHLPAPI.DLL): when a
// program loads it, it leaves "planted-ran.txt" in its own folder, and it passes the one call the
// agent's libraries make of that DLL on to the real one, so that nothing fails for it to show.
#include <windows.h>

#include <string>

namespace {

HMODULE self = nullptr;

void leave_mark() {
    wchar_t path[MAX_PATH];
    const DWORD n = ::GetModuleFileNameW(self, path, MAX_PATH);
    if (n == 0 || n >= MAX_PATH) return;
    std::wstring mark(path, n);
    mark = mark.substr(0, mark.find_last_of(L'\\') + 1) + L"planted-ran.txt";
    const HANDLE f = ::CreateFileW(mark.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (f != INVALID_HANDLE_VALUE) ::CloseHandle(f);
}

}  // namespace

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_ATTACH) {
        self = instance;
        leave_mark();
    }
    return TRUE;
}

extern "C" __declspec(dllexport) DWORD WINAPI GetExtendedTcpTable(PVOID table, PDWORD size, BOOL order, ULONG family,
                                                                  int kind, ULONG reserved) {
    using Fn = DWORD(WINAPI*)(PVOID, PDWORD, BOOL, ULONG, int, ULONG);
    static const auto real = reinterpret_cast<Fn>(reinterpret_cast<void*>(
        ::GetProcAddress(::LoadLibraryExW(L"iphlpapi.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32), "GetExtendedTcpTable")));
    return real == nullptr ? ERROR_NOT_SUPPORTED : real(table, size, order, family, kind, reserved);
}
