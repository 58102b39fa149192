// is_ip_port_in_vt and the address parser under it: a table of edge cases.
#include <gtest/gtest.h>

#include <string>

#include "agent/ostrel/public/ip_address.h"
#include "fakehost.h"
#include "ostrel/ostrel.h"

namespace {

// Puts addresses and ports through is_ip_port_in_vt and compares the yes or no answer, which also
// exercises the address parser, since range ends and tested address arrive as text. A match needs
// three readable addresses of one family, with address and port both inside their limits, ends
// included. An IPv4-mapped IPv6 address counts as IPv4 before the families are compared. Text that
// cannot be read gives no match rather than an error.
HIPPortFromTo_Local range(const char* from, const char* to, int port_from, int port_to) {
    return fakehost::make_range(from, to, port_from, port_to);
}

// Wraps one range in a list of its own, so that a match can come from that range alone.
bool in(const HIPPortFromTo_Local& r, const char* addr, int port) {
    HList<HIPPortFromTo_Local> ranges;
    ranges.push_back(r);
    return is_ip_port_in_vt(ranges, HString::from_utf8(addr), port);
}

TEST(OstrelIpRange, MatchesInclusiveRangesOfBothFamilies) {
    struct Case {
        const char* from;
        const char* to;
        int pf, pt;
        const char* addr;
        int port;
        bool expected;
    };
    const Case cases[] = {
        // IPv4 address edges, inside, outside by one
        {"10.0.0.1", "10.0.0.255", 80, 443, "10.0.0.1", 80, true},
        {"10.0.0.1", "10.0.0.255", 80, 443, "10.0.0.255", 443, true},
        {"10.0.0.1", "10.0.0.255", 80, 443, "10.0.0.0", 80, false},
        {"10.0.0.1", "10.0.0.255", 80, 443, "10.0.1.0", 80, false},
        {"10.0.0.1", "10.0.0.255", 80, 443, "10.0.0.7", 79, false},
        {"10.0.0.1", "10.0.0.255", 80, 443, "10.0.0.7", 444, false},
        // ranges crossing octet boundaries compare as numbers, not texts
        {"10.0.0.250", "10.0.1.5", 1, 65535, "10.0.0.9", 5, false},
        {"10.0.0.250", "10.0.1.5", 1, 65535, "10.0.1.0", 5, true},
        {"9.255.255.255", "10.0.0.0", 1, 65535, "10.0.0.0", 5, true},
        {"0.0.0.0", "255.255.255.255", 1, 65535, "255.255.255.255", 65535, true},
        // a single address
        {"127.0.0.1", "127.0.0.1", 5000, 5000, "127.0.0.1", 5000, true},
        {"127.0.0.1", "127.0.0.1", 5000, 5000, "127.0.0.2", 5000, false},
        // IPv6, compressed and full forms, case, edges
        {"::1", "::1", 7000, 7010, "::1", 7010, true},
        {"::1", "::1", 7000, 7010, "0:0:0:0:0:0:0:1", 7000, true},
        {"fe80::1", "fe80::ff", 1, 65535, "FE80::00FF", 9, true},
        {"fe80::1", "fe80::ff", 1, 65535, "fe80::100", 9, false},
        {"fe80::1", "fe80::ff", 1, 65535, "fe80::", 9, false},
        {"2001:db8::", "2001:db8:0:0:ffff:ffff:ffff:ffff", 1, 65535, "2001:db8::ffff:0:1", 9, true},
        // IPv4-mapped IPv6 is the IPv4 address, on either side
        {"10.0.0.1", "10.0.0.255", 1, 65535, "::ffff:10.0.0.9", 9, true},
        {"10.0.0.1", "10.0.0.255", 1, 65535, "::FFFF:a00:9", 9, true},
        {"::ffff:10.0.0.1", "::ffff:10.0.0.255", 1, 65535, "10.0.0.9", 9, true},
        {"10.0.0.1", "10.0.0.255", 1, 65535, "::10.0.0.9", 9, false},  // IPv4-compatible is not mapped
        // families never mix
        {"0.0.0.0", "255.255.255.255", 1, 65535, "::1", 9, false},
        {"::", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", 1, 65535, "10.0.0.1", 9, false},
        {"10.0.0.1", "::1", 1, 65535, "10.0.0.1", 9, false},
        // reversed and malformed ranges match nothing
        {"10.0.0.9", "10.0.0.1", 1, 65535, "10.0.0.5", 9, false},
        {"10.0.0.1", "10.0.0.9", 90, 80, "10.0.0.5", 85, false},
        {"10.0.0.1", "", 1, 65535, "10.0.0.1", 9, false},
        {"10.0.0.x", "10.0.0.9", 1, 65535, "10.0.0.5", 9, false},
        // ports: 0, negative, beyond 65535 never match, even a range that claims them
        {"10.0.0.1", "10.0.0.9", 0, 70000, "10.0.0.5", 0, false},
        {"10.0.0.1", "10.0.0.9", -5, 70000, "10.0.0.5", -1, false},
        {"10.0.0.1", "10.0.0.9", 0, 70000, "10.0.0.5", 65536, false},
        {"10.0.0.1", "10.0.0.9", 0, 70000, "10.0.0.5", 65535, true},
        {"10.0.0.1", "10.0.0.9", 0, 70000, "10.0.0.5", 1, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(in(range(c.from, c.to, c.pf, c.pt), c.addr, c.port), c.expected)
            << c.from << "-" << c.to << ":" << c.pf << "-" << c.pt << " vs " << c.addr << ":" << c.port;
    }
}

TEST(OstrelIpRange, MalformedAddressTextsNeverMatch) {
    // Together these two ranges cover every address of both families at port 80, so a text refused
    // by both was not read as an address.
    const HIPPortFromTo_Local all_v4 = range("0.0.0.0", "255.255.255.255", 1, 65535);
    const HIPPortFromTo_Local all_v6 = range("::", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", 1, 65535);
    const char* garbage[] = {
        "",
        " 10.0.0.1",
        "10.0.0.1 ",
        "10.0.0",
        "10.0.0.1.2",
        "10.0.0.256",
        "010.0.0.1",
        "10.0.0.-1",
        "10..0.1",
        "1e1.0.0.1",
        "[::1]",
        "::1%1",
        "fe80::1%eth0",
        ":::",
        "1:::2",
        "1::2::3",
        ":1",
        "1:",
        "1:2:3:4:5:6:7",
        "1:2:3:4:5:6:7:8:9",
        "1:2:3:4::5:6:7:8",
        "12345::",
        "g::1",
        "1.2.3.4::",
        "::1.2.3",
        "1:2:3:4:5:6:7:1.2.3.4",
        "localhost",
        "0x0a000001",
        "167772161",
    };
    for (const char* g : garbage) {
        EXPECT_FALSE(in(all_v4, g, 80)) << "'" << g << "'";
        EXPECT_FALSE(in(all_v6, g, 80)) << "'" << g << "'";
    }
    // and the forms next to them that are valid
    const char* valid_v6[] = {
        "::", "::1", "1::", "1:2:3:4:5:6:7:8", "1:2:3:4:5:6::8", "::1.2.3.4", "1:2:3:4:5:6:1.2.3.4", "1::2:3:4:5:6:7"};
    for (const char* v : valid_v6) EXPECT_TRUE(in(all_v6, v, 80)) << v;
    EXPECT_TRUE(in(all_v4, "0.0.0.0", 80));
}

TEST(OstrelIpRange, AnyOfSeveralRangesAndNoneOfNone) {
    HList<HIPPortFromTo_Local> ranges;
    EXPECT_FALSE(is_ip_port_in_vt(ranges, HString(L"10.0.0.1"), 80));
    ranges.push_back(range("10.0.0.1", "10.0.0.1", 80, 80));
    // An unreadable range is passed over; the search goes on to the ::1 range behind it.
    ranges.push_back(range("bogus", "bogus", 1, 65535));
    ranges.push_back(range("::1", "::1", 443, 443));
    EXPECT_TRUE(is_ip_port_in_vt(ranges, HString(L"::1"), 443));
    EXPECT_TRUE(is_ip_port_in_vt(ranges, HString(L"10.0.0.1"), 80));
    // Address and port must fit the same range: here the address fits only the first, whose port
    // is 80.
    EXPECT_FALSE(is_ip_port_in_vt(ranges, HString(L"10.0.0.1"), 443));
}

}  // namespace
