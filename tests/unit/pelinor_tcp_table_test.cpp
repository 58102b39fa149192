// The portable half of the network-statistics library (agent/pelinor/tcp_table.h): the address
// and port texts of the TCP tables, and the table bounds.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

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

}  // namespace
