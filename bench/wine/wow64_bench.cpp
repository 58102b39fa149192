// What one core-module question costs the 32-bit library under WOW64, per kind of target:
// a 64-bit process (asked of the 64-bit helper over its pipe) and a 32-bit process (the library's
// own module snapshot), both through HProcess::is_load_dll_by_pid as the watchdog asks it; and
// the helper's first start, which only the first question after a (re)start pays.
//
//   scripts/wine-run64 build/win32/bin/gold_wow64_bench.exe [--calls N] [--rounds R]
//
// Runs in the build's 64-bit prefix (the win64 tests' setup puts the core modules there) against
// the end-to-end sample programs, which must hold the core module. Prints the median over R
// rounds of the mean per call of N calls, in microseconds, wall time.
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cwchar>
#include <string>
#include <vector>

#include "agent/win/handle_win.h"
#include "agent/win/path_win.h"
#include "quenby/quenby.h"

namespace {

double now_us() {
    static LARGE_INTEGER freq = [] {
        LARGE_INTEGER f;
        ::QueryPerformanceFrequency(&f);
        return f;
    }();
    LARGE_INTEGER t;
    ::QueryPerformanceCounter(&t);
    return static_cast<double>(t.QuadPart) * 1e6 / static_cast<double>(freq.QuadPart);
}

std::wstring exe_dir() { return agent_win::module_folder(nullptr); }

struct Target {
    WinHandle process;
    DWORD pid = 0;
};

Target start(const std::wstring& exe, const std::wstring& out, const wchar_t* tag) {
    std::wstring cmd = L"\"" + exe + L"\" --out \"" + out + L"\" --tag " + tag + L" --life-ms 600000 --load-core";
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    Target t;
    if (!::CreateProcessW(exe.c_str(), &cmd[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
        std::fwprintf(stderr, L"cannot start %ls (%lu)\n", exe.c_str(), ::GetLastError());
        return t;
    }
    ::CloseHandle(pi.hThread);
    t.process.reset(pi.hProcess);
    t.pid = pi.dwProcessId;
    const std::wstring ready = out + L"\\" + tag + L".started";
    ::DeleteFileW(ready.c_str());
    for (int i = 0; i < 400 && ::GetFileAttributesW(ready.c_str()) == INVALID_FILE_ATTRIBUTES; ++i) {
        ::Sleep(50);
    }
    return t;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    int calls = 200;
    int rounds = 5;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::wcscmp(argv[i], L"--calls") == 0) {
            calls = std::max(1, _wtoi(argv[i + 1]));
        } else if (std::wcscmp(argv[i], L"--rounds") == 0) {
            rounds = std::max(1, _wtoi(argv[i + 1]));
        }
    }
    wchar_t tmp[MAX_PATH];
    ::GetTempPathW(MAX_PATH, tmp);
    const std::wstring out = std::wstring(tmp) + L"gold_wow64_bench_" + std::to_wstring(::GetCurrentProcessId()) + L"_" +
                             std::to_wstring(::GetTickCount());
    ::CreateDirectoryW(out.c_str(), nullptr);
    wchar_t sys[MAX_PATH];
    const UINT n = ::GetSystemDirectoryW(sys, MAX_PATH);
    const HString core((std::wstring(sys, n) + L"\\MorvinCore.dll").c_str());

    Target t64 = start(exe_dir() + L"..\\e2e64\\e2e64_ctl_core.exe", out, L"t64");
    Target t32 = start(exe_dir() + L"..\\e2e\\e2e_ctl_core.exe", out, L"t32");
    if (t64.pid == 0 || t32.pid == 0) {
        return 2;
    }
    const double s0 = now_us();
    const bool first = HProcess::is_load_dll_by_pid(t64.pid, core);
    const double first_us = now_us() - s0;

    int wrong = first ? 0 : 1;
    std::vector<double> per64, per32;
    for (int r = 0; r < rounds; ++r) {
        for (auto [target, into] : {std::pair{&t64, &per64}, std::pair{&t32, &per32}}) {
            const double t0 = now_us();
            for (int i = 0; i < calls; ++i) {
                wrong += HProcess::is_load_dll_by_pid(target->pid, core) ? 0 : 1;
            }
            into->push_back((now_us() - t0) / calls);
        }
    }
    std::printf(
        "RESULT first_call_with_helper_start_us=%.0f per_call_64bit_target_us=%.1f "
        "per_call_32bit_target_us=%.1f calls=%d rounds=%d wrong_answers=%d\n",
        first_us, median(per64), median(per32), calls, rounds, wrong);
    ::TerminateProcess(t64.process.get(), 0);
    ::TerminateProcess(t32.process.get(), 0);
    return wrong == 0 ? 0 : 1;
}
