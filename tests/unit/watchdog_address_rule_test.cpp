// The protected-address rule for processes that the policy does not control.
#include <algorithm>
#include <functional>

#include "watchdog_support.h"

namespace watchdog_test {
namespace {

using AddressRule = WatchdogTest;

const char* const kApp = "C:\\Apps\\app.exe";
const char* const kIe = "C:\\Program Files\\Internet Explorer\\iexplore.exe";

// What comes before the first reaction to a process: the confirmation snapshot (made and read
// for the first time in the thread's life here) to see that the connection is still open, and the
// id's image path read again.
std::vector<std::string> rechecks(std::uint32_t pid) {
    return {"NetStat::init", "NetStat::snap", "GetFullPathNameByPID(" + std::to_string(pid) + ")"};
}

// One full reaction.
std::vector<std::string> acting(const std::string& path, std::uint32_t pid, const std::string& addr, int port, int status) {
    const std::string id = std::to_string(pid);
    return {
        "log(find NOT gold exe " + path + ", pid " + id + " access gold ip " + addr + ", " + std::to_string(port) + ")",
        "KillProcessByPID(" + id + ")",
        "log(KillProcessByPID " + path + ", pid " + id + " ret " + std::to_string(status) + ")",
        "lan_get(G_PROT_EXE_ACCESS_IP, pro, " + path + ")",
        "pop_msg(G_PROT_EXE_ACCESS_IP(pro=" + path + "))",
    };
}

std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

std::vector<std::string> reaction(const std::string& path, std::uint32_t pid, const std::string& addr, int port,
                                  int status) {
    return concat(rechecks(pid), acting(path, pid, addr, port, status));
}

TEST_F(AddressRule, OnlyTheProcessesOwnConnectionsToAnAddressAndPortCount) {
    protect_default_range();
    add_process(30, kApp);
    host().connections.push_back(fakehost::make_entry(31, "10.1.0.5", 443));  // another process's
    host().connections.push_back(fakehost::make_entry(30, "", 443));          // no remote address
    host().connections.push_back(fakehost::make_entry(30, "10.1.0.5", 0));    // port 0
    host().connections.push_back(fakehost::make_entry(30, "10.1.0.5", -5));   // negative port
    host().connections.push_back(fakehost::make_entry(30, "10.2.0.5", 443));  // outside the ranges
    run_until_sleep(1);
    EXPECT_EQ(walk_after("check_process_in_mark(" + std::string(kApp) + ")"), std::vector<std::string>{});
    EXPECT_TRUE(host().messages.empty());
}

TEST_F(AddressRule, TwoProtectedConnectionsGetTwoFullReactions) {
    protect_default_range();
    add_process(30, kApp);
    host().connections.push_back(fakehost::make_entry(30, "10.1.0.5", 443));
    host().connections.push_back(fakehost::make_entry(30, "10.1.7.7", 8080));
    run_until_sleep(1);
    // The first termination removes the process, so the second attempt reports that it failed.
    EXPECT_EQ(walk_after("check_process_in_mark(" + std::string(kApp) + ")"),
              concat(reaction(kApp, 30, "10.1.0.5", 443, 0),
                     acting(kApp, 30, "10.1.7.7", 8080, HProcess::KILL_OPEN_FAILED)));
}

// Both shapes of a process that matches twice, each with a process that ends at its first
// termination and with one that survives it: one confirmation, then two full reactions in the
// same order, each termination result logged as it comes.
TEST_F(AddressRule, EveryMatchingCombinationReactsInFullAfterOneConfirmation) {
    using fakehost::make_entry;
    using fakehost::make_policy;
    using fakehost::make_range;
    const auto wide = make_range("10.1.0.0", "10.1.255.255", 1, 65535);
    const auto narrow = make_range("10.1.0.0", "10.1.0.255", 443, 443);
    struct Case {
        const char* name;
        HPolicyList policies;
        std::vector<HNetStatEntry> connections;
        std::pair<std::string, int> first, second;  // address and port of each reaction
    };
    const std::vector<Case> cases = {
        {"two protected connections",
         {make_policy({{wide}})},
         {make_entry(30, "10.1.0.5", 443), make_entry(30, "10.1.7.7", 8080)},
         {"10.1.0.5", 443},
         {"10.1.7.7", 8080}},
        {"one connection in two groups of one record",
         {make_policy({{wide}, {narrow}})},
         {make_entry(30, "10.1.0.5", 443)},
         {"10.1.0.5", 443},
         {"10.1.0.5", 443}},
        {"one connection in groups of two records",
         {make_policy({{narrow}}), make_policy({{wide}})},
         {make_entry(30, "10.1.0.5", 443)},
         {"10.1.0.5", 443},
         {"10.1.0.5", 443}},
    };
    for (const Case& c : cases) {
        for (const bool survives : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (survives ? ", survives" : ", ends at its first termination"));
            host().reset();
            host().policies = c.policies;
            add_process(30, kApp).dies_when_killed = !survives;
            for (const HNetStatEntry& e : c.connections) host().connections.push_back(e);
            run_until_sleep(1);
            EXPECT_EQ(walk_after("check_process_in_mark(" + std::string(kApp) + ")"),
                      concat(reaction(kApp, 30, c.first.first, c.first.second, 0),
                             acting(kApp, 30, c.second.first, c.second.second, survives ? 0 : HProcess::KILL_OPEN_FAILED)));
        }
    }
}

// The snapshot is taken once per cycle, and each second chance earlier in the walk delays the
// rest by 2 s: by the time a connection is acted on, its owner may have ended and its id gone to
// another program. Only a connection that a fresh snapshot still shows, of an id that still
// runs the screened image, is acted on.
TEST_F(AddressRule, NoTerminationOnceTheIdNoLongerHoldsTheConnection) {
    const std::string app(kApp);
    const std::string innocent = "C:\\Apps\\innocent.exe";
    const std::string ie(kIe);
    struct Case {
        const char* name;
        std::function<void(AddressRule&)> script;
        std::vector<std::string> kills;
        std::vector<std::string> messages;
        std::string log_line;  // must be in the log ("" for none to look for)
    };
    // Pid 20 is controlled and lacks the core module: its second chance comes before pid 30's
    // screening, and `takeover` runs during it.
    auto behind_a_second_chance = [](AddressRule& t, std::function<void(AddressRule&)> takeover) {
        t.add_process(20, "C:\\Apps\\ctl.exe").dies_when_killed = false;
        t.control({"C:\\Apps\\ctl.exe"});
        t.host().on_sleep = [&t, takeover](unsigned long ms, int) {
            if (ms == 2000) takeover(t);
        };
    };
    const std::vector<Case> cases = {
        {"the owner ends during an earlier second chance and its id goes to another program",
         [&](AddressRule& t) {
             t.add_process(30, kApp);
             t.host().connections.push_back(fakehost::make_entry(30, "10.1.0.5", 443));
             behind_a_second_chance(t, [innocent](AddressRule& u) {
                 u.host().processes[30].path = h(innocent);
                 u.host().connections.clear();  // the old owner's sockets closed with it
             });
         },
         {"KillProcessByPID(20)"},
         {"G_PROT_FIND_NO_DLL(pro=C:\\Apps\\ctl.exe)"},
         "gold ip 10.1.0.5, 443 no longer connected from pid 30: " + innocent + " not terminated"},
        {"the new program on that id holds a protected connection itself",
         [&](AddressRule& t) {
             t.add_process(30, kApp);
             t.host().connections.push_back(fakehost::make_entry(30, "10.1.0.5", 443));
             behind_a_second_chance(t, [innocent](AddressRule& u) { u.host().processes[30].path = h(innocent); });
         },
         {"KillProcessByPID(20)", "KillProcessByPID(30)"},
         {"G_PROT_FIND_NO_DLL(pro=C:\\Apps\\ctl.exe)", "G_PROT_EXE_ACCESS_IP(pro=" + innocent + ")"},
         ""},
        {"the id changes hands after its screening",
         [&](AddressRule& t) {
             t.add_process(30, kApp);
             t.host().connections.push_back(fakehost::make_entry(30, "10.1.0.5", 443));
             t.host().classify = [&t, innocent](const HString&, const HFileVersion2*) {
                 t.host().processes[30].path = h(innocent);
                 return std::make_pair(false, false);
             };
         },
         {},
         {},
         "pid 30 no longer runs " + app + " (now " + innocent + "): not terminated"},
        {"the process is gone after its first termination: its second connection is reacted to all the same",
         [&](AddressRule& t) {
             t.add_process(30, kApp);
             t.host().connections.push_back(fakehost::make_entry(30, "10.1.0.5", 443));
             t.host().connections.push_back(fakehost::make_entry(30, "10.1.7.7", 8080));
         },
         {"KillProcessByPID(30)", "KillProcessByPID(30)"},
         {"G_PROT_EXE_ACCESS_IP(pro=" + app + ")", "G_PROT_EXE_ACCESS_IP(pro=" + app + ")"},
         "KillProcessByPID " + app + ", pid 30 ret " + std::to_string(HProcess::KILL_OPEN_FAILED)},
        {"the Internet Explorer parent's id goes to another program during an earlier second chance",
         [&](AddressRule& t) {
             t.add_process(40, kIe);
             t.add_process(41, kIe).parent = 40;
             t.host().connections.push_back(fakehost::make_entry(41, "10.1.0.5", 443));
             behind_a_second_chance(t, [innocent](AddressRule& u) { u.host().processes[40].path = h(innocent); });
         },
         {"KillProcessByPID(20)", "KillProcessByPID(41)"},
         {"G_PROT_FIND_NO_DLL(pro=C:\\Apps\\ctl.exe)", "G_PROT_EXE_ACCESS_IP(pro=" + ie + ")"},
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        host().reset();
        protect_default_range();
        c.script(*this);
        run_until_sleep(host().on_sleep ? 2 : 1);  // a second chance comes before the cycle pause
        EXPECT_EQ(host().calls("KillProcessByPID"), c.kills);
        EXPECT_EQ(host().messages, c.messages);
        if (!c.log_line.empty()) {
            const std::vector<std::string> lines = host().log_messages();
            EXPECT_NE(std::find(lines.begin(), lines.end(), c.log_line), lines.end()) << c.log_line;
        }
    }
}

// What the confirmation snapshot must show before the first reaction: the id itself connected to
// the same remote address and port. The id keeps its image path in every case, so only the
// snapshot can spare it. Pid 10 reacts first and so makes the thread read its confirmation
// snapshot; pid 20's second chance then pauses the walk, and the connections change during it.
// A snapshot read before that pause would still show pid 30's old connection.
TEST_F(AddressRule, TheConfirmationSnapshotTakenAfterThePauseDecides) {
    using fakehost::make_entry;
    const std::string app(kApp);
    const std::string spared = "gold ip 10.1.0.5, 443 no longer connected from pid 30: " + app + " not terminated";
    const std::string unconfirmed =
        "gold ip 10.1.0.5, 443 of pid 30: the re-check could not be made (connection "
        "snapshot ret -1); acting on the cycle's snapshot";
    struct Case {
        const char* name;
        std::vector<HNetStatEntry> after_the_pause;
        int snap_result;
        bool terminated;
        std::string log_line;     // must be in the log ("" for none to look for)
        std::string no_log_line;  // must not be in the log ("" for none)
    };
    const std::vector<Case> cases = {
        {"the connection closed (the id went to a new instance of the program)", {}, 0, false, spared, ""},
        {"another process holds the same remote end", {make_entry(31, "10.1.0.5", 443)}, 0, false, spared, ""},
        {"the id holds the same address on another port", {make_entry(30, "10.1.0.5", 444)}, 0, false, spared, ""},
        {"the id holds another address on the same port", {make_entry(30, "10.1.0.6", 443)}, 0, false, spared, ""},
        {"the id still holds the connection",
         {make_entry(31, "10.1.0.5", 443), make_entry(30, "10.1.0.5", 443)},
         0,
         true,
         "",
         spared},
        {"the snapshot fails and what it read does not show the connection", {}, -1, true, unconfirmed, ""},
        {"the snapshot fails but what it read shows the connection",
         {make_entry(30, "10.1.0.5", 443)},
         -1,
         true,
         "",
         unconfirmed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        host().reset();
        protect_default_range();
        add_process(10, "C:\\Apps\\first.exe");
        add_process(20, "C:\\Apps\\ctl.exe").dies_when_killed = false;
        add_process(30, kApp);
        control({"C:\\Apps\\ctl.exe"});
        host().connections.push_back(make_entry(10, "10.1.9.9", 443));
        host().connections.push_back(make_entry(30, "10.1.0.5", 443));
        host().on_sleep = [this, &c](unsigned long ms, int) {
            if (ms != 2000) return;
            host().connections.clear();
            for (const HNetStatEntry& e : c.after_the_pause) host().connections.push_back(e);
            host().netstat_snap_result = c.snap_result;
        };
        run_until_sleep(2);
        std::vector<std::string> kills = {"KillProcessByPID(10)", "KillProcessByPID(20)"};
        if (c.terminated) kills.push_back("KillProcessByPID(30)");
        EXPECT_EQ(host().calls("KillProcessByPID"), kills);
        EXPECT_EQ(host().messages.size(), kills.size());
        const std::vector<std::string> lines = host().log_messages();
        if (!c.log_line.empty()) {
            EXPECT_NE(std::find(lines.begin(), lines.end(), c.log_line), lines.end()) << c.log_line;
        }
        if (!c.no_log_line.empty()) {
            EXPECT_EQ(std::find(lines.begin(), lines.end(), c.no_log_line), lines.end()) << c.no_log_line;
        }
    }
}

// The confirmation costs at most one snapshot between two pauses of the walk, however many
// processes react, and none in a cycle without reactions; its table is set up once.
TEST_F(AddressRule, TheConfirmationSnapshotIsReadOnceBetweenPauses) {
    using fakehost::make_entry;
    protect_default_range();
    for (const std::uint32_t pid : {10u, 11u, 30u, 31u}) {
        add_process(pid, "C:\\Apps\\app" + std::to_string(pid) + ".exe").dies_when_killed = false;
        host().connections.push_back(make_entry(pid, "10.1.0.5", 443));
    }
    add_process(20, "C:\\Apps\\ctl.exe").dies_when_killed = false;
    control({"C:\\Apps\\ctl.exe"});
    // The third cycle finds no connections: it confirms nothing.
    host().on_sleep = [this](unsigned long ms, int count) {
        if (ms == 5000 && count == 4) host().connections.clear();
    };
    run_until_sleep(6);
    std::vector<std::string> got;
    for (const std::string& e : host().journal) {
        if (e.rfind("NetStat::", 0) == 0 || e.rfind("Sleep(", 0) == 0) got.push_back(e);
    }
    const std::vector<std::string> cycle = {"NetStat::snap", "NetStat::snap", "Sleep(2000)", "NetStat::snap", "Sleep(5000)"};
    std::vector<std::string> want = {"NetStat::init", "NetStat::snap", "NetStat::init", "NetStat::snap",
                                     "Sleep(2000)",   "NetStat::snap", "Sleep(5000)"};
    want = concat(want, cycle);
    want = concat(want, {"NetStat::snap", "Sleep(2000)", "Sleep(5000)"});
    EXPECT_EQ(got, want);
    // Four reactions and pid 20 in each of the first two cycles, pid 20 alone in the third.
    EXPECT_EQ(host().calls("KillProcessByPID(").size(), 2u * 5u + 1u);
}

TEST_F(AddressRule, EveryMatchingElementReactsAndEmptyOnesMatchNothing) {
    using fakehost::make_policy;
    using fakehost::make_range;
    const auto in_range = make_range("10.1.0.0", "10.1.255.255", 400, 500);
    const auto elsewhere = make_range("192.168.0.0", "192.168.0.255", 1, 65535);
    struct Case {
        const char* name;
        HPolicyList policies;
        int reactions;
    };
    const Case cases[] = {
        {"two elements of one record", HPolicyList{make_policy({{in_range}, {elsewhere, in_range}})}, 2},
        {"one element in each of two records", HPolicyList{make_policy({{in_range}}), make_policy({{in_range}})}, 2},
        {"a record without groups and a group without ranges", HPolicyList{make_policy({}), make_policy({{}, {elsewhere}})},
         0},
        {"port outside the range", HPolicyList{make_policy({{make_range("10.1.0.0", "10.1.255.255", 444, 500)}})}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        host().reset();
        host().policies = c.policies;
        add_process(30, kApp).dies_when_killed = false;
        host().connections.push_back(fakehost::make_entry(30, "10.1.0.5", 443));
        run_until_sleep(1);
        EXPECT_EQ(host().calls("KillProcessByPID").size(), static_cast<std::size_t>(c.reactions));
        EXPECT_EQ(host().messages.size(), static_cast<std::size_t>(c.reactions));
    }
}

TEST_F(AddressRule, InternetExplorerParentRule) {
    const std::string ie(kIe);
    const std::string ie_upper = "C:\\PROGRAM FILES\\INTERNET EXPLORER\\IEXPLORE.EXE";
    const std::string helper = "C:\\Program Files\\Internet Explorer\\iexplore_helper.exe";
    const std::vector<std::string> finding = concat(rechecks(41), {acting(ie, 41, "10.1.0.5", 443, 0).front()});
    const std::vector<std::string> child = acting(ie, 41, "10.1.0.5", 443, 0);
    const std::vector<std::string> child_kill(child.begin() + 1, child.end());
    struct Case {
        const char* name;
        std::string child;
        std::uint32_t parent;  // 0: none
        std::string parent_path;
        std::vector<std::string> expected;  // after the policy test
    };
    const std::vector<Case> cases = {
        {"parent of another name", ie, 40, "C:\\Windows\\explorer.exe",
         concat(concat(finding, {"get_parent_pid(41)", "GetFullPathNameByPID(40)"}), child_kill)},
        {"no parent", ie, 0, "", concat(concat(finding, {"get_parent_pid(41)"}), child_kill)},
        {"parent is Internet Explorer too", ie, 40, ie_upper,
         concat(concat(finding, {"get_parent_pid(41)", "GetFullPathNameByPID(40)", "KillProcessByPID(40)",
                                 "log(KillProcessByPID " + ie + "'s parent pid 40 ret 0)",
                                 "lan_get(G_PROT_EXE_ACCESS_IP, pro, " + ie_upper + ")",
                                 "pop_msg(G_PROT_EXE_ACCESS_IP(pro=" + ie_upper + "))"}),
                child_kill)},
        {"a parent whose name only begins like Internet Explorer's", ie, 40, helper,
         concat(concat(finding, {"get_parent_pid(41)", "GetFullPathNameByPID(40)"}), child_kill)},
        {"another program with an Internet Explorer parent", kApp, 40, ie, reaction(kApp, 41, "10.1.0.5", 443, 0)},
        {"a program whose name only begins like Internet Explorer's, with an Internet Explorer parent", helper, 40, ie,
         reaction(helper, 41, "10.1.0.5", 443, 0)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        host().reset();
        protect_default_range();
        if (c.parent != 0) {
            add_process(c.parent, c.parent_path);  // no connections: its own screening does nothing
        }
        add_process(41, c.child).parent = c.parent;
        host().connections.push_back(fakehost::make_entry(41, "10.1.0.5", 443));
        run_until_sleep(1);
        EXPECT_EQ(walk_after("check_process_in_mark(" + c.child + ")"), c.expected);
    }
}

// Only the parent id counts, never the call's result: a parent written by a call that reports
// failure is acted on, and a call that reports success but writes none leaves the parent alone.
TEST_F(AddressRule, TheParentRuleGoesByTheIdNotTheResult) {
    const std::string ie(kIe);
    struct Case {
        const char* name;
        std::uint32_t parent;
        int result;
        std::vector<std::string> kills;
    };
    const Case cases[] = {
        {"a parent written, failure reported", 40, -1, {"KillProcessByPID(40)", "KillProcessByPID(41)"}},
        {"no parent written, success reported", 0, 0, {"KillProcessByPID(41)"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        host().reset();
        protect_default_range();
        add_process(40, ie);
        fakehost::Process& child = add_process(41, ie);
        child.parent = c.parent;
        child.parent_result = c.result;
        host().connections.push_back(fakehost::make_entry(41, "10.1.0.5", 443));
        run_until_sleep(1);
        EXPECT_EQ(host().calls("KillProcessByPID"), c.kills);
    }
}

// The filter is the rule's own: with a range test that says yes to anything it is asked, only
// the process's own connection with an address and a port above 0 is asked about and reacted to.
TEST_F(AddressRule, TheRuleFiltersConnectionsBeforeAskingTheRanges) {
    protect_default_range();
    add_process(30, kApp).dies_when_killed = false;
    host().connections.push_back(fakehost::make_entry(31, "10.1.0.5", 443));  // another process's
    host().connections.push_back(fakehost::make_entry(30, "", 443));          // no remote address
    host().connections.push_back(fakehost::make_entry(30, "10.1.0.6", 0));    // port 0
    host().connections.push_back(fakehost::make_entry(30, "10.1.0.7", -5));   // negative port
    host().connections.push_back(fakehost::make_entry(30, "10.1.0.8", 443));  // the one that counts
    std::vector<std::string> asked;
    host().range_answer = [&asked](const HList<HIPPortFromTo_Local>&, const HString& addr, int port) {
        asked.push_back(addr.to_utf8() + ":" + std::to_string(port));
        return true;
    };
    run_until_sleep(1);
    for (const std::string& a : asked) {
        EXPECT_EQ(a, "10.1.0.8:443");
    }
    EXPECT_FALSE(asked.empty());
    EXPECT_EQ(host().messages, (std::vector<std::string>{"G_PROT_EXE_ACCESS_IP(pro=" + std::string(kApp) + ")"}));
    EXPECT_EQ(host().calls("KillProcessByPID"), (std::vector<std::string>{"KillProcessByPID(30)"}));
}

}  // namespace
}  // namespace watchdog_test
