// The range index that a group carries: it answers as the texts do however the ranges overlap,
// it goes with the group's copies and assignments, and a list that changed is matched on its
// texts again.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "agent/ostrel/policy_store.h"
#include "agent/ostrel/public/range_index.h"
#include "ostrel/ostrel.h"
#include "fakehost.h"

namespace {

HIPPortFromTo_Local range(const std::string& from, const std::string& to, int port_from, int port_to) {
    return fakehost::make_range(from.c_str(), to.c_str(), port_from, port_to);
}

HIPGroup_Local indexed_group(const HList<HIPPortFromTo_Local>& ranges) {
    HIPGroup_Local g;
    g.ip_ranges = ranges;
    ostrel::attach_index(g, ostrel::RangeIndex::build(g.ip_ranges));
    return g;
}

// A small deterministic generator: the same ranges on every run.
struct Lcg {
    std::uint32_t s;
    std::uint32_t next(std::uint32_t bound) {
        s = s * 1664525u + 1013904223u;
        return (s >> 8) % bound;
    }
};

std::string v4(std::uint32_t a) {
    return std::to_string(a >> 24) + "." + std::to_string(a >> 16 & 255) + "." + std::to_string(a >> 8 & 255) + "." +
           std::to_string(a & 255);
}

struct Shape {
    const char* name;
    std::uint32_t address_span;  // ranges are up to this wide
    int port_span;               // and their ports up to this wide
    int count;
};

// Overlapping ranges of every width, probed at their ends, just past them and at random: the
// index finds a range exactly when the texts hold one (and the one it names holds the probe).
TEST(OstrelRangeIndex, AnswersAsTheTextsForOverlappingRanges) {
    const Shape shapes[] = {
        {"few, narrow", 16, 4, 5},
        {"many, wide addresses, narrow ports", 1u << 30, 3, 400},
        {"many, narrow addresses, wide ports", 64, 30000, 400},
        {"many, both wide", 1u << 28, 20000, 400},
        {"many, single ports", 1u << 20, 1, 400},
    };
    for (const Shape& shape : shapes) {
        SCOPED_TRACE(shape.name);
        Lcg rng{12345};
        HList<HIPPortFromTo_Local> ranges;
        for (int i = 0; i < shape.count; ++i) {
            const std::uint32_t from = 0x0a000000u + rng.next(1u << 24) * 16;
            const std::uint32_t width = rng.next(shape.address_span);
            const int port = 1 + static_cast<int>(rng.next(60000));
            const int ports = static_cast<int>(rng.next(static_cast<std::uint32_t>(shape.port_span)));
            ranges.push_back(range(v4(from), v4(from + width), port, std::min(65535, port + ports)));
        }
        ranges.push_back(range("::1", "::ff", 7000, 7010));  // the other family beside them
        const HIPGroup_Local group = indexed_group(ranges);
        ASSERT_NE(ostrel::index_of(group.ip_ranges), nullptr);
        std::vector<std::pair<std::string, int>> probes;
        for (const HIPPortFromTo_Local& r : ranges) {
            for (const HString* a : {&r.ip_from, &r.ip_to}) {
                for (int port : {r.port_from - 1, r.port_from, r.port_to, r.port_to + 1})
                    probes.emplace_back(a->to_utf8(), port);
            }
        }
        for (int i = 0; i < 2000; ++i)
            probes.emplace_back(v4(0x0a000000u + rng.next(1u << 28)), 1 + static_cast<int>(rng.next(65535)));
        probes.emplace_back("::80", 7005);
        probes.emplace_back("::100", 7005);
        int hits = 0;
        for (const auto& [text, port] : probes) {
            const HString addr = HString::from_utf8(text);
            const long by_index = ostrel::find_range(group.ip_ranges, addr, port);
            const long by_texts = ostrel::find_range(ranges, addr, port);  // a bare list: parsed texts
            ASSERT_EQ(by_index >= 0, by_texts >= 0) << text << ":" << port;
            if (by_index >= 0) {
                ++hits;
                ostrel::IpAddress probe;
                ASSERT_TRUE(ostrel::parse_ip(addr.to_u16(), probe));
                EXPECT_TRUE(ostrel::range_holds(ranges[static_cast<std::size_t>(by_index)], probe, port));
            }
        }
        EXPECT_GT(hits, 0);
    }
}

// What a group's list goes through after it was indexed, and whether its index may still be
// used. A list that grew, or one assigned anew (even with the same size, into the same storage),
// is matched on its texts; an assigned group takes the other group's index, never keeps its own.
TEST(OstrelRangeIndex, AnIndexIsUsedOnlyForTheListItWasMadeFor) {
    HList<HIPPortFromTo_Local> a_ranges;
    HList<HIPPortFromTo_Local> b_ranges;
    for (int i = 0; i < 10; ++i) {
        a_ranges.push_back(range("10.0.0." + std::to_string(i), "10.0.0." + std::to_string(i), 80, 80));
        b_ranges.push_back(range("10.1.0." + std::to_string(i), "10.1.0." + std::to_string(i), 443, 443));
    }
    const HString in_a(L"10.0.0.3");
    const HString in_b(L"10.1.0.3");

    {  // grew: the new range is found, the index is not used
        HIPGroup_Local g = indexed_group(a_ranges);
        g.ip_ranges.push_back(range("11.0.0.1", "11.0.0.1", 443, 443));
        EXPECT_EQ(ostrel::index_of(g.ip_ranges), nullptr);
        EXPECT_EQ(ostrel::find_range(g.ip_ranges, HString(L"11.0.0.1"), 443), 10);
        EXPECT_EQ(ostrel::find_range(g.ip_ranges, in_a, 80), 3);
    }
    {  // reallocated at the same size, then a range changed in place: matched on its texts
        HIPGroup_Local g = indexed_group(a_ranges);
        const void* storage = g.ip_ranges.vec().data();
        g.ip_ranges.reserve(100);
        ASSERT_NE(g.ip_ranges.vec().data(), storage);
        g.ip_ranges[3] = range("12.0.0.3", "12.0.0.3", 80, 80);
        EXPECT_EQ(ostrel::index_of(g.ip_ranges), nullptr);
        EXPECT_EQ(ostrel::find_range(g.ip_ranges, HString(L"12.0.0.3"), 80), 3);
        EXPECT_EQ(ostrel::find_range(g.ip_ranges, in_a, 80), -1);
    }
    {  // a range changed in place while indexed: what it held before is held no more
        HIPGroup_Local g = indexed_group(a_ranges);
        g.ip_ranges[3] = range("12.0.0.3", "12.0.0.3", 80, 80);
        EXPECT_EQ(ostrel::find_range(g.ip_ranges, in_a, 80), -1);
    }
    {  // the list assigned anew, same size, storage reused
        HIPGroup_Local g = indexed_group(a_ranges);
        const void* storage = g.ip_ranges.vec().data();
        g.ip_ranges = b_ranges;
        EXPECT_EQ(g.ip_ranges.vec().data(), storage);
        EXPECT_EQ(ostrel::index_of(g.ip_ranges), nullptr);
        EXPECT_EQ(ostrel::find_range(g.ip_ranges, in_b, 443), 3);
        EXPECT_EQ(ostrel::find_range(g.ip_ranges, in_a, 80), -1);
    }
    {  // an assigned group takes the other's index
        HIPGroup_Local g = indexed_group(a_ranges);
        const HIPGroup_Local other = indexed_group(b_ranges);
        g = other;
        EXPECT_EQ(ostrel::index_of(g.ip_ranges), ostrel::index_of(other.ip_ranges));
        EXPECT_NE(ostrel::index_of(g.ip_ranges), nullptr);
        EXPECT_EQ(ostrel::find_range(g.ip_ranges, in_b, 443), 3);
        EXPECT_EQ(ostrel::find_range(g.ip_ranges, in_a, 80), -1);
        // and a group assigned from one without an index has none
        g = HIPGroup_Local();
        EXPECT_EQ(ostrel::index_of(g.ip_ranges), nullptr);
    }
    {  // copies share the index and outlive the original; a bare copy of the list has none
        std::vector<HIPGroup_Local> copies;
        {
            const HIPGroup_Local g = indexed_group(a_ranges);
            for (int i = 0; i < 20; ++i) copies.push_back(g);  // storage moves as the vector grows
        }
        for (const HIPGroup_Local& c : copies) {
            EXPECT_NE(ostrel::index_of(c.ip_ranges), nullptr);
            EXPECT_EQ(ostrel::index_of(c.ip_ranges), ostrel::index_of(copies[0].ip_ranges));
            EXPECT_EQ(ostrel::find_range(c.ip_ranges, in_a, 80), 3);
        }
        const HList<HIPPortFromTo_Local> bare = copies[0].ip_ranges;
        EXPECT_EQ(ostrel::index_of(bare), nullptr);
        EXPECT_EQ(bare.owner_word(), 0u);
    }
}

// Ranges at the edges of what the index holds: ends of two families hold nothing, on the texts
// as through the index; in tree mode (eight spans or more) a port at or above the highest bound,
// or below the lowest, finds nothing.
TEST(OstrelRangeIndex, RangesAtTheEdgesOfTheIndex) {
    HList<HIPPortFromTo_Local> single_ports;  // ports 1 to 8: nine bounds, eight intervals
    for (int i = 1; i <= 8; ++i) single_ports.push_back(range("10.0.0.1", "10.0.0.9", i, i));
    HList<HIPPortFromTo_Local> high_ports;  // ports 11 to 18: none below 11
    for (int i = 11; i <= 18; ++i) high_ports.push_back(range("10.0.0.1", "10.0.0.9", i, i));
    HList<HIPPortFromTo_Local> mixed;
    mixed.push_back(range("10.0.0.1", "::ffff", 80, 80));
    mixed.push_back(range("::1", "10.0.0.9", 80, 80));
    struct Case {
        const char* what;
        const HList<HIPPortFromTo_Local>* ranges;
        const wchar_t* addr;
        int port;
        long want;
    };
    const Case cases[] = {
        {"a port within", &single_ports, L"10.0.0.5", 8, 7},
        {"the highest bound", &single_ports, L"10.0.0.5", 9, -1},
        {"above the highest bound", &single_ports, L"10.0.0.5", 65535, -1},
        {"below the lowest bound", &single_ports, L"10.0.0.5", 0, -1},
        {"a port below the lowest bound", &high_ports, L"10.0.0.5", 10, -1},
        {"the lowest bound", &high_ports, L"10.0.0.5", 11, 0},
        {"an IPv4 start, an IPv6 end", &mixed, L"10.0.0.5", 80, -1},
        {"an IPv6 start, an IPv4 end", &mixed, L"::5", 80, -1},
        {"an IPv4 start, an IPv6 end, its start", &mixed, L"10.0.0.1", 80, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const HIPGroup_Local group = indexed_group(*c.ranges);
        EXPECT_EQ(ostrel::find_range(*c.ranges, HString(c.addr), c.port), c.want) << "on the texts";
        EXPECT_EQ(ostrel::find_range(group.ip_ranges, HString(c.addr), c.port), c.want) << "through the index";
    }
}

// Every group of a fetched policy carries its index, the smallest too: no range is parsed for a
// connection.
TEST(OstrelRangeIndex, EveryFetchedGroupIsIndexed) {
    ostrel::PolicyStore store(4u << 20);
    ostrel::FileRead read;
    read.state = ostrel::FileState::read;
    read.bytes = "[Policy:A]\ngroup.one=10.0.0.1:80\ngroup.two=10.0.0.2:80; ::1:7000\n[Policy:B]\ngroup.three=10.0.0.3:80\n";
    for (int fetch = 0; fetch < 2; ++fetch) {
        HPolicyList list;
        store.fetch(HString(L"p.ini"), read, nullptr, list);
        ASSERT_EQ(list.size(), 2u);
        for (const DBDataControlPolicy5_Local& p : list) {
            for (const HIPGroup_Local& g : p.ip_groups) {
                EXPECT_NE(ostrel::index_of(g.ip_ranges), nullptr) << g.name.to_utf8();
            }
        }
        EXPECT_TRUE(is_ip_port_in_vt(list[0].ip_groups[1].ip_ranges, HString(L"::1"), 7000));
        EXPECT_FALSE(is_ip_port_in_vt(list[0].ip_groups[1].ip_ranges, HString(L"10.0.0.1"), 80));
    }
}

}  // namespace
