// The portable arithmetic of the connection snapshot: address texts, ports, and the bounds
// applied to the tables that the system fills in. netstat_win.cpp does the system calls.
#pragma once

#include <cstddef>
#include <cstdint>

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

}  // namespace pelinor
