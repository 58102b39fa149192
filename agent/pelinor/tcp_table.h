// The portable arithmetic of the connection snapshot: address texts, ports, and the bounds
// applied to the tables that the system fills in. netstat_win.cpp does the system calls.
#pragma once

#include <cstddef>
#include <cstdint>

#include "pelinor/hnetstat.h"
#include "quenby/hlist.h"
#include "quenby/hstring.h"

namespace pelinor {

// "a.b.c.d" from the four bytes of an IPv4 address in network order.
HString format_ipv4(const std::uint8_t bytes[4]);
// The RFC 5952 text of an IPv6 address in network order: lower-case hex, no leading zeros, the
// longest run (the first of equals) of two or more zero groups as "::", no brackets, no zone.
// IPv4-mapped addresses come out as "::ffff:a.b.c.d".
HString format_ipv6(const std::uint8_t bytes[16]);
// A port as the TCP tables hold it: network order in the first two bytes of a 32-bit field.
int port_from_table_field(const std::uint8_t field[4]);

// Growing the buffer for a table. The system reports the size it needs now; connections may
// open before the next try, so ask for that plus slack. Returns 0 when `required` exceeds the cap
// (the table is then not read).
constexpr std::size_t kTableSlackBytes = 64 * 64;         // room for ~64 more IPv4 rows
constexpr std::size_t kMaxTableBytes = 32 * 1024 * 1024;  // ~600k IPv6 rows: far beyond any real machine
constexpr int kMaxTableAttempts = 8;                      // tries before a snap gives up on one table
constexpr std::size_t kFirstTableBytes = 16 * 1024;       // a table's first buffer: ~500 IPv4 owner rows
std::size_t next_table_size(std::size_t required);

// How many rows to read: what the table's header claims, but never more than fit in the bytes
// the system says it wrote (a header and `row_bytes` per row).
std::size_t rows_in_table(std::uint32_t claimed_rows, std::size_t written_bytes, std::size_t header_bytes,
                          std::size_t row_bytes);

// The rows of one family's TCP tables as the system writes them: a 32-bit row count, then the
// rows, their fields at these byte offsets (32-bit fields in the machine's order, addresses and
// ports in network order). The owner-less tables (MIB_TCPTABLE, MIB_TCP6TABLE) are read for the
// rows' states only, the owner tables (MIB_TCPTABLE_OWNER_PID, MIB_TCP6TABLE_OWNER_PID) in full;
// netstat_win.cpp checks each layout against the system's structure.
struct TcpRowLayout {
    std::size_t bytes;
    std::size_t state;
    std::size_t local_addr, local_port, remote_addr, remote_port, owner_pid;  // owner rows only
};
constexpr std::size_t kTcpTableHeaderBytes = 4;
constexpr std::uint32_t kTcpStateListen = 2;  // MIB_TCP_STATE_LISTEN
constexpr TcpRowLayout kIpv4BasicRow{20, 0, 4, 8, 12, 16, 0};
constexpr TcpRowLayout kIpv6BasicRow{52, 0, 4, 24, 28, 48, 0};
constexpr TcpRowLayout kIpv4OwnerRow{24, 0, 4, 8, 12, 16, 20};
constexpr TcpRowLayout kIpv6OwnerRow{56, 48, 0, 20, 24, 44, 52};

// Whether the owner-less table of `family` (4 or 6), `bytes` of it written, holds a row that is
// not listening: only then is its owner table worth reading.
bool table_has_peer(int family, const std::uint8_t* table, std::size_t bytes);

// The rows of the owner table of `family`, `bytes` of it written, that are not listening,
// appended to `out`; never more rows than the bytes hold, whatever the count says.
void add_peer_rows(int family, const std::uint8_t* table, std::size_t bytes, HList<HNetStatEntry>& out);

}  // namespace pelinor
