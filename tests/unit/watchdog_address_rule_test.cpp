// The protected-address rule for processes that the policy does not control.
#include <algorithm>
#include <functional>

#include "watchdog_support.h"

namespace watchdog_test {
namespace {

using AddressRule = WatchdogTest;

const char* const kApp = "C:\\Apps\\app.exe";
const char* const kIe = "C:\\Program Files\\Internet Explorer\\iexplore.exe";

// What comes before the first reaction to a process: the id's image path read again. The
// connection itself is the cycle's snapshot's; no other table is read.
std::vector<std::string> rechecks(std::uint32_t pid) { return {"GetFullPathNameByPID(" + std::to_string(pid) + ")"}; }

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

// The id may change hands between the cycle's process list and the reaction: only an id that
// still runs the screened image is acted on, and the parent rule reads the parent's path right
// before the parent's termination.
TEST_F(AddressRule, NoTerminationOnceTheIdNoLongerRunsTheScreenedProgram) {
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
    // `takeover` runs during the policy test of the one process, after its path was read.
    auto during_screening = [](AddressRule& t, std::function<void(AddressRule&)> takeover) {
        t.host().classify = [&t, takeover](const HString&, const HFileVersion2*) {
            takeover(t);
            return std::make_pair(false, false);
        };
    };
    const std::vector<Case> cases = {
        {"the id changes hands after its screening",
         [&](AddressRule& t) {
             t.add_process(30, kApp);
             t.host().connections.push_back(fakehost::make_entry(30, "10.1.0.5", 443));
             during_screening(t, [innocent](AddressRule& u) { u.host().processes[30].path = h(innocent); });
         },
         {},
         {},
         "pid 30 no longer runs " + app + " (now " + innocent + "): not terminated"},
        {"the process ends after its screening",
         [&](AddressRule& t) {
             t.add_process(30, kApp);
             t.host().connections.push_back(fakehost::make_entry(30, "10.1.0.5", 443));
             during_screening(t, [](AddressRule& u) { u.host().processes.erase(30); });
         },
         {},
         {},
         "pid 30 no longer runs " + app + " (the process has ended): not terminated"},
        {"the same path read again in other letter case",
         [&](AddressRule& t) {
             t.add_process(30, kApp);
             t.host().connections.push_back(fakehost::make_entry(30, "10.1.0.5", 443));
             during_screening(t, [](AddressRule& u) { u.host().processes[30].path = h("c:\\apps\\APP.EXE"); });
         },
         {"KillProcessByPID(30)"},
         {"G_PROT_EXE_ACCESS_IP(pro=" + app + ")"},
         ""},
        {"the process is gone after its first termination: its second connection is reacted to all the same",
         [&](AddressRule& t) {
             t.add_process(30, kApp);
             t.host().connections.push_back(fakehost::make_entry(30, "10.1.0.5", 443));
             t.host().connections.push_back(fakehost::make_entry(30, "10.1.7.7", 8080));
         },
         {"KillProcessByPID(30)", "KillProcessByPID(30)"},
         {"G_PROT_EXE_ACCESS_IP(pro=" + app + ")", "G_PROT_EXE_ACCESS_IP(pro=" + app + ")"},
         "KillProcessByPID " + app + ", pid 30 ret " + std::to_string(HProcess::KILL_OPEN_FAILED)},
        {"the Internet Explorer parent's id goes to another program after the child's screening",
         [&](AddressRule& t) {
             t.add_process(40, kIe);
             t.add_process(41, kIe).parent = 40;
             t.host().connections.push_back(fakehost::make_entry(41, "10.1.0.5", 443));
             // Pid 40 is screened first (it has no connections); the second policy test is pid 41's.
             t.host().classify = [&t, innocent, n = 0](const HString&, const HFileVersion2*) mutable {
                 if (++n == 2) t.host().processes[40].path = h(innocent);
                 return std::make_pair(false, false);
             };
         },
         {"KillProcessByPID(41)"},
         {"G_PROT_EXE_ACCESS_IP(pro=" + ie + ")"},
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        host().reset();
        protect_default_range();
        c.script(*this);
        run_until_sleep(1);
        EXPECT_EQ(host().calls("KillProcessByPID"), c.kills);
        EXPECT_EQ(host().messages, c.messages);
        if (!c.log_line.empty()) {
            const std::vector<std::string> lines = host().log_messages();
            EXPECT_NE(std::find(lines.begin(), lines.end(), c.log_line), lines.end()) << c.log_line;
        }
    }
}

// The rule reacts to what the cycle's snapshot shows: a connection that has closed by the time of
// the reaction (a brief offender) gets the full reaction all the same, also behind second chances
// of processes screened before it, which wait after the walk and so come after it.
TEST_F(AddressRule, TheCyclesSnapshotDecidesEvenWhenTheConnectionIsGoneAtTheReaction) {
    protect_default_range();
    add_process(20, "C:\\Apps\\ctl.exe").dies_when_killed = false;
    add_process(30, kApp);
    control({"C:\\Apps\\ctl.exe"});
    host().connections.push_back(fakehost::make_entry(30, "10.1.0.5", 443));
    // The connection closes as soon as the walk begins, before pid 30 is looked at.
    host().classify = [this](const HString& path, const HFileVersion2*) {
        host().connections.clear();
        return std::make_pair(path.to_utf8() == "C:\\Apps\\ctl.exe", false);
    };
    run_until_sleep(2);
    EXPECT_EQ(walk_after("check_process_in_mark(" + std::string(kApp) + ")"),
              concat(concat(reaction(kApp, 30, "10.1.0.5", 443, 0), {"Sleep(2000)"}),
                     {"is_load_dll_by_pid(20, " + core_module().to_utf8() + ")", "GetFullPathNameByPID(20)",
                      "log(find gold exe C:\\Apps\\ctl.exe, pid 20 not load core dll)", "KillProcessByPID(20)",
                      "log(KillProcessByPID C:\\Apps\\ctl.exe, pid 20 ret 0)",
                      "lan_get(G_PROT_FIND_NO_DLL, pro, C:\\Apps\\ctl.exe)",
                      "pop_msg(G_PROT_FIND_NO_DLL(pro=C:\\Apps\\ctl.exe))"}));
}

// The connection tables are read once per cycle, by the cycle's snapshot, however many processes
// react and however many second chances the cycle has; the table is set up once.
TEST_F(AddressRule, TheConnectionTablesAreReadOncePerCycle) {
    using fakehost::make_entry;
    protect_default_range();
    for (const std::uint32_t pid : {10u, 11u, 30u, 31u}) {
        add_process(pid, "C:\\Apps\\app" + std::to_string(pid) + ".exe").dies_when_killed = false;
        host().connections.push_back(make_entry(pid, "10.1.0.5", 443));
    }
    add_process(20, "C:\\Apps\\ctl.exe").dies_when_killed = false;
    add_process(21, "C:\\Apps\\ctl2.exe").dies_when_killed = false;
    control({"C:\\Apps\\ctl.exe", "C:\\Apps\\ctl2.exe"});
    // The third cycle finds no connections: nothing reacts to them.
    host().on_sleep = [this](unsigned long ms, int count) {
        if (ms == 5000 && count == 4) host().connections.clear();
    };
    run_until_sleep(6);
    std::vector<std::string> got;
    for (const std::string& e : host().journal) {
        if (e.rfind("NetStat::", 0) == 0 || e.rfind("Sleep(", 0) == 0) got.push_back(e);
    }
    const std::vector<std::string> cycle = {"NetStat::snap", "Sleep(2000)", "Sleep(5000)"};
    EXPECT_EQ(got, concat(concat(concat({"NetStat::init"}, cycle), cycle), cycle));
    // Four reactions and pids 20 and 21 in each of the first two cycles, pids 20 and 21 in the third.
    EXPECT_EQ(host().calls("KillProcessByPID(").size(), 2u * 6u + 2u);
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

// The parent rule belongs to every reaction, not only the first: a child with two protected
// connections whose parent survives gives parent, child, parent, child, and four messages.
TEST_F(AddressRule, TheParentRuleRunsAtEveryReaction) {
    const std::string ie(kIe);
    protect_default_range();
    add_process(40, ie).dies_when_killed = false;
    add_process(41, ie).parent = 40;
    host().processes[41].dies_when_killed = false;
    host().connections.push_back(fakehost::make_entry(41, "10.1.0.5", 443));
    host().connections.push_back(fakehost::make_entry(41, "10.1.7.7", 8080));
    run_until_sleep(1);
    EXPECT_EQ(host().calls("KillProcessByPID"),
              (std::vector<std::string>{"KillProcessByPID(40)", "KillProcessByPID(41)", "KillProcessByPID(40)",
                                        "KillProcessByPID(41)"}));
    const std::string msg = "G_PROT_EXE_ACCESS_IP(pro=" + ie + ")";
    EXPECT_EQ(host().messages, (std::vector<std::string>{msg, msg, msg, msg}));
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
