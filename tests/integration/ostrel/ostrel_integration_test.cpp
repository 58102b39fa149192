// Ostrel, Pelinor and Vantrel as the plug-in meets them: through the DLLs, on real sockets,
// drives and files under wine.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "ostrel/ostrel.h"
#include "pelinor/hnetstat.h"
#include "vantrel/htsgetstatus.h"
#include "win_test_support.h"

namespace {

using win_test::ChildProcess;
using win_test::exe_dir;

std::wstring g_dir;  // this test's scratch folder, with a closing backslash; the log goes here too

std::string narrow(const std::wstring& w) { return HString(w.c_str()).to_utf8(); }

void write_file(const std::wstring& path, const std::string& bytes) {
    std::ofstream(narrow(path).c_str(), std::ios::binary) << bytes;
}

std::string read_log() {
    std::ifstream in(narrow(g_dir + L"agent.log").c_str(), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// ---------------------------------------------------------------- network statistics

bool under_wine() { return ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr; }

// The port at the far end of an accepted connection: the child's own port.
int peer_port(SOCKET s, bool v6) {
    sockaddr_storage a{};
    int len = sizeof a;
    if (::getpeername(s, reinterpret_cast<sockaddr*>(&a), &len) != 0) return -1;
    return ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&a)->sin6_port : reinterpret_cast<sockaddr_in*>(&a)->sin_port);
}

class Loopback : public ::testing::TestWithParam<int> {};

TEST_P(Loopback, SnapShowsTheChildsConnectionWithItsPid) {
    const bool v6 = GetParam() == 6;
    WSADATA wsa;
    ASSERT_EQ(::WSAStartup(MAKEWORD(2, 2), &wsa), 0);
    const SOCKET listener = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, IPPROTO_TCP);
    ASSERT_NE(listener, INVALID_SOCKET);
    sockaddr_storage addr{};
    int len;
    if (v6) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&addr);
        a->sin6_family = AF_INET6;
        a->sin6_addr = in6addr_loopback;
        len = sizeof(sockaddr_in6);
    } else {
        // Another loopback address than the child's own end: local and remote differ.
        auto* a = reinterpret_cast<sockaddr_in*>(&addr);
        a->sin_family = AF_INET;
        a->sin_addr.s_addr = htonl(INADDR_LOOPBACK + 1);  // 127.0.0.2
        len = sizeof(sockaddr_in);
    }
    if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
        ::closesocket(listener);
        if (v6) GTEST_SKIP() << "no IPv6 loopback here";
        FAIL() << "bind failed";
    }
    ASSERT_EQ(::listen(listener, 1), 0);
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    const int port =
        ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port : reinterpret_cast<sockaddr_in*>(&addr)->sin_port);

    const ChildProcess child(exe_dir() + L"ostrel_net_child.exe", std::to_wstring(port) + (v6 ? L" 6" : L" 4"));
    ASSERT_TRUE(child.started());

    fd_set ready;
    FD_ZERO(&ready);
    FD_SET(listener, &ready);
    timeval tv{10, 0};
    ASSERT_EQ(::select(0, &ready, nullptr, nullptr, &tv), 1) << "the child did not connect";
    const SOCKET conn = ::accept(listener, nullptr, nullptr);
    ASSERT_NE(conn, INVALID_SOCKET);
    char byte = 0;
    ASSERT_EQ(::recv(conn, &byte, 1, 0), 1);  // after this, both ends have done I/O

    HNetStat stat;
    ASSERT_EQ(stat.init(), 0);
    ASSERT_EQ(stat.snap(), 0);
    const std::string remote = v6 ? "::1" : "127.0.0.2";  // the listener's end
    const std::string local = v6 ? "::1" : "127.0.0.1";   // the child's end
    const DWORD me = ::GetCurrentProcessId();
    bool child_seen = false;
    // wine 8 leaves the owner of IPv6 rows at 0; there the row is known by its ports instead.
    const bool v6_pid_unknown = v6 && under_wine();
    const int child_port = peer_port(conn, v6);
    for (const HNetStatEntry& e : stat.entries) {
        const bool owner_ok = e.owner_pid == child.pid() || (v6_pid_unknown && e.owner_pid == 0);
        if (owner_ok && e.remote_port == port && e.local_port == child_port) {
            child_seen = true;
            EXPECT_EQ(e.remote_addr.to_utf8(), remote);
            EXPECT_EQ(e.local_addr.to_utf8(), local);
            EXPECT_EQ(e.family, v6 ? 6u : 4u);
            // The text is one that the range test reads.
            HList<HIPPortFromTo_Local> ranges;
            HIPPortFromTo_Local r;
            r.ip_from = HString::from_utf8(remote);
            r.ip_to = r.ip_from;
            r.port_from = port;
            r.port_to = port;
            ranges.push_back(r);
            EXPECT_TRUE(is_ip_port_in_vt(ranges, e.remote_addr, e.remote_port));
        }
        // Listeners are left out: our listening socket has no row.
        EXPECT_FALSE(e.owner_pid == me && e.local_port == port && e.remote_port == 0) << e.remote_addr.to_utf8();
    }
    if (!child_seen) {
        std::string rows;
        for (const HNetStatEntry& e : stat.entries) {
            rows += "\n  pid " + std::to_string(e.owner_pid) + " state " + std::to_string(e.state) + " " +
                    e.local_addr.to_utf8() + ":" + std::to_string(e.local_port) + " -> " + e.remote_addr.to_utf8() + ":" +
                    std::to_string(e.remote_port);
        }
        ADD_FAILURE() << "no entry of pid " << child.pid() << " to " << remote << ":" << port << rows;
    }

    // A second snap reuses the buffers and sees the same connection.
    ASSERT_EQ(stat.snap(), 0);
    bool again = false;
    for (const HNetStatEntry& e : stat.entries) again = again || (e.remote_port == port && e.local_port == child_port);
    EXPECT_TRUE(again);

    ::send(conn, "x", 1, 0);
    ::closesocket(conn);
    ::closesocket(listener);
    ::WSACleanup();
    child.wait_exit(10000);  // it ends once it has the byte
}

