// A test program for the scan-cycle benchmark: one of the N processes that the watchdog walks.
//   gold_bench_app|gold_bench_ctl <ready-semaphore> idle <cap-s>          idle
//   gold_bench_app|gold_bench_ctl <ready-semaphore> core <cap-s>          load System32\MorvinCore.dll, idle
//   gold_bench_app|gold_bench_ctl <ready-semaphore> net <cap-s> <port> [<a.b.c.d>]
//                                                                           hold a connection to that
//                                                                           loopback address (default
//                                                                           127.0.0.1) and port, idle
// <ready-semaphore> is the decimal value of an inherited semaphore handle, released once when the
// program is in its steady state. The program ends by itself after <cap-s> seconds, so a
// benchmark that dies leaves nothing behind for long.
#include <winsock2.h>
#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <string>
#include <cstdlib>

namespace {

// Ready only once the connection has carried a byte each way: wine names a socket's owner in the
// TCP table only after that process has done I/O on it, and the fleet answers only after its
// own I/O on the accepted end.
bool hold_connection(int port, unsigned long address) {
    WSADATA wsa;
    if (::WSAStartup(MAKEWORD(2, 2), &wsa) != 0) return false;
    const SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<u_short>(port));
    a.sin_addr.s_addr = htonl(address);
    if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return false;
    char b = 'x';
    if (::send(s, &b, 1, 0) != 1) return false;
    return ::recv(s, &b, 1, 0) == 1;  // the socket stays open until the process ends
}

bool load_core_module() {
    wchar_t dir[MAX_PATH];
    const UINT n = ::GetSystemDirectoryW(dir, MAX_PATH);
    if (n == 0 || n + 16 >= MAX_PATH) return false;
    std::wstring path(dir, n);
    path += L"\\MorvinCore.dll";
    return ::LoadLibraryW(path.c_str()) != nullptr;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc < 4) return 2;
    const HANDLE ready = reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(std::wcstoul(argv[1], nullptr, 10)));
    const unsigned long cap_s = std::wcstoul(argv[3], nullptr, 10);
    bool ok = false;
    if (std::wcscmp(argv[2], L"idle") == 0) {
        ok = true;
    } else if (std::wcscmp(argv[2], L"core") == 0) {
        ok = load_core_module();
    } else if (std::wcscmp(argv[2], L"net") == 0 && argc >= 5) {
        unsigned long address = INADDR_LOOPBACK;
        if (argc >= 6) {
            unsigned b[4] = {0, 0, 0, 0};
            if (std::swscanf(argv[5], L"%u.%u.%u.%u", &b[0], &b[1], &b[2], &b[3]) != 4) return 2;
            address = (b[0] & 255) << 24 | (b[1] & 255) << 16 | (b[2] & 255) << 8 | (b[3] & 255);
        }
        ok = hold_connection(static_cast<int>(std::wcstoul(argv[4], nullptr, 10)), address);
    }
    if (!ok) return 3;
    ::ReleaseSemaphore(ready, 1, nullptr);
    ::Sleep(cap_s * 1000);
    return 0;
}
