// The portable half of the network-statistics library (agent/pelinor/tcp_table.h): the address
// and port texts of the TCP tables, the table bounds, and the rows of both families' tables.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "agent/pelinor/tcp_table.h"
#include "ostrel/ostrel.h"

namespace {

TEST(PelinorFormat, AddressTextsAreWhatTheRangeTestTakes) {
    const std::uint8_t v4[4] = {127, 0, 0, 1};
    EXPECT_EQ(pelinor::format_ipv4(v4).to_utf8(), "127.0.0.1");
    const std::uint8_t v4b[4] = {255, 0, 10, 200};
    EXPECT_EQ(pelinor::format_ipv4(v4b).to_utf8(), "255.0.10.200");

    struct Case {
        std::uint8_t b[16];
        const char* text;
    };
    const Case cases[] = {
        {{0}, "::"},
        {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, "::1"},
        {{0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff}, "fe80::ff"},
        {{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1}, "2001:db8:0:1::1"},       // longest run
        {{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1}, "2001:db8::1:0:0:1"},     // first of equals
        {{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1}, "2001:db8:0:1:1:1:1:1"},  // single zero kept
        {{0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, "1::"},
        {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 0, 0, 9}, "::ffff:10.0.0.9"},
        {{0xAB, 0xCD, 0, 0x0F, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x12, 0x34}, "abcd:f::1234"},
    };
    for (const Case& c : cases) {
        const HString text = pelinor::format_ipv6(c.b);
        EXPECT_EQ(text.to_utf8(), c.text);
        // Every text the snapshot writes is one that the range test reads back as that address.
        HList<HIPPortFromTo_Local> ranges;
        HIPPortFromTo_Local r;
        r.ip_from = HString::from_utf8(c.text);
        r.ip_to = r.ip_from;
        r.port_from = 1;
        r.port_to = 65535;
        ranges.push_back(r);
        EXPECT_TRUE(is_ip_port_in_vt(ranges, text, 80)) << c.text;
    }
}

TEST(PelinorFormat, PortsAndTableBounds) {
    const std::uint8_t field[4] = {0x1f, 0x90, 0xaa, 0xbb};  // 8080 in network order; high bytes are junk
    EXPECT_EQ(pelinor::port_from_table_field(field), 8080);
    const std::uint8_t max[4] = {0xff, 0xff, 0, 0};
    EXPECT_EQ(pelinor::port_from_table_field(max), 65535);

    EXPECT_EQ(pelinor::next_table_size(100), 100 + pelinor::kTableSlackBytes);
    EXPECT_EQ(pelinor::next_table_size(pelinor::kMaxTableBytes), pelinor::kMaxTableBytes);
    EXPECT_EQ(pelinor::next_table_size(pelinor::kMaxTableBytes + 1), 0u);

    // rows_in_table(claimed, written, header, row)
    EXPECT_EQ(pelinor::rows_in_table(3, 4 + 3 * 24, 4, 24), 3u);
    EXPECT_EQ(pelinor::rows_in_table(1000, 4 + 3 * 24 + 23, 4, 24), 3u);  // the header lies: what fits
    EXPECT_EQ(pelinor::rows_in_table(0xFFFFFFFFu, 4, 4, 24), 0u);
    EXPECT_EQ(pelinor::rows_in_table(5, 2, 4, 24), 0u);
    EXPECT_EQ(pelinor::rows_in_table(5, 100, 4, 0), 0u);
}

// One row of a hand-built table: its state and, for the owner tables, its ends and owner.
struct Row {
    std::uint32_t state;
    std::vector<std::uint8_t> local, remote;  // 4 or 16 bytes, network order
    int local_port = 0, remote_port = 0;
    std::uint32_t pid = 0;
};

constexpr std::uint32_t kListen = 2, kEstablished = 5;

// A table as the system writes it: `claimed` rows stated, the rows after the count, and `extra`
// bytes more (negative: fewer) than the rows take.
std::vector<std::uint8_t> table(const pelinor::TcpRowLayout& layout, const std::vector<Row>& rows, std::uint32_t claimed,
                                int extra = 0) {
    std::vector<std::uint8_t> t(pelinor::kTcpTableHeaderBytes + rows.size() * layout.bytes, 0xEE);
    std::memcpy(t.data(), &claimed, 4);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        std::uint8_t* r = t.data() + pelinor::kTcpTableHeaderBytes + i * layout.bytes;
        const Row& row = rows[i];
        std::memcpy(r + layout.state, &row.state, 4);
        if (layout.owner_pid == 0) continue;  // an owner-less row: its state only matters here
        std::memcpy(r + layout.local_addr, row.local.data(), row.local.size());
        std::memcpy(r + layout.remote_addr, row.remote.data(), row.remote.size());
        const std::uint8_t lp[4] = {static_cast<std::uint8_t>(row.local_port >> 8),
                                    static_cast<std::uint8_t>(row.local_port), 0, 0};
        const std::uint8_t rp[4] = {static_cast<std::uint8_t>(row.remote_port >> 8),
                                    static_cast<std::uint8_t>(row.remote_port), 0, 0};
        std::memcpy(r + layout.local_port, lp, 4);
        std::memcpy(r + layout.remote_port, rp, 4);
        std::memcpy(r + layout.owner_pid, &row.pid, 4);
    }
    t.resize(static_cast<std::size_t>(static_cast<long long>(t.size()) + extra), 0);
    return t;
}

