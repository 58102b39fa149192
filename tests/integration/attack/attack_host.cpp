// Loads tovi070Gold.dll (from this program's folder) and drives it as the agent does: toviInit,
// which starts the call server, and with "watchdog" also toviInit2. Then it serves until the
// process that started it ends.
//
//   attack_host <parent_pid> <status_file> [watchdog]
// The status file receives "toviInit <rc> <name1> <name2>" (and "toviInit2 <rc>"), written once
// the exports have returned. Exit 2 when the plug-in cannot be loaded.
#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <string>

#include "plugin/tovi_exports.h"

namespace {

// The plug-in's name is ASCII; anything else shows as '?'.
std::string narrow(const wchar_t* s) {
    std::string out;
    for (; *s != 0; ++s) out.push_back(*s < 0x80 ? static_cast<char>(*s) : '?');
    return out;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: attack_host <parent_pid> <status_file> [watchdog]\n");
        return 2;
    }
    HANDLE parent = ::OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(_wtoi(argv[1])));
    HMODULE dll = ::LoadLibraryW(L"tovi070Gold.dll");
    if (dll == nullptr) {
        std::fprintf(stderr, "cannot load tovi070Gold.dll: error %lu\n", ::GetLastError());
        return 2;
    }
    // Through void*: the exports' real types are not FARPROC's.
    auto init = reinterpret_cast<toviInit_fn>(reinterpret_cast<void*>(::GetProcAddress(dll, "toviInit")));
    auto init2 = reinterpret_cast<toviInit2_fn>(reinterpret_cast<void*>(::GetProcAddress(dll, "toviInit2")));
    if (init == nullptr || init2 == nullptr) return 2;

    wchar_t first[8] = {}, second[8] = {};
    const int rc = init(first, second, 0);
    std::string status = "toviInit " + std::to_string(rc) + " " + narrow(first) + " " + narrow(second) + "\r\n";
    if (argc > 3 && std::wcscmp(argv[3], L"watchdog") == 0) {
        status += "toviInit2 " + std::to_string(init2()) + "\r\n";
    }
    if (FILE* f = _wfopen(argv[2], L"wb")) {
        std::fputs(status.c_str(), f);
        std::fclose(f);
    }
    // Serve for as long as the test runs, so that no server outlives a crashed test.
    ::WaitForSingleObject(parent, parent != nullptr ? INFINITE : 120000);
    return 0;
}
