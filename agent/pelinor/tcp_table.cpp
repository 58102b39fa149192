#include "agent/pelinor/tcp_table.h"

#include <cstring>
#include <string>

#include "agent/text/decimal.h"

namespace pelinor {

namespace {

using agent_text::decimal;

std::u16string dotted(const std::uint8_t* b) {
    return decimal(b[0]) + u"." + decimal(b[1]) + u"." + decimal(b[2]) + u"." + decimal(b[3]);
}

std::u16string hex_group(unsigned v) {
    static const char16_t digits[] = u"0123456789abcdef";
    std::u16string s;
    // The body runs before the test so that a zero group still yields "0".
    do {
        s.insert(s.begin(), digits[v & 0xf]);
        v >>= 4;
    } while (v > 0);
    return s;
}

}  // namespace

HString format_ipv4(const std::uint8_t bytes[4]) { return HString::from_u16(dotted(bytes)); }

HString format_ipv6(const std::uint8_t bytes[16]) {
    static const std::uint8_t mapped_prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    bool mapped = true;
    for (int i = 0; i < 12; ++i) mapped = mapped && bytes[i] == mapped_prefix[i];
    if (mapped) return HString::from_u16(u"::ffff:" + dotted(bytes + 12));

    unsigned groups[8];
    for (int i = 0; i < 8; ++i) groups[i] = static_cast<unsigned>(bytes[2 * i] << 8 | bytes[2 * i + 1]);
    int best_start = -1;
    int best_len = 1;  // a single zero group is not compressed
    for (int i = 0; i < 8;) {
        if (groups[i] != 0) {
            ++i;
            continue;
        }
        int j = i;
        while (j < 8 && groups[j] == 0) ++j;
        // Strictly greater keeps the earlier of equal runs: 1:0:0:2:0:0:3:4 becomes 1::2:0:0:3:4.
        if (j - i > best_len) {
            best_start = i;
            best_len = j - i;
        }
        i = j;
    }
    std::u16string out;
    for (int i = 0; i < 8; ++i) {
        if (i == best_start) {
            out += u"::";
            // The loop's own ++i steps over the run's last group.
            i += best_len - 1;
            continue;
        }
        if (!out.empty() && out.back() != u':') out += u':';
        out += hex_group(groups[i]);
    }
    return HString::from_u16(out);
}

// Bytes 0x01, 0xbb give 256 + 187 = 443.
int port_from_table_field(const std::uint8_t field[4]) { return field[0] << 8 | field[1]; }

std::size_t next_table_size(std::size_t required) {
    if (required > kMaxTableBytes) return 0;
    // Cannot wrap, because required is already within the cap.
    const std::size_t grown = required + kTableSlackBytes;
    return grown > kMaxTableBytes ? kMaxTableBytes : grown;
}

std::size_t rows_in_table(std::uint32_t claimed_rows, std::size_t written_bytes, std::size_t header_bytes,
                          std::size_t row_bytes) {
    // Without this, the division could be by zero or the unsigned subtraction could wrap to a huge
    // count.
    if (row_bytes == 0 || written_bytes < header_bytes) return 0;
    const std::size_t fit = (written_bytes - header_bytes) / row_bytes;
    return claimed_rows < fit ? claimed_rows : fit;
}

namespace {

std::uint32_t u32_at(const std::uint8_t* p) {
    std::uint32_t v = 0;
    std::memcpy(&v, p, 4);
    return v;
}

}  // namespace

bool table_has_peer(int family, const std::uint8_t* table, std::size_t bytes) {
    const TcpRowLayout& row = family == 6 ? kIpv6BasicRow : kIpv4BasicRow;
    if (bytes < kTcpTableHeaderBytes) return false;
    const std::size_t rows = rows_in_table(u32_at(table), bytes, kTcpTableHeaderBytes, row.bytes);
    for (std::size_t i = 0; i < rows; ++i) {
        if (u32_at(table + kTcpTableHeaderBytes + i * row.bytes + row.state) != kTcpStateListen) return true;
    }
    return false;
}

void add_peer_rows(int family, const std::uint8_t* table, std::size_t bytes, HList<HNetStatEntry>& out) {
    const TcpRowLayout& row = family == 6 ? kIpv6OwnerRow : kIpv4OwnerRow;
    if (bytes < kTcpTableHeaderBytes) return;  // not even the row count
    const std::size_t rows = rows_in_table(u32_at(table), bytes, kTcpTableHeaderBytes, row.bytes);
    for (std::size_t i = 0; i < rows; ++i) {
        const std::uint8_t* r = table + kTcpTableHeaderBytes + i * row.bytes;
        const std::uint32_t state = u32_at(r + row.state);
        if (state == kTcpStateListen) continue;
        HNetStatEntry& e = out.emplace_back();
        e.family = family == 6 ? 6 : 4;
        e.local_addr = family == 6 ? format_ipv6(r + row.local_addr) : format_ipv4(r + row.local_addr);
        e.local_port = port_from_table_field(r + row.local_port);
        e.remote_addr = family == 6 ? format_ipv6(r + row.remote_addr) : format_ipv4(r + row.remote_addr);
        e.remote_port = port_from_table_field(r + row.remote_port);
        e.state = state;
        e.owner_pid = u32_at(r + row.owner_pid);
    }
}

}  // namespace pelinor