// The owner-less table is read only for whether a row is not listening; each family by its own
// row layout, and never past the bytes written.
TEST(PelinorTables, AnOwnerlessTableHasAPeerWhenARowIsNotListening) {
    struct Case {
        const char* what;
        int family;
        std::vector<std::uint32_t> states;
        std::uint32_t claimed;
        int extra;
        bool want;
    };
    const Case cases[] = {
        {"IPv4, listeners only", 4, {kListen, kListen}, 2, 0, false},
        {"IPv4, a listener and a connection", 4, {kListen, kEstablished}, 2, 0, true},
        {"IPv4, a connection only", 4, {kEstablished}, 1, 0, true},
        {"IPv4, no rows", 4, {}, 0, 0, false},
        {"IPv4, a connection the count leaves out", 4, {kListen, kEstablished}, 1, 0, false},
        {"IPv4, a connection past the bytes written", 4, {kListen, kEstablished}, 2, -1, false},
        {"IPv4, not even the count", 4, {}, 0, -2, false},
        {"IPv6, listeners only", 6, {kListen, kListen}, 2, 0, false},
        {"IPv6, a listener and a connection", 6, {kListen, kEstablished}, 2, 0, true},
        {"IPv6, a connection the count leaves out", 6, {kListen, kListen, kEstablished}, 2, 0, false},
        {"IPv6, a connection past the bytes written", 6, {kListen, kEstablished}, 2, -1, false},
    };
    for (const Case& c : cases) {
        const pelinor::TcpRowLayout& layout = c.family == 6 ? pelinor::kIpv6BasicRow : pelinor::kIpv4BasicRow;
        std::vector<Row> rows;
        for (std::uint32_t st : c.states) {
            Row r;
            r.state = st;
            rows.push_back(r);
        }
        std::vector<std::uint8_t> t = table(layout, rows, c.claimed, c.extra);
        if (c.family == 6) {
            // Between the states the rows hold zeros, as a listener's addresses are: read with
            // another row size, a zero would pass for a state that is not listening.
            for (std::size_t i = 0; i < rows.size(); ++i) {
                std::memset(t.data() + pelinor::kTcpTableHeaderBytes + i * layout.bytes + 4, 0, layout.bytes - 4);
            }
        }
        EXPECT_EQ(pelinor::table_has_peer(c.family, t.data(), t.size()), c.want) << c.what;
    }
}

std::vector<std::uint8_t> v6(std::initializer_list<std::uint8_t> head, std::uint8_t last) {
    std::vector<std::uint8_t> a(16, 0);
    std::copy(head.begin(), head.end(), a.begin());
    a[15] = last;
    return a;
}

// The owner tables' rows that are not listening, each field where its family's row keeps it.
TEST(PelinorTables, TheOwnerTablesRowsOfBothFamilies) {
    const Row v4_listener{kListen, {0, 0, 0, 0}, {0, 0, 0, 0}, 8080, 0, 11};
    const Row v4_connection{kEstablished, {10, 0, 0, 1}, {10, 1, 2, 3}, 50123, 443, 77};
    const Row v4_closing{8, {127, 0, 0, 1}, {127, 0, 0, 2}, 1, 65535, 0xFFFFFFF0u};
    const Row v6_listener{kListen, std::vector<std::uint8_t>(16, 0), std::vector<std::uint8_t>(16, 0), 443, 0, 12};
    const Row v6_connection{kEstablished, v6({}, 1), v6({0x20, 0x01, 0x0d, 0xb8}, 5), 50124, 8443, 0x1234};
    struct Case {
        const char* what;
        int family;
        std::vector<Row> rows;
        std::uint32_t claimed;
        int extra;
        std::vector<std::string> want;  // "local:port remote:port state pid"
    };
    const Case cases[] = {
        {"IPv4",
         4,
         {v4_listener, v4_connection, v4_closing},
         3,
         0,
         {"10.0.0.1:50123 10.1.2.3:443 5 77", "127.0.0.1:1 127.0.0.2:65535 8 4294967280"}},
        {"IPv4, more rows claimed than written",
         4,
         {v4_connection, v4_closing},
         9,
         0,
         {"10.0.0.1:50123 10.1.2.3:443 5 77", "127.0.0.1:1 127.0.0.2:65535 8 4294967280"}},
        {"IPv4, the last row cut short", 4, {v4_connection, v4_closing}, 2, -1, {"10.0.0.1:50123 10.1.2.3:443 5 77"}},
        {"IPv6", 6, {v6_listener, v6_connection}, 2, 0, {"::1:50124 2001:db8::5:8443 5 4660"}},
        {"IPv6, the last row cut short", 6, {v6_connection, v6_connection}, 2, -1, {"::1:50124 2001:db8::5:8443 5 4660"}},
        {"IPv6, no rows", 6, {}, 0, 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<std::uint8_t> t =
            table(c.family == 6 ? pelinor::kIpv6OwnerRow : pelinor::kIpv4OwnerRow, c.rows, c.claimed, c.extra);
        HList<HNetStatEntry> out;
        pelinor::add_peer_rows(c.family, t.data(), t.size(), out);
        std::vector<std::string> got;
        for (const HNetStatEntry& e : out) {
            EXPECT_EQ(e.family, static_cast<std::uint32_t>(c.family));
            got.push_back(e.local_addr.to_utf8() + ":" + std::to_string(e.local_port) + " " + e.remote_addr.to_utf8() + ":" +
                          std::to_string(e.remote_port) + " " + std::to_string(e.state) + " " + std::to_string(e.owner_pid));
        }
        EXPECT_EQ(got, c.want);
    }
}

}  // namespace