INSTANTIATE_TEST_SUITE_P(Families, Loopback, ::testing::Values(4, 6));

// A connection of this process to itself in one family: a listener, the connecting end and the
// accepted end, each having done I/O (wine names a socket's owner only after that).
struct SelfConnection {
    SOCKET listener = INVALID_SOCKET, client = INVALID_SOCKET, server = INVALID_SOCKET;
    int port = 0;
    bool ok = false;

    explicit SelfConnection(bool v6) {
        listener = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, IPPROTO_TCP);
        sockaddr_storage addr{};
        int len = v6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
        if (v6) {
            reinterpret_cast<sockaddr_in6*>(&addr)->sin6_family = AF_INET6;
            reinterpret_cast<sockaddr_in6*>(&addr)->sin6_addr = in6addr_loopback;
        } else {
            reinterpret_cast<sockaddr_in*>(&addr)->sin_family = AF_INET;
            reinterpret_cast<sockaddr_in*>(&addr)->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        }
        if (listener == INVALID_SOCKET || ::bind(listener, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
            ::listen(listener, 1) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
            return;
        }
        port = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port
                        : reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
        client = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, IPPROTO_TCP);
        if (client == INVALID_SOCKET || ::connect(client, reinterpret_cast<sockaddr*>(&addr), len) != 0) return;
        server = ::accept(listener, nullptr, nullptr);
        char byte = 0;
        ok = server != INVALID_SOCKET && ::send(client, "x", 1, 0) == 1 && ::recv(server, &byte, 1, 0) == 1 &&
             ::send(server, "y", 1, 0) == 1 && ::recv(client, &byte, 1, 0) == 1;
    }
    ~SelfConnection() {
        for (SOCKET s : {server, client, listener}) {
            if (s != INVALID_SOCKET) ::closesocket(s);
        }
    }
};

std::string ntop(int family, const void* bytes) {
    char b[64] = {};
    return ::inet_ntop(family, const_cast<void*>(bytes), b, sizeof b) != nullptr ? b : "?";
}

