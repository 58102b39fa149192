// What one TCP table read costs against the number of rows in the table, under wine: this
// program opens loopback connections to itself one by one (each carries a byte each way, after
// which wine can name its owner) and, at every count, times an owner-pid table and an owner-less
// table of the IPv4 family, and the same two of the IPv6 family, which holds none of the rows
// (the best of five reads each): what a family without connections costs beside one with them.
// Last at each count, the IPv4 owner-pid table and the IPv6 owner-less table read at the same time
// on two threads (the thread's start and end included): whether the two reads overlap.
//
// Wine's table reads start with room for 64 rows: a table with more is built once into that
// room, counted, and built again, owner lookups and all. So the cost of a table steps up between
// 64 and 65 rows, whichever table class is read and whatever buffer the caller hands in, and the
// connection snapshot pays the step like every other caller.
//
//   gold_tcp_table_bench [--max-rows R]   (default 100)
// Output: one line "RESULT kind=tcp_table rows=N owner_ms=X basic_ms=Y owner6_ms=Z basic6_ms=W
// together_ms=T" per row count of the IPv4 table (the listener and two rows per connection).
#include <winsock2.h>
#include <windows.h>
#include <iphlpapi.h>

#include <cstdio>
#include <cwchar>
#include <vector>

#include "bench/wine/bench_clock.h"
#include "bench/wine/loopback.h"

namespace {

// The IPv6 owner-less table is read as the connection snapshot reads it, by GetTcp6Table.
using GetTcp6TableFn = ULONG(WINAPI*)(PMIB_TCP6TABLE, PULONG, BOOL);
const GetTcp6TableFn get_tcp6_table = reinterpret_cast<GetTcp6TableFn>(
    reinterpret_cast<void*>(::GetProcAddress(::LoadLibraryW(L"iphlpapi.dll"), "GetTcp6Table")));

// One read of the table of `family` and `kind` into `buf`: its time, or -1 when it failed.
double one_read(std::vector<DWORD>& buf, ULONG family, TCP_TABLE_CLASS kind, DWORD& rows) {
    DWORD size = static_cast<DWORD>(buf.size() * sizeof(DWORD));
    ULONG size6 = size;
    const double t0 = goldbench::wall_seconds();
    const DWORD rc = family == AF_INET6 && kind == TCP_TABLE_BASIC_ALL
                         ? (get_tcp6_table == nullptr
                                ? ERROR_PROC_NOT_FOUND
                                : get_tcp6_table(reinterpret_cast<PMIB_TCP6TABLE>(buf.data()), &size6, FALSE))
                         : ::GetExtendedTcpTable(buf.data(), &size, FALSE, family, kind, 0);
    if (rc != NO_ERROR) return -1;
    const double t = goldbench::wall_seconds() - t0;
    rows = *buf.data();  // dwNumEntries leads every table
    return t;
}

double best_read(std::vector<DWORD>& buf, ULONG family, TCP_TABLE_CLASS kind, DWORD& rows) {
    double best = 1e9;
    for (int r = 0; r < 5; ++r) {
        const double t = one_read(buf, family, kind, rows);
        if (t < 0) return -1;
        best = t < best ? t : best;
    }
    return best;
}

struct OneRead {
    std::vector<DWORD>* buf;
    ULONG family;
    TCP_TABLE_CLASS kind;
};

DWORD WINAPI read_on_thread(void* arg) {
    const OneRead* r = static_cast<const OneRead*>(arg);
    DWORD rows = 0;
    return one_read(*r->buf, r->family, r->kind, rows) < 0 ? 1 : 0;
}

// The IPv4 owner-pid table on this thread while another reads the IPv6 owner-less one, the best
// of five such pairs (each pair's time from the other thread's start to its end).
double best_pair(std::vector<DWORD>& buf4, std::vector<DWORD>& buf6) {
    double best = 1e9;
    for (int r = 0; r < 5; ++r) {
        OneRead six{&buf6, AF_INET6, TCP_TABLE_BASIC_ALL};
        const double t0 = goldbench::wall_seconds();
        const HANDLE other = ::CreateThread(nullptr, 0, read_on_thread, &six, 0, nullptr);
        if (other == nullptr) return -1;
        DWORD rows = 0;
        const double own = one_read(buf4, AF_INET, TCP_TABLE_OWNER_PID_ALL, rows);
        ::WaitForSingleObject(other, INFINITE);
        ::CloseHandle(other);
        if (own < 0) return -1;
        const double t = goldbench::wall_seconds() - t0;
        best = t < best ? t : best;
    }
    return best;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    int max_rows = 100;
    if (argc == 3 && std::wcscmp(argv[1], L"--max-rows") == 0) {
        max_rows = static_cast<int>(std::wcstol(argv[2], nullptr, 10));
    } else if (argc != 1) {
        std::fprintf(stderr, "usage: gold_tcp_table_bench [--max-rows R]\n");
        return 2;
    }
    WSADATA wsa;
    if (::WSAStartup(MAKEWORD(2, 2), &wsa) != 0) return 1;
    int port = 0;
    const SOCKET listener = goldbench::loopback_listener(INADDR_LOOPBACK, port);
    if (listener == INVALID_SOCKET) {
        std::printf("ERROR no listening socket\n");
        return 1;
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<u_short>(port));
    std::vector<DWORD> buf(1 << 16), buf6(1 << 16);
    std::vector<SOCKET> kept;
    DWORD rows = 0;
    for (;;) {
        DWORD rows6 = 0;
        const double basic6 = best_read(buf, AF_INET6, TCP_TABLE_BASIC_ALL, rows6);
        const double owner6 = best_read(buf, AF_INET6, TCP_TABLE_OWNER_PID_ALL, rows6);
        const double basic = best_read(buf, AF_INET, TCP_TABLE_BASIC_ALL, rows);
        const double owner = best_read(buf, AF_INET, TCP_TABLE_OWNER_PID_ALL, rows);
        const double together = best_pair(buf, buf6);
        if (basic < 0 || owner < 0) {
            std::printf("ERROR the TCP table cannot be read\n");
            return 1;
        }
        std::printf(
            "RESULT kind=tcp_table rows=%lu owner_ms=%.2f basic_ms=%.2f owner6_ms=%.2f basic6_ms=%.2f together_ms=%.2f\n",
            static_cast<unsigned long>(rows), owner * 1e3, basic * 1e3, owner6 * 1e3, basic6 * 1e3, together * 1e3);
        std::fflush(stdout);
        if (static_cast<int>(rows) + 2 > max_rows) break;
        const SOCKET c = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        if (c == INVALID_SOCKET || ::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) break;
        const SOCKET s = ::accept(listener, nullptr, nullptr);
        char b = 1;
        if (s == INVALID_SOCKET || ::send(c, &b, 1, 0) != 1 || ::recv(s, &b, 1, 0) != 1 || ::send(s, &b, 1, 0) != 1 ||
            ::recv(c, &b, 1, 0) != 1) {
            break;
        }
        kept.push_back(c);
        kept.push_back(s);
    }
    return 0;
}
