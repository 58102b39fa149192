// The connection snapshot on Win32: the IPv4 and IPv6 owner-pid TCP tables.
//
// Listening sockets are left out: a listener has no remote end (the tables show 0.0.0.0 or ::
// there, port 0), and the snapshot is about the peers that processes talk to.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>

#include <cstddef>
#include <vector>

#include "agent/pelinor/tcp_table.h"
#include "pelinor/hnetstat.h"

namespace {

// The tables' rows are DWORD-aligned structures: keep the buffers in DWORDs.
struct Buffers {
    std::vector<DWORD> v4;
    std::vector<DWORD> v6;
};

enum TableResult : int {
    TABLE_OK = 0,
    TABLE_UNSUPPORTED = 1,  // the address family is not available on this machine
    TABLE_FAILED = -1,
    TABLE_TOO_LARGE = -2,
};

// Fills `buf` with the owner-pid table of `family`. The table can grow between the size query
// and the read, so "too small" is retried with the newly reported size plus slack, a bounded
// number of times. `bytes` is the buffer size the table was read into.
TableResult read_table(ULONG family, std::vector<DWORD>& buf, std::size_t& bytes) {
    for (int attempt = 0; attempt < pelinor::kMaxTableAttempts; ++attempt) {
        DWORD size = static_cast<DWORD>(buf.size() * sizeof(DWORD));
        const DWORD rc =
            ::GetExtendedTcpTable(buf.empty() ? nullptr : buf.data(), &size, FALSE, family, TCP_TABLE_OWNER_PID_ALL, 0);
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

int HNetStat::init() {
    buffers_of(impl_);
    DWORD size = 0;
    const DWORD rc = ::GetExtendedTcpTable(nullptr, &size, FALSE, AF_INET, TCP_TABLE_OWNER_PID_ALL, 0);
    return (rc == NO_ERROR || rc == ERROR_INSUFFICIENT_BUFFER) ? 0 : -1;
}

// On failure the entries hold only what was read in this call: an old snapshot would name
// connections that may be gone, and process ids that may have been reused.
int HNetStat::snap() {
    Buffers& b = buffers_of(impl_);
    entries.clear();
    std::size_t bytes = 0;
    const TableResult v4 = read_table(AF_INET, b.v4, bytes);
    if (v4 == TABLE_OK) add_v4_rows(b.v4, bytes, entries);
    const TableResult v6 = read_table(AF_INET6, b.v6, bytes);
    if (v6 == TABLE_OK) add_v6_rows(b.v6, bytes, entries);
    if (v4 != TABLE_OK) return v4 < 0 ? v4 : TABLE_FAILED;
    return v6 < 0 ? v6 : 0;
}