int table_port(DWORD field) { return ntohs(static_cast<u_short>(field)); }

// A row as text: family, both ends, state, owner.
std::string row_text(unsigned family, const std::string& local, int lport, const std::string& remote, int rport,
                     unsigned long state, unsigned long pid) {
    return std::to_string(family) + " " + local + ":" + std::to_string(lport) + " -> " + remote + ":" +
           std::to_string(rport) + " state " + std::to_string(state) + " pid " + std::to_string(pid);
}

// The plain owner table of one family, every row that is not listening and has `port` at one end.
std::set<std::string> owner_table_rows(ULONG family, int port) {
    std::vector<DWORD> buf(64 * 1024);
    DWORD size = static_cast<DWORD>(buf.size() * sizeof(DWORD));
    DWORD rc;
    while ((rc = ::GetExtendedTcpTable(buf.data(), &size, FALSE, family, TCP_TABLE_OWNER_PID_ALL, 0)) ==
           ERROR_INSUFFICIENT_BUFFER) {
        buf.assign(size / sizeof(DWORD) + 1024, 0);
        size = static_cast<DWORD>(buf.size() * sizeof(DWORD));
    }
    std::set<std::string> rows;
    if (rc != NO_ERROR) return rows;
    if (family == AF_INET) {
        const auto* t = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(buf.data());
        for (DWORD i = 0; i < t->dwNumEntries; ++i) {
            const MIB_TCPROW_OWNER_PID& r = t->table[i];
            if (r.dwState == MIB_TCP_STATE_LISTEN) continue;
            if (table_port(r.dwLocalPort) != port && table_port(r.dwRemotePort) != port) continue;
            rows.insert(row_text(4, ntop(AF_INET, &r.dwLocalAddr), table_port(r.dwLocalPort),
                                 ntop(AF_INET, &r.dwRemoteAddr), table_port(r.dwRemotePort), r.dwState, r.dwOwningPid));
        }
    } else {
        const auto* t = reinterpret_cast<const MIB_TCP6TABLE_OWNER_PID*>(buf.data());
        for (DWORD i = 0; i < t->dwNumEntries; ++i) {
            const MIB_TCP6ROW_OWNER_PID& r = t->table[i];
            if (r.dwState == MIB_TCP_STATE_LISTEN) continue;
            if (table_port(r.dwLocalPort) != port && table_port(r.dwRemotePort) != port) continue;
            rows.insert(row_text(6, ntop(AF_INET6, r.ucLocalAddr), table_port(r.dwLocalPort),
                                 ntop(AF_INET6, r.ucRemoteAddr), table_port(r.dwRemotePort), r.dwState, r.dwOwningPid));
        }
    }
    return rows;
}

std::set<std::string> snap_rows(const HNetStat& stat, unsigned family, int port) {
    std::set<std::string> rows;
    for (const HNetStatEntry& e : stat.entries) {
        if (e.family != family || (e.local_port != port && e.remote_port != port)) continue;
        rows.insert(row_text(e.family, e.local_addr.to_utf8(), e.local_port, e.remote_addr.to_utf8(), e.remote_port,
                             e.state, e.owner_pid));
    }
    return rows;
}

