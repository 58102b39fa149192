// The policy store: what a fetch hands out after reads, misses, locked and oversized files, and
// that an unchanged file is not parsed again while an edit of the same size is noticed.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/ostrel/policy_store.h"
#include "agent/ostrel/public/range_index.h"
#include "fakehost.h"
#include "ostrel/ostrel.h"

namespace {

using ostrel::FileRead;
using ostrel::FileState;

FileRead file(FileState state, std::string bytes = {}) {
    FileRead r;
    r.state = state;
    r.bytes = std::move(bytes);
    if (state == FileState::unreadable) r.error = 32;
    if (state == FileState::too_large) r.size = 6u << 20;
    return r;
}

struct Fetched {
    ostrel::FetchResult result;
    std::vector<std::string> names;
    std::string lines;
};

Fetched fetch(ostrel::PolicyStore& store, const FileRead& read) {
    HPolicyList list;
    Fetched f;
    f.result = store.fetch(HString(L"C:\\p\\policy.ini"), read, nullptr, list);
    for (const DBDataControlPolicy5_Local& p : list) f.names.push_back(p.name.to_utf8());
    for (const HString& l : f.result.lines) f.lines += l.to_utf8() + "\n";
    return f;
}

const std::string kA = "[Policy:A]\ngroup.g=10.0.0.1:80\n";
const std::string kB = "[Policy:B]\ngroup.g=10.0.0.1:80\n";  // the same size as kA

TEST(OstrelPolicyStore, AnUnreadableOrRefusedFileKeepsTheLastPolicyAndSaysSoEveryFetch) {
    ostrel::PolicyStore store(4u << 20);
    EXPECT_EQ(fetch(store, file(FileState::read, kA)).names, std::vector<std::string>{"A"});
    for (FileState bad : {FileState::unreadable, FileState::too_large}) {
        for (int i = 0; i < 2; ++i) {  // not only the first time
            const Fetched f = fetch(store, file(bad));
            EXPECT_EQ(f.result.rc, 1);
            EXPECT_EQ(f.names, std::vector<std::string>{"A"});
            EXPECT_EQ(f.result.policies, 1);
            EXPECT_NE(f.lines.find("the last policy read (1 policies, from C:\\p\\policy.ini) stays in force"),
                      std::string::npos)
                << f.lines;
            EXPECT_NE(f.lines.find(bad == FileState::unreadable ? "cannot be read, error 32"
                                                                : "is larger than 4194304 bytes (6291456 bytes): refused"),
                      std::string::npos)
                << f.lines;
        }
    }
    // Readable again: said once, nothing parsed again.
    const Fetched back = fetch(store, file(FileState::read, kA));
    EXPECT_EQ(back.names, std::vector<std::string>{"A"});
    EXPECT_NE(back.lines.find("read again, unchanged: 1 policies in force"), std::string::npos) << back.lines;
    EXPECT_EQ(store.parses(), 1u);

    // A missing file is no policy, and what follows it has nothing old to keep.
    const Fetched gone = fetch(store, file(FileState::missing));
    EXPECT_TRUE(gone.names.empty());
    EXPECT_EQ(gone.result.rc, 0);
    EXPECT_NE(gone.lines.find("no policy file C:\\p\\policy.ini: no policy"), std::string::npos);
    const Fetched locked = fetch(store, file(FileState::unreadable));
    EXPECT_TRUE(locked.names.empty());
    EXPECT_LT(locked.result.rc, 0);
    EXPECT_NE(locked.lines.find("cannot be read, error 32: no policy"), std::string::npos) << locked.lines;
    EXPECT_TRUE(fetch(store, file(FileState::unreadable)).lines.empty());  // without a policy: once
}

TEST(OstrelPolicyStore, ParsesAgainOnlyWhenTheContentChanged) {
    ostrel::PolicyStore store(4u << 20);
    const Fetched first = fetch(store, file(FileState::read, kA + "bad line\n"));
    EXPECT_NE(first.lines.find("line 3: expected key=value"), std::string::npos) << first.lines;
    for (int i = 0; i < 3; ++i) {
        const Fetched again = fetch(store, file(FileState::read, kA + "bad line\n"));
        EXPECT_EQ(again.names, std::vector<std::string>{"A"});
        EXPECT_TRUE(again.lines.empty()) << again.lines;  // the same problems are not logged again
    }
    EXPECT_EQ(store.parses(), 1u);
    // An edit that keeps the size is still an edit.
    EXPECT_EQ(fetch(store, file(FileState::read, kB + "bad line\n")).names, std::vector<std::string>{"B"});
    EXPECT_EQ(store.parses(), 2u);
}

// The generation is the one "the policy file changed" of the agent: a content that differs,
// or the file's removal, and nothing else (the same bytes again, a file unreadable for a while).
TEST(OstrelPolicyStore, TheGenerationCountsEveryChangeOfThePolicyInForceAndNothingElse) {
    ostrel::PolicyStore store(4u << 20);
    EXPECT_EQ(store.generation(), 0u);
    struct Step {
        const char* what;
        FileRead read;
        std::uint64_t generation;
    };
    const Step steps[] = {
        {"missing before any policy", file(FileState::missing), 0},
        {"first content", file(FileState::read, kA), 1},
        {"the same bytes again", file(FileState::read, kA), 1},
        {"an edit of the same size", file(FileState::read, kB), 2},
        {"held open by another program", file(FileState::unreadable), 2},
        {"too large", file(FileState::too_large), 2},
        {"readable again, unchanged", file(FileState::read, kB), 2},
        {"removed", file(FileState::missing), 3},
        {"still missing", file(FileState::missing), 3},
        {"unreadable without a policy", file(FileState::unreadable), 3},
        {"back with the content it had", file(FileState::read, kB), 4},
    };
    for (const Step& s : steps) {
        fetch(store, s.read);
        EXPECT_EQ(store.generation(), s.generation) << s.what;
    }
}

TEST(OstrelPolicyStore, HandedOutGroupsMatchThroughTheirIndexLikeTheTexts) {
    ostrel::PolicyStore store(4u << 20);
    const std::string text =
        "[Policy:A]\n"
        "group.g=10.0.0.0-10.255.255.255:443; 10.0.0.5:80; 10.0.0.1-10.0.0.9:1000-2000; 0.0.0.0-255.255.255.255:7\n"
        "group.g=::1:7000-7010; [fe80::1]-[fe80::ff]:1-65535; ::ffff:192.168.0.1-192.168.0.9:22; 10.9.9.9:9\n"
        "group.g=10.0.0.200-10.0.0.100:80\n";  // reversed: left out with a problem
    HPolicyList list;
    store.fetch(HString(L"p.ini"), file(FileState::read, text), nullptr, list);
    ASSERT_EQ(list.size(), 1u);
    const HList<HIPPortFromTo_Local>& indexed = list[0].ip_groups[0].ip_ranges;
    ASSERT_NE(ostrel::index_of(indexed), nullptr);
    const HList<HIPPortFromTo_Local> plain = indexed;  // a bare copy of the list has no index
    ASSERT_EQ(ostrel::index_of(plain), nullptr);
    // A copy of the group shares it; a group that is gone leaves nothing behind.
    {
        const HIPGroup_Local copy = list[0].ip_groups[0];
        EXPECT_EQ(ostrel::index_of(copy.ip_ranges), ostrel::index_of(indexed));
    }
    struct Probe {
        const char* addr;
        int port;
        long expected;  // position of the range found, -1 none
    };
    const Probe probes[] = {
        {"10.0.0.5", 80, 1},        {"10.0.0.5", 443, 0},      {"10.200.0.1", 443, 0}, {"10.0.0.9", 2000, 2},
        {"10.0.0.10", 2000, -1},    {"11.0.0.1", 443, -1},     {"9.9.9.9", 7, 3},      {"::1", 7005, 4},
        {"::1", 7011, -1},          {"FE80::80", 9, 5},        {"fe80::100", 9, -1},   {"192.168.0.5", 22, 6},
        {"::ffff:10.0.0.5", 80, 1}, {"::ffff:c0a8:9", 22, 6},  {"10.0.0.150", 80, -1}, {"10.0.0.5", 0, -1},
        {"10.0.0.5", 70000, -1},    {"not an address", 7, -1}, {"::", 7, -1},          {"10.9.9.9", 9, 7},
    };
    for (const Probe& p : probes) {
        const HString addr = HString::from_utf8(p.addr);
        EXPECT_EQ(ostrel::find_range(indexed, addr, p.port), p.expected) << p.addr << ":" << p.port;
        EXPECT_EQ(ostrel::find_range(plain, addr, p.port), p.expected) << p.addr << ":" << p.port;
        EXPECT_EQ(is_ip_port_in_vt(indexed, addr, p.port), p.expected >= 0) << p.addr << ":" << p.port;
    }
    // A list whose size changed is matched on its texts again.
    HIPGroup_Local edited = list[0].ip_groups[0];
    edited.ip_ranges.push_back(indexed[0]);
    edited.ip_ranges[8].ip_from = HString(L"11.0.0.1");
    edited.ip_ranges[8].ip_to = HString(L"11.0.0.1");
    EXPECT_EQ(ostrel::index_of(edited.ip_ranges), nullptr);
    EXPECT_EQ(ostrel::find_range(edited.ip_ranges, HString(L"11.0.0.1"), 443), 8);
}

// A group's index answers only for the ranges it was built from. A group assigned from another
// matches the other's ranges; a list that grew where it stands (room to spare, so its storage
// stays) matches what was added.
TEST(OstrelPolicyStore, AnAssignedOrGrownGroupMatchesItsOwnRanges) {
    ostrel::PolicyStore store(4u << 20);
    // Eight ranges each: enough for the store to index them.
    std::string text = "[Policy:A]\ngroup.x=";
    for (int i = 1; i <= 8; ++i) text += "10.0.0." + std::to_string(i) + ":80; ";
    text += "\ngroup.y=";
    for (int i = 1; i <= 8; ++i) text += "172.16.0." + std::to_string(i) + ":80; ";
    text += "\n";
    HPolicyList list;
    store.fetch(HString(L"p.ini"), file(FileState::read, text), nullptr, list);
    ASSERT_EQ(list.size(), 1u);
    ASSERT_EQ(list[0].ip_groups.size(), 2u);
    const HIPGroup_Local& x = list[0].ip_groups[0];
    const HIPGroup_Local& y = list[0].ip_groups[1];
    ASSERT_NE(ostrel::index_of(x.ip_ranges), nullptr);
    ASSERT_NE(ostrel::index_of(y.ip_ranges), nullptr);

    HIPGroup_Local assigned = x;  // shares x's index, and has y's size
    assigned = y;
    EXPECT_EQ(ostrel::find_range(assigned.ip_ranges, HString(L"172.16.0.2"), 80), 1);
    EXPECT_EQ(ostrel::find_range(assigned.ip_ranges, HString(L"10.0.0.2"), 80), -1);

    HIPGroup_Local grown;
    grown.ip_ranges.reserve(16);
    grown = x;  // copied into the room it had: the storage stays
    grown.ip_ranges.push_back(fakehost::make_range("192.168.1.1", "192.168.1.1", 80, 80));
    EXPECT_EQ(ostrel::find_range(grown.ip_ranges, HString(L"192.168.1.1"), 80), 8);
    EXPECT_EQ(ostrel::find_range(grown.ip_ranges, HString(L"10.0.0.3"), 80), 2);
}

}  // namespace
