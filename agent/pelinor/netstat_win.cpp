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
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>

#include <cstddef>
#include <vector>

#include "agent/pelinor/tcp_table.h"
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
    TABLE_OK = 0,
    TABLE_UNSUPPORTED = 1,  // the address family is not available on this machine
    TABLE_FAILED = -1,
    TABLE_TOO_LARGE = -2,
};

// Fills `buf` with the table of `family` and `kind`. A buffer still empty starts at the first
// size (no empty-buffer probe: that call builds the whole table only to report its size). The
// table can grow between two tries, so "too small" is retried with the newly reported size plus
// slack, a bounded number of times. `bytes` is the buffer size the table was read into.
TableResult read_table(ULONG family, TCP_TABLE_CLASS kind, std::vector<DWORD>& buf, std::size_t& bytes) {
    if (buf.empty()) buf.assign(pelinor::kFirstTableBytes / sizeof(DWORD), 0);
    for (int attempt = 0; attempt < pelinor::kMaxTableAttempts; ++attempt) {
        DWORD size = static_cast<DWORD>(buf.size() * sizeof(DWORD));
        const DWORD rc = ::GetExtendedTcpTable(buf.data(), &size, FALSE, family, kind, 0);
        if (rc == NO_ERROR) {
            bytes = buf.size() * sizeof(DWORD);
            return TABLE_OK;
        }
        if (rc == ERROR_NOT_SUPPORTED || (rc == ERROR_INVALID_PARAMETER && family == AF_INET6)) {
            return TABLE_UNSUPPORTED;
        }
        if (rc != ERROR_INSUFFICIENT_BUFFER) {
            return TABLE_FAILED;
        }
        const std::size_t want = pelinor::next_table_size(size);
        if (want == 0) {
            return TABLE_TOO_LARGE;
        }
        buf.assign((want + sizeof(DWORD) - 1) / sizeof(DWORD), 0);
    }
    return TABLE_FAILED;
}

// Whether an owner-less table read into `buf` holds a row that is not listening (each family's
// row keeps its state in a field of its own).
template <class Table, class Row, class State>
bool has_peer(const std::vector<DWORD>& buf, std::size_t bytes, State Row::*state) {
    if (bytes < sizeof(DWORD)) return false;
    const auto* table = reinterpret_cast<const Table*>(buf.data());
    const std::size_t rows = pelinor::rows_in_table(table->dwNumEntries, bytes, offsetof(Table, table), sizeof(Row));
    for (std::size_t i = 0; i < rows; ++i) {
        if (static_cast<DWORD>(table->table[i].*state) != MIB_TCP_STATE_LISTEN) return true;
    }
    return false;
}

bool v4_has_peer(const std::vector<DWORD>& buf, std::size_t bytes) {
    return has_peer<MIB_TCPTABLE>(buf, bytes, &MIB_TCPROW::dwState);
}

bool v6_has_peer(const std::vector<DWORD>& buf, std::size_t bytes) {
    return has_peer<MIB_TCP6TABLE>(buf, bytes, &MIB_TCP6ROW::State);
}

const std::uint8_t* as_bytes(const DWORD& field) { return reinterpret_cast<const std::uint8_t*>(&field); }

void add_v4_rows(const std::vector<DWORD>& buf, std::size_t bytes, HList<HNetStatEntry>& out) {
    if (bytes < sizeof(DWORD)) return;  // not even the row count
    const auto* table = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(buf.data());
    const std::size_t rows = pelinor::rows_in_table(table->dwNumEntries, bytes, offsetof(MIB_TCPTABLE_OWNER_PID, table),
                                                    sizeof(MIB_TCPROW_OWNER_PID));
    for (std::size_t i = 0; i < rows; ++i) {
        const MIB_TCPROW_OWNER_PID& row = table->table[i];
        if (row.dwState == MIB_TCP_STATE_LISTEN) continue;
        HNetStatEntry& e = out.emplace_back();
        e.family = 4;
        e.local_addr = pelinor::format_ipv4(as_bytes(row.dwLocalAddr));
        e.local_port = pelinor::port_from_table_field(as_bytes(row.dwLocalPort));
        e.remote_addr = pelinor::format_ipv4(as_bytes(row.dwRemoteAddr));
        e.remote_port = pelinor::port_from_table_field(as_bytes(row.dwRemotePort));
        e.state = row.dwState;
        e.owner_pid = row.dwOwningPid;
    }
}

void add_v6_rows(const std::vector<DWORD>& buf, std::size_t bytes, HList<HNetStatEntry>& out) {
    if (bytes < sizeof(DWORD)) return;  // not even the row count
    const auto* table = reinterpret_cast<const MIB_TCP6TABLE_OWNER_PID*>(buf.data());
    const std::size_t rows = pelinor::rows_in_table(table->dwNumEntries, bytes, offsetof(MIB_TCP6TABLE_OWNER_PID, table),
                                                    sizeof(MIB_TCP6ROW_OWNER_PID));
    for (std::size_t i = 0; i < rows; ++i) {
        const MIB_TCP6ROW_OWNER_PID& row = table->table[i];
        if (row.dwState == MIB_TCP_STATE_LISTEN) continue;
        HNetStatEntry& e = out.emplace_back();
        e.family = 6;
        e.local_addr = pelinor::format_ipv6(row.ucLocalAddr);
        e.local_port = pelinor::port_from_table_field(as_bytes(row.dwLocalPort));
        e.remote_addr = pelinor::format_ipv6(row.ucRemoteAddr);
        e.remote_port = pelinor::port_from_table_field(as_bytes(row.dwRemotePort));
        e.state = row.dwState;
        e.owner_pid = row.dwOwningPid;
    }
}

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

// One family: its owner-less table, then its owner table when the first shows a peer; straight
// the owner table when the last one had peers. `add_rows` adds the peers of an owner table and
// says how many there were.
template <class AddRows>
TableResult snap_family(ULONG family, std::vector<DWORD>& basic, std::vector<DWORD>& owner, bool& peers,
                        bool (*has_peer)(const std::vector<DWORD>&, std::size_t), AddRows add_rows) {
    std::size_t bytes = 0;
    if (!peers) {
        const TableResult r = read_table(family, TCP_TABLE_BASIC_ALL, basic, bytes);
        if (r != TABLE_OK || !has_peer(basic, bytes)) return r;
    }
    const TableResult r = read_table(family, TCP_TABLE_OWNER_PID_ALL, owner, bytes);
    peers = r == TABLE_OK && add_rows(owner, bytes) > 0;
    return r;
}

}  // namespace

// On failure the entries hold only what was read in this call: an old snapshot would name
// connections that may be gone, and process ids that may have been reused. A connection that
// opens between a family's two reads is seen by the next snap, as one that opens just after it.
int HNetStat::snap() {
    Buffers& b = buffers_of(impl_);
    entries.clear();
    const auto added = [this](auto add) {
        return [this, add](const std::vector<DWORD>& buf, std::size_t n) {
            const std::size_t before = entries.size();
            add(buf, n, entries);
            return entries.size() - before;
        };
    };
    const TableResult v4 = snap_family(AF_INET, b.v4_basic, b.v4_owner, b.v4_peers, v4_has_peer, added(add_v4_rows));
    const TableResult v6 = snap_family(AF_INET6, b.v6_basic, b.v6_owner, b.v6_peers, v6_has_peer, added(add_v6_rows));
    if (v4 != TABLE_OK) return v4 < 0 ? v4 : TABLE_FAILED;
    return v6 < 0 ? v6 : 0;
}