// The snapshot gives the rows of the plain owner tables, in both families, whichever tables it
// reads to find them: for a family with connections, one with only a listener, and a second snap
// into the buffers of the first.
TEST(NetStatConformance, SnapGivesTheRowsOfThePlainOwnerTables) {
    WSADATA wsa;
    ASSERT_EQ(::WSAStartup(MAKEWORD(2, 2), &wsa), 0);
    HNetStat stat;
    ASSERT_EQ(stat.init(), 0);
    for (const bool v6 : {false, true}) {
        SCOPED_TRACE(v6 ? "IPv6" : "IPv4");
        const ULONG family = v6 ? AF_INET6 : AF_INET;
        const unsigned number = v6 ? 6 : 4;
        {
            const SelfConnection c(v6);
            if (v6 && c.port == 0) {
                std::printf("no IPv6 loopback here: IPv6 not compared\n");
                continue;
            }
            ASSERT_TRUE(c.ok) << "no connection to itself";
            for (int round = 0; round < 2; ++round) {
                ASSERT_EQ(stat.snap(), 0);
                const std::set<std::string> want = owner_table_rows(family, c.port);
                EXPECT_EQ(want.size(), 2u) << "both ends of the connection";
                EXPECT_EQ(snap_rows(stat, number, c.port), want) << "round " << round;
            }
        }
        // Only a listener in this family now: no row of it, as in the owner table.
        const SOCKET listener = ::socket(family, SOCK_STREAM, IPPROTO_TCP);
        sockaddr_storage addr{};
        int len = v6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
        addr.ss_family = static_cast<short>(family);
        ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), len), 0);
        ASSERT_EQ(::listen(listener, 1), 0);
        ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
        const int port = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port
                                  : reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
        ASSERT_EQ(stat.snap(), 0);
        EXPECT_EQ(snap_rows(stat, number, port), owner_table_rows(family, port));
        EXPECT_TRUE(snap_rows(stat, number, port).empty());
        ::closesocket(listener);
    }
    ::WSACleanup();
}

// ---------------------------------------------------------------- disk status

TEST(DiskStatus, SystemDriveAndMissingAndRefusedNames) {
    {
        HTsGetStatus status;
        EXPECT_EQ(ts_disk_status(HString(L"C:"), status), 0);
        const std::string text = status.status_text.to_utf8();
        EXPECT_EQ(text.rfind("C:\\ ", 0), 0u) << text;
        EXPECT_NE(text.find("size "), std::string::npos) << text;
        EXPECT_NE(text.find("physical disk "), std::string::npos) << text;
        EXPECT_GT(status.total_bytes, 0u);
        EXPECT_LE(status.free_bytes, status.total_bytes);
        std::cout << "C: status: " << text << "\n";
        // The figures in the text are the drive's own: size exactly, free space within what other
        // programs on this machine may write or delete in between.
        ULARGE_INTEGER available{}, total{};
        ASSERT_TRUE(::GetDiskFreeSpaceExW(L"C:\\", &available, &total, nullptr));
        unsigned long long size_in_text = 0, free_in_text = 0;
        ASSERT_EQ(std::sscanf(text.c_str() + text.find(", size "), ", size %llu bytes", &size_in_text), 1) << text;
        ASSERT_EQ(std::sscanf(text.c_str() + text.find(", free "), ", free %llu bytes", &free_in_text), 1) << text;
        EXPECT_EQ(size_in_text, total.QuadPart);
        EXPECT_EQ(free_in_text, status.free_bytes);
        const unsigned long long slack = 256ull << 20;
        EXPECT_LT(free_in_text, available.QuadPart + slack) << text;
        EXPECT_GT(free_in_text + slack, available.QuadPart) << text;
        ASSERT_GT(total.QuadPart - available.QuadPart, 2 * slack) << "a drive this empty cannot tell free from size";
    }
    const DWORD drives = ::GetLogicalDrives();
    wchar_t missing = 0;
    for (wchar_t l = L'Z'; l >= L'D' && missing == 0; --l) {
        if (!(drives & (1u << (l - L'A')))) missing = l;
    }
    ASSERT_NE(missing, 0);
    const wchar_t name[] = {missing, L':', 0};
    {
        HTsGetStatus status;
        EXPECT_LT(ts_disk_status(HString(name), status), 0);
        EXPECT_EQ(status.status_text.to_utf8(), "disk \"" + narrow(name) + "\" does not exist");
        EXPECT_EQ(status.total_bytes, 0u);
    }
    {
        HTsGetStatus status;
        EXPECT_LT(ts_disk_status(HString(L"C:\\windows\\..\\"), status), 0);
        EXPECT_NE(status.status_text.to_utf8().find("refused"), std::string::npos);
    }
}

// ---------------------------------------------------------------- policy store

