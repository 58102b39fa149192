// The connection snapshot on Win32: the owner-pid TCP tables, per address family.
//
// Listening sockets are left out: a listener has no remote end (the tables show 0.0.0.0 or ::
// there, port 0), and the snapshot is about the peers that processes talk to. Finding each row's
// owner is what the owner table costs (under wine it looks for every socket among the open files
// of every process), so each family's owner-less table is read first, and the owner table only
// when that table has a row that is not listening: a family with only listeners, or none at all,
// costs one cheap read. A family whose last owner table had peers goes straight to its owner
// table (it holds every row the owner-less one would): on a machine that talks, the owner-less
// read would only say again what the last snapshot said.
//
// The owner-less classes of GetExtendedTcpTable are documented for IPv4 tables only (they give a
// MIB_TCPTABLE); the IPv6 owner-less table is GetTcp6Table's. Should an owner-less read be
// refused all the same, the family's owner table decides: a refusal of the cheap read never
// leaves a family unread.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>

#include <cstddef>
#include <vector>

#include "agent/pelinor/tcp_table.h"
#include "agent/win/system_dll_win.h"
#include "pelinor/hnetstat.h"

namespace {

// The tables' rows are DWORD-aligned structures: keep the buffers in DWORDs. Each buffer keeps
// the size the last read needed, so a snapshot usually reads each table with one call.
struct Buffers {
    std::vector<DWORD> v4_basic;
    std::vector<DWORD> v4_owner;
    std::vector<DWORD> v6_basic;
    std::vector<DWORD> v6_owner;
    bool v4_peers = false;  // the last snapshot's owner table of the family had peers
    bool v6_peers = false;
};

enum TableResult : int {
    table_ok = 0,
    table_unsupported = 1,  // the address family is not available on this machine
    table_failed = -1,
    table_too_large = -2,
};

// Fills `buf` with the table of `family` and `kind`. A buffer still empty starts at the first
// size (no empty-buffer probe: that call builds the whole table only to report its size). The
// table can grow between two tries, so "too small" is retried with the newly reported size plus
// slack, a bounded number of times. `bytes` is the buffer size the table was read into.
using GetExtendedTcpTableFn = DWORD(WINAPI*)(PVOID, PDWORD, BOOL, ULONG, TCP_TABLE_CLASS, ULONG);

// From the system folder only: IPHLPAPI.DLL is no known DLL, and imported by name it would be
// taken from beside the agent first.
GetExtendedTcpTableFn tcp_table_call() {
    static const auto call = reinterpret_cast<GetExtendedTcpTableFn>(
        reinterpret_cast<void*>(agent_win::system_dll_function(L"IPHLPAPI.DLL", "GetExtendedTcpTable")));
    return call;
}

using GetTcp6TableFn = ULONG(WINAPI*)(PMIB_TCP6TABLE, PULONG, BOOL);

GetTcp6TableFn tcp6_table_call() {
    static const auto call = reinterpret_cast<GetTcp6TableFn>(
        reinterpret_cast<void*>(agent_win::system_dll_function(L"IPHLPAPI.DLL", "GetTcp6Table")));
    return call;
}

// One call for the table of `family` and `kind` into `buf`, `size` in and out as the calls have it.
DWORD call_table(ULONG family, TCP_TABLE_CLASS kind, std::vector<DWORD>& buf, DWORD& size) {
    if (family == AF_INET6 && kind == TCP_TABLE_BASIC_ALL) {
        const GetTcp6TableFn get_table6 = tcp6_table_call();
        if (get_table6 == nullptr) return ERROR_NOT_SUPPORTED;
        ULONG size6 = size;
        const ULONG rc = get_table6(reinterpret_cast<PMIB_TCP6TABLE>(buf.data()), &size6, FALSE);
        size = size6;
        return rc;
    }
    const GetExtendedTcpTableFn get_table = tcp_table_call();
    return get_table == nullptr ? ERROR_PROC_NOT_FOUND : get_table(buf.data(), &size, FALSE, family, kind, 0);
}

TableResult read_table(ULONG family, TCP_TABLE_CLASS kind, std::vector<DWORD>& buf, std::size_t& bytes) {
    if (buf.empty()) buf.assign(pelinor::kFirstTableBytes / sizeof(DWORD), 0);
    for (int attempt = 0; attempt < pelinor::kMaxTableAttempts; ++attempt) {
        DWORD size = static_cast<DWORD>(buf.size() * sizeof(DWORD));
        const DWORD rc = call_table(family, kind, buf, size);
        if (rc == NO_ERROR) {
            bytes = buf.size() * sizeof(DWORD);
            return table_ok;
        }
        if (rc == ERROR_NOT_SUPPORTED || (rc == ERROR_INVALID_PARAMETER && family == AF_INET6)) {
            return table_unsupported;
        }
        if (rc != ERROR_INSUFFICIENT_BUFFER) {
            return table_failed;
        }
        const std::size_t want = pelinor::next_table_size(size);
        if (want == 0) {
            return table_too_large;
        }
        buf.assign((want + sizeof(DWORD) - 1) / sizeof(DWORD), 0);
    }
    return table_failed;
}

// The portable readers' layouts are the system's structures.
static_assert(offsetof(MIB_TCPTABLE, table) == pelinor::kTcpTableHeaderBytes &&
                  offsetof(MIB_TCP6TABLE, table) == pelinor::kTcpTableHeaderBytes &&
                  offsetof(MIB_TCPTABLE_OWNER_PID, table) == pelinor::kTcpTableHeaderBytes &&
                  offsetof(MIB_TCP6TABLE_OWNER_PID, table) == pelinor::kTcpTableHeaderBytes,
              "tables: a row count, then the rows");
static_assert(MIB_TCP_STATE_LISTEN == pelinor::kTcpStateListen, "the listening state");
static_assert(sizeof(MIB_TCPROW) == pelinor::kIpv4BasicRow.bytes &&
                  offsetof(MIB_TCPROW, dwState) == pelinor::kIpv4BasicRow.state,
              "IPv4 rows without owners");
static_assert(sizeof(MIB_TCP6ROW) == pelinor::kIpv6BasicRow.bytes &&
                  offsetof(MIB_TCP6ROW, State) == pelinor::kIpv6BasicRow.state,
              "IPv6 rows without owners");
static_assert(sizeof(MIB_TCPROW_OWNER_PID) == pelinor::kIpv4OwnerRow.bytes &&
                  offsetof(MIB_TCPROW_OWNER_PID, dwState) == pelinor::kIpv4OwnerRow.state &&
                  offsetof(MIB_TCPROW_OWNER_PID, dwLocalAddr) == pelinor::kIpv4OwnerRow.local_addr &&
                  offsetof(MIB_TCPROW_OWNER_PID, dwLocalPort) == pelinor::kIpv4OwnerRow.local_port &&
                  offsetof(MIB_TCPROW_OWNER_PID, dwRemoteAddr) == pelinor::kIpv4OwnerRow.remote_addr &&
                  offsetof(MIB_TCPROW_OWNER_PID, dwRemotePort) == pelinor::kIpv4OwnerRow.remote_port &&
                  offsetof(MIB_TCPROW_OWNER_PID, dwOwningPid) == pelinor::kIpv4OwnerRow.owner_pid,
              "IPv4 rows with owners");
static_assert(sizeof(MIB_TCP6ROW_OWNER_PID) == pelinor::kIpv6OwnerRow.bytes &&
                  offsetof(MIB_TCP6ROW_OWNER_PID, dwState) == pelinor::kIpv6OwnerRow.state &&
                  offsetof(MIB_TCP6ROW_OWNER_PID, ucLocalAddr) == pelinor::kIpv6OwnerRow.local_addr &&
                  offsetof(MIB_TCP6ROW_OWNER_PID, dwLocalPort) == pelinor::kIpv6OwnerRow.local_port &&
                  offsetof(MIB_TCP6ROW_OWNER_PID, ucRemoteAddr) == pelinor::kIpv6OwnerRow.remote_addr &&
                  offsetof(MIB_TCP6ROW_OWNER_PID, dwRemotePort) == pelinor::kIpv6OwnerRow.remote_port &&
                  offsetof(MIB_TCP6ROW_OWNER_PID, dwOwningPid) == pelinor::kIpv6OwnerRow.owner_pid,
              "IPv6 rows with owners");

const std::uint8_t* table_bytes(const std::vector<DWORD>& buf) { return reinterpret_cast<const std::uint8_t*>(buf.data()); }

Buffers& buffers_of(void*& impl) {
    if (impl == nullptr) impl = new Buffers;
    return *static_cast<Buffers*>(impl);
}

}  // namespace

