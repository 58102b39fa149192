// Starts the benchmark's test programs and keeps them company: the far end of their loopback
// connections lives here.
//   gold_bench_fleet <idle> <net> <core> <cap-s>
// Starts <idle> idle programs and <net> programs that each hold one loopback connection to this
// one (gold_bench_app.exe), and <core> controlled programs that load the core module
// (gold_bench_ctl.exe); waits until every one is in its steady state, prints
// "ready <programs> port <port>" and stays until <cap-s> seconds have passed (the programs end
// then too). A program that fails to start or to settle makes the fleet print
// "failed ..." and exit 1.
#include <winsock2.h>
#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "agent/win/path_win.h"
#include "bench/wine/loopback.h"

namespace {

// Starting a wine process takes a good part of a second on a loaded machine; 300 of them settle
// well within this.
constexpr DWORD kSettleTimeoutMs = 300000;

std::wstring exe_dir() { return agent_win::module_folder(nullptr); }

// Each accepted connection answers the program's byte with one of its own and then stays open.
void serve(SOCKET listener, std::vector<SOCKET>* held) {
    for (;;) {
        const SOCKET c = ::accept(listener, nullptr, nullptr);
        if (c == INVALID_SOCKET) return;
        char b = 0;
        if (::recv(c, &b, 1, 0) == 1) ::send(c, &b, 1, 0);
        held->push_back(c);
    }
}

HANDLE start(const std::wstring& exe, const std::wstring& args) {
    std::wstring line = L"\"" + exe + L"\" " + args;
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!::CreateProcessW(exe.c_str(), &line[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi)) {
        return nullptr;
    }
    ::CloseHandle(pi.hThread);
    return pi.hProcess;
}

// The first program that has ended, or 0 when all still run.
unsigned first_ended(const std::vector<HANDLE>& programs) {
    for (std::size_t i = 0; i < programs.size(); ++i) {
        if (::WaitForSingleObject(programs[i], 0) == WAIT_OBJECT_0) return static_cast<unsigned>(i + 1);
    }
    return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc < 5) {
        std::fprintf(stderr, "usage: gold_bench_fleet <idle> <net> <core> <cap-s>\n");
        return 2;
    }
    const unsigned idle = std::wcstoul(argv[1], nullptr, 10);
    const unsigned net = std::wcstoul(argv[2], nullptr, 10);
    const unsigned core = std::wcstoul(argv[3], nullptr, 10);
    const std::wstring cap = argv[4];

    WSADATA wsa;
    if (::WSAStartup(MAKEWORD(2, 2), &wsa) != 0) return 1;
    int listening_port = 0;
    const SOCKET listener = goldbench::loopback_listener(INADDR_LOOPBACK, listening_port);
    if (listener == INVALID_SOCKET) {
        std::printf("failed: no listening socket\n");
        return 1;
    }
    const unsigned port = static_cast<unsigned>(listening_port);
    std::vector<SOCKET> held;
    held.reserve(net);
    std::thread(serve, listener, &held).detach();

    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    const HANDLE ready = ::CreateSemaphoreW(&inherit, 0, 0x7FFFFFFF, nullptr);
    if (ready == nullptr) return 1;
    const std::wstring dir = exe_dir();
    const std::wstring sem = std::to_wstring(reinterpret_cast<ULONG_PTR>(ready));
    const std::wstring app = dir + L"gold_bench_app.exe";
    const std::wstring ctl = dir + L"gold_bench_ctl.exe";
    const unsigned total = idle + net + core;
    // Interleaved, so that the kinds are spread over the process list as on a real machine: each
    // next program is of the kind furthest behind its share.
    std::vector<HANDLE> programs;
    unsigned done[3] = {0, 0, 0};
    const unsigned want[3] = {core, net, idle};
    for (unsigned n = 0; n < total; ++n) {
        int kind = -1;
        for (int k = 0; k < 3; ++k) {
            if (done[k] < want[k] && (kind < 0 || done[k] * want[kind] < done[kind] * want[k])) kind = k;
        }
        const std::wstring args = kind == 0   ? sem + L" core " + cap
                                  : kind == 1 ? sem + L" net " + cap + L" " + std::to_wstring(port)
                                              : sem + L" idle " + cap;
        const HANDLE p = start(kind == 0 ? ctl : app, args);
        if (p == nullptr) {
            std::printf("failed: program %u did not start (error %lu)\n", n + 1, ::GetLastError());
            return 1;
        }
        programs.push_back(p);
        ++done[kind];
    }
    const ULONGLONG deadline = ::GetTickCount64() + kSettleTimeoutMs;
    for (unsigned n = 0; n < total;) {
        if (::WaitForSingleObject(ready, 1000) == WAIT_OBJECT_0) {
            ++n;
            continue;
        }
        const unsigned ended = first_ended(programs);
        if (ended != 0 || ::GetTickCount64() > deadline) {
            std::printf("failed: %u of %u programs settled%s\n", n, total, ended != 0 ? ", one ended" : "");
            return 1;
        }
    }
    std::printf("ready %u port %u\n", total, port);
    std::fflush(stdout);
    ::Sleep(std::wcstoul(cap.c_str(), nullptr, 10) * 1000);
    return 0;
}