TEST(PolicyStore, FileRoundTripThroughTheDll) {
    const std::wstring path = g_dir + L"policy.ini";
    write_file(path,
               "[Policy:Finance]\n"
               "apps=ledger.exe\n"
               "identity=Com:Example*\n"
               "group.servers=10.0.0.1-10.0.0.255:80-443; ::1:7000-7010\n"
               "group.servers=this is not a range\n"
               "[Policy:Other]\n");
    HDataCenter::set_policy_file(HString(path.c_str()));
    HPolicyList list;
    ASSERT_EQ(HDataCenter::GetPolicy()->get_DBDataControlPolicy5_Local(list), 0);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].name.to_utf8(), "Finance");
    ASSERT_EQ(list[0].ip_groups.size(), 1u);
    const HList<HIPPortFromTo_Local>& ranges = list[0].ip_groups[0].ip_ranges;
    EXPECT_TRUE(is_ip_port_in_vt(ranges, HString(L"10.0.0.200"), 443));
    EXPECT_TRUE(is_ip_port_in_vt(ranges, HString(L"::ffff:10.0.0.1"), 80));
    EXPECT_TRUE(is_ip_port_in_vt(ranges, HString(L"::1"), 7005));
    EXPECT_FALSE(is_ip_port_in_vt(ranges, HString(L"10.0.1.0"), 443));
    const std::string log = read_log();
    EXPECT_NE(log.find("line 5: range is not"), std::string::npos) << log;
    EXPECT_NE(log.find("2 policies, 1 IP groups, 2 ranges, 1 problems"), std::string::npos) << log;

    // The classification over what the store handed out.
    HFileVersion2 version;
    version.company_name = HString(L"Example Corp");
    HAppClassNode node;
    int index = 0, kind = 0;
    bool by_name = true, by_identity = true;
    check_process_in_mark(list, HString(L"C:\\x\\other.exe"), nullptr, node, index, kind, false, by_name, by_identity);
    EXPECT_FALSE(by_name);
    EXPECT_FALSE(by_identity);
    check_process_in_mark(list, HString(L"C:\\x\\LEDGER.exe"), &version, node, index, kind, false, by_name, by_identity);
    EXPECT_TRUE(by_name);
    EXPECT_TRUE(by_identity);

    // Read afresh at every fetch; the environment variable is the next choice.
    const std::wstring other = g_dir + L"from_env.ini";
    write_file(other, "\xEF\xBB\xBF[Policy:Env]\r\ngroup.g=192.168.1.1:22\r\n");
    ::SetEnvironmentVariableW(L"GOLD_POLICY_FILE", other.c_str());
    HDataCenter::set_policy_file(HString());
    HPolicyList second;
    ASSERT_EQ(HDataCenter::GetPolicy()->get_DBDataControlPolicy5_Local(second), 0);
    ASSERT_EQ(second.size(), 1u);
    EXPECT_EQ(second[0].name.to_utf8(), "Env");
    write_file(other, "[Policy:Env2]\n[Policy:Env3]\n");
    HPolicyList third;
    ASSERT_EQ(HDataCenter::GetPolicy()->get_DBDataControlPolicy5_Local(third), 0);
    EXPECT_EQ(third.size(), 2u);

    // A missing file is no policy, and no error.
    ::SetEnvironmentVariableW(L"GOLD_POLICY_FILE", (g_dir + L"absent.ini").c_str());
    HPolicyList none;
    EXPECT_EQ(HDataCenter::GetPolicy()->get_DBDataControlPolicy5_Local(none), 0);
    EXPECT_TRUE(none.empty());
    // A folder in its place cannot be read: an error, and since the missing file left no policy
    // to keep, still no policy.
    ::SetEnvironmentVariableW(L"GOLD_POLICY_FILE", g_dir.substr(0, g_dir.size() - 1).c_str());
    HPolicyList dir;
    EXPECT_LT(HDataCenter::GetPolicy()->get_DBDataControlPolicy5_Local(dir), 0);
    EXPECT_TRUE(dir.empty());
    ::SetEnvironmentVariableW(L"GOLD_POLICY_FILE", nullptr);
}

std::vector<std::string> names(const HPolicyList& list) {
    std::vector<std::string> out;
    for (const DBDataControlPolicy5_Local& p : list) out.push_back(p.name.to_utf8());
    return out;
}

