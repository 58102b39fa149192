// Loads the plug-in DLL built with the fake host the way the agent does: LoadLibrary, exports
// resolved by ordinal, called through __stdcall pointers; then reads the fake's journal file.
#include <windows.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "plugin/tovi_exports.h"

namespace {

int failures = 0;

void check(bool ok, const std::string& what) {
    std::printf("%s: %s\n", ok ? "ok" : "FAIL", what.c_str());
    if (!ok) ++failures;
}

std::vector<std::string> read_lines(const std::string& path) {
    std::vector<std::string> lines;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// GetProcAddress hands back a generic pointer; the export's real type is ours to restore.
template <class F>
F as(FARPROC p) {
    return reinterpret_cast<F>(reinterpret_cast<void*>(p));
}

int index_of(const std::vector<std::string>& lines, const std::string& entry) {
    for (size_t i = 0; i < lines.size(); ++i)
        if (lines[i] == entry) return static_cast<int>(i);
    return -1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: plugin_loader_test PLUGIN.dll JOURNAL\n");
        return 2;
    }
    const std::string journal = argv[2];
    std::remove(journal.c_str());
    // The fake host inside the DLL writes its journal here, and ends the watchdog thread at its
    // first pause so that the thread does not spin on the fake's instant Sleep.
    SetEnvironmentVariableA("FAKEHOST_JOURNAL", journal.c_str());
    SetEnvironmentVariableA("FAKEHOST_STOP_AT_SLEEP", "1");

    HMODULE dll = LoadLibraryA(argv[1]);
    check(dll != nullptr, "LoadLibrary");
    if (!dll) return 1;

    const char* names[] = {"toviInit2", "toviInit", "toviSetConfig", "toviUninstall"};
    FARPROC by_ordinal[4];
    for (int i = 0; i < 4; ++i) {
        by_ordinal[i] = GetProcAddress(dll, MAKEINTRESOURCEA(i + 1));
        check(by_ordinal[i] != nullptr && by_ordinal[i] == GetProcAddress(dll, names[i]),
              std::string("ordinal ") + std::to_string(i + 1) + " is " + names[i]);
    }
    auto init2 = as<toviInit2_fn>(by_ordinal[0]);
    auto init = as<toviInit_fn>(by_ordinal[1]);
    auto set_config = as<toviSetConfig_fn>(by_ordinal[2]);
    auto uninstall = as<toviUninstall_fn>(by_ordinal[3]);

    wchar_t first[8], second[8];
    for (int i = 0; i < 8; ++i) first[i] = second[i] = L'#';
    check(init(first, second, 0x12345678u) == 0, "toviInit returns 0");
    check(std::wstring(first, 5) == std::wstring(L"Gold\0", 5) && first[5] == L'#', "first buffer holds Gold");
    check(std::wstring(second, 5) == std::wstring(L"Gold\0", 5) && second[5] == L'#', "second buffer holds Gold");
    check(init2() == 0, "toviInit2 returns 0");
    check(set_config(L"", L"DBDataControl5", 1, 2, 3) == 0, "toviSetConfig returns 0");
    check(set_config(L"", L"Other", 1, 2, 3) == 0, "toviSetConfig (other item) returns 0");
    check(uninstall(1) == 0, "toviUninstall(true) returns 0");
    check(uninstall(0) == 0, "toviUninstall(false) returns 0");

    // Wait (bounded) for the watchdog thread to reach its first pause.
    std::vector<std::string> lines;
    for (int i = 0; i < 100; ++i) {
        lines = read_lines(journal);
        if (index_of(lines, "Sleep(10000)") >= 0) break;
        Sleep(50);
    }
    check(index_of(lines, "add_callback(gold)") >= 0 &&
              index_of(lines, "add_callback(gold)") <
                  index_of(lines, "init_server(QMZKAgentSMMCallServerMark, 6144, 15, 6144, 10)"),
          "handler registered before the server starts");
    int pushes = 0, unloads = 0;
    for (const auto& l : lines) {
        pushes += l.rfind("set_od(", 0) == 0;
        unloads += l == "unload";
    }
    check(pushes == 2, "policy pushed by toviInit2 and by the DBDataControl5 change only");
    check(unloads == 1, "manager unloaded once, by toviUninstall(false)");
    check(index_of(lines, "log(HThreadCheckGoldenSafe start)") >= 0, "watchdog thread started");
    check(index_of(lines, "Sleep(10000)") >= 0, "watchdog paused 10 s with no policy");

    // The module pinned itself: however often the host frees it, it stays mapped (a reference
    // taken instead of the pin would be gone after a few frees).
    for (int i = 0; i < 16; ++i) FreeLibrary(dll);
    HMODULE still = nullptr;
    check(GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                             reinterpret_cast<LPCWSTR>(by_ordinal[0]), &still) &&
              still == dll,
          "the plug-in is still mapped after 16 calls of FreeLibrary");

    std::printf("%d failure(s)\n", failures);
    return failures == 0 ? 0 : 1;
}