HNetStat::HNetStat() = default;

HNetStat::~HNetStat() { delete static_cast<Buffers*>(impl_); }

// The buffers only: whether the tables can be read, each snap says (a table read here to find
// out would be built and thrown away).
int HNetStat::init() {
    buffers_of(impl_);
    return 0;
}

namespace {

// One family: its owner-less table, then its owner table when the first shows a peer or cannot
// be had otherwise than failed; straight the owner table when the last one had peers (`peers`,
// kept for the next snapshot).
TableResult snap_family(ULONG family, std::vector<DWORD>& basic, std::vector<DWORD>& owner, bool& peers,
                        HList<HNetStatEntry>& out) {
    const int version = family == AF_INET6 ? 6 : 4;
    std::size_t bytes = 0;
    if (!peers) {
        const TableResult r = read_table(family, TCP_TABLE_BASIC_ALL, basic, bytes);
        if (r == table_failed || r == table_too_large) return r;
        if (r == table_ok && !pelinor::table_has_peer(version, table_bytes(basic), bytes)) return r;
    }
    const TableResult r = read_table(family, TCP_TABLE_OWNER_PID_ALL, owner, bytes);
    const std::size_t before = out.size();
    if (r == table_ok) pelinor::add_peer_rows(version, table_bytes(owner), bytes, out);
    peers = r == table_ok && out.size() > before;
    return r;
}

}  // namespace

// On failure the entries hold only what was read in this call: an old snapshot would name
// connections that may be gone, and process ids that may have been reused. A connection that
// opens between a family's two reads is seen by the next snap, as one that opens just after it.
int HNetStat::snap() {
    Buffers& b = buffers_of(impl_);
    entries.clear();
    const TableResult v4 = snap_family(AF_INET, b.v4_basic, b.v4_owner, b.v4_peers, entries);
    const TableResult v6 = snap_family(AF_INET6, b.v6_basic, b.v6_owner, b.v6_peers, entries);
    if (v4 != table_ok) return v4 < 0 ? v4 : table_failed;
    return v6 < 0 ? v6 : 0;
}