void collect(const HString& line, int, void* context) {
    static_cast<std::vector<std::string>*>(context)->push_back(line.to_utf8());
}

// Held open without sharing (error 32) and grown past the size limit: the last policy read
// stays in force, each fetch says why, and the host's report handler hears it too.
TEST(PolicyStore, LockedOrOversizedFileKeepsTheLastPolicy) {
    const std::wstring path = g_dir + L"kept.ini";
    write_file(path, "[Policy:Kept]\ngroup.g=10.0.0.1:80\n");
    HDataCenter::set_policy_file(HString(path.c_str()));
    std::vector<std::string> reports;
    HDataCenter::set_policy_report_handler(&collect, &reports);
    HPolicyList first;
    ASSERT_EQ(HDataCenter::GetPolicy()->get_DBDataControlPolicy5_Local(first), 0);
    ASSERT_EQ(names(first), std::vector<std::string>{"Kept"});
    {
        const HANDLE lock = ::CreateFileW(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(lock, INVALID_HANDLE_VALUE);
        for (int i = 0; i < 2; ++i) {
            HPolicyList kept;
            EXPECT_EQ(HDataCenter::GetPolicy()->get_DBDataControlPolicy5_Local(kept), 1);
            EXPECT_EQ(names(kept), std::vector<std::string>{"Kept"});
            ASSERT_EQ(kept.size(), 1u);
            EXPECT_TRUE(is_ip_port_in_vt(kept[0].ip_groups[0].ip_ranges, HString(L"10.0.0.1"), 80));
        }
        ::CloseHandle(lock);
    }
    write_file(path, "[Policy:Huge]\n" + std::string(5u << 20, '#'));
    HPolicyList big;
    EXPECT_EQ(HDataCenter::GetPolicy()->get_DBDataControlPolicy5_Local(big), 1);
    EXPECT_EQ(names(big), std::vector<std::string>{"Kept"});
    HDataCenter::set_policy_report_handler(nullptr, nullptr);
    HDataCenter::set_policy_file(HString());

    std::string all;
    for (const std::string& r : reports) all += r + "\n";
    const std::string kept = "; the last policy read (1 policies, from ";
    std::size_t locked = 0;
    for (const std::string& r : reports) locked += r.find("cannot be read, error 32" + kept) != std::string::npos;
    EXPECT_EQ(locked, 2u) << all;
    EXPECT_NE(all.find("is larger than 4194304 bytes (5242894 bytes): refused" + kept), std::string::npos) << all;
    const std::string log = read_log();
    EXPECT_NE(log.find("cannot be read, error 32" + kept), std::string::npos) << log;
}

// The policy file's rule lives in the library: the path set, else GOLD_POLICY_FILE, else
// policy.ini beside the host executable; the library says which one it resolved and whether it
// was named.
TEST(PolicyStore, SaysWhichPolicyFileItResolved) {
    const std::wstring set = g_dir + L"set.ini";
    const std::wstring env = g_dir + L"env.ini";
    const std::wstring beside = win_test::exe_dir() + L"policy.ini";
    struct Case {
        const wchar_t* what;
        const std::wstring* set_path;  // null: cleared
        const std::wstring* env_path;  // null: unset
        const std::wstring* want;
        bool named;
    };
    const Case cases[] = {
        {L"set and environment: the set path", &set, &env, &set, true},
        {L"set only", &set, nullptr, &set, true},
        {L"environment only", nullptr, &env, &env, true},
        {L"neither: beside the host", nullptr, nullptr, &beside, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(narrow(c.what));
        HDataCenter::set_policy_file(c.set_path != nullptr ? HString(c.set_path->c_str()) : HString());
        ::SetEnvironmentVariableW(L"GOLD_POLICY_FILE", c.env_path != nullptr ? c.env_path->c_str() : nullptr);
        bool named = !c.named;
        EXPECT_EQ(std::wstring(HDataCenter::policy_file(&named).wc_str()), *c.want);
        EXPECT_EQ(named, c.named);
        EXPECT_EQ(std::wstring(HDataCenter::policy_file().wc_str()), *c.want);  // `named` may be left out
    }
    HDataCenter::set_policy_file(HString());
    ::SetEnvironmentVariableW(L"GOLD_POLICY_FILE", nullptr);
}

// A file that is not UTF-8 is read in the ANSI code page, through the DLL's own fallback.
TEST(PolicyStore, AnsiCodePageFile) {
    const wchar_t wide[] = L"Caf\u00e9";
    char ansi[16] = {};
    BOOL lossy = FALSE;
    const int n = ::WideCharToMultiByte(CP_ACP, 0, wide, -1, ansi, sizeof ansi, nullptr, &lossy);
    if (n != 5 || lossy || static_cast<unsigned char>(ansi[3]) < 0x80) {
        GTEST_SKIP() << "the ANSI code page " << ::GetACP() << " has no one-byte e-acute";
    }
    const std::wstring path = g_dir + L"ansi.ini";
    write_file(path, std::string("[Policy:") + ansi + "]\napps=" + ansi + ".exe\n");
    HDataCenter::set_policy_file(HString(path.c_str()));
    HPolicyList list;
    ASSERT_EQ(HDataCenter::GetPolicy()->get_DBDataControlPolicy5_Local(list), 0);
    HDataCenter::set_policy_file(HString());
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].name, HString(wide));
    ASSERT_EQ(list[0].app_patterns.size(), 1u);
    EXPECT_EQ(list[0].app_patterns[0], HString(L"Caf\u00e9.exe"));
}

// ---------------------------------------------------------------- messages and disk manager

void capture(const HString& message, void* context) {
    static_cast<std::vector<std::string>*>(context)->push_back(message.to_utf8());
}

TEST(Messages, GoToTheHandlerElseToTheLog) {
    std::vector<std::string> got;
    HDataCenter::set_msg_handler(&capture, &got);
    EXPECT_EQ(HDataCenter::pop_msg(HString(L"first message")), 0);
    HDataCenter::set_msg_handler(nullptr, nullptr);
    EXPECT_EQ(HDataCenter::pop_msg(HString(L"second message")), 1);
    EXPECT_EQ(got, std::vector<std::string>{"first message"});
    EXPECT_NE(read_log().find("(no handler): second message"), std::string::npos);
}

TEST(DiskManager, KeepsItsCopyAndLogsEveryCall) {
    {
        HPolicyList list;
        list.emplace_back().ip_groups.emplace_back();
        list.emplace_back();
        EXPECT_EQ(HODiskMgr::ins().set_od(list), 0);
    }  // the caller's list is gone; the manager's copy is not
    EXPECT_EQ(HODiskMgr::ins().man_adjust_size(HString(L"G:"), 2048), 0);
    EXPECT_LT(HODiskMgr::ins().man_adjust_size(HString(L"G:"), -1), 0);
    EXPECT_EQ(HODiskMgr::ins().unload(), 0);
    EXPECT_EQ(HODiskMgr::ins().unload(), 0);  // the first one dropped everything
    const std::string log = read_log();
    EXPECT_NE(log.find("set_od: adopted 2 policies with 1 IP groups"), std::string::npos) << log;
    EXPECT_NE(log.find("man_adjust_size \"G:\" to 2048 MiB: recorded"), std::string::npos) << log;
    EXPECT_NE(log.find("man_adjust_size \"G:\" to -1 MiB: refused"), std::string::npos) << log;
    const std::size_t first = log.find("unload: dropped 2 policies and 1 disk size records");
    EXPECT_NE(first, std::string::npos) << log;
    EXPECT_NE(log.find("unload: dropped 0 policies and 0 disk size records", first), std::string::npos) << log;
}

}  // namespace

int main(int argc, char** argv) {
    // A scratch folder of our own, and the agent's log in it, before anything logs; it goes with
    // everything in it when the tests are done, passed or not.
    const win_test::ScratchDir scratch(L"ostrel_it");
    g_dir = scratch.path() + L"\\";
    ::SetEnvironmentVariableW(L"GOLD_LOG_DIR", g_dir.c_str());
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
