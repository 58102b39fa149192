// The protected-address rule for processes that the policy does not control.
#include "watchdog_support.h"

namespace watchdog_test {
namespace {

using AddressRule = WatchdogTest;

const char* const kApp = "C:\\Apps\\app.exe";
const char* const kIe = "C:\\Program Files\\Internet Explorer\\iexplore.exe";

std::vector<std::string> reaction(const std::string& path, std::uint32_t pid, const std::string& addr, int port,
                                  int status) {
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
                     reaction(kApp, 30, "10.1.7.7", 8080, HProcess::KILL_OPEN_FAILED)));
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
        {"a record without groups and a group without ranges",
         HPolicyList{make_policy({}), make_policy({{}, {elsewhere}})}, 0},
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
    const std::vector<std::string> child = reaction(ie, 41, "10.1.0.5", 443, 0);
    const std::string finding = child.front();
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
         concat({finding, "get_parent_pid(41)", "GetFullPathNameByPID(40)"}, child_kill)},
        {"no parent", ie, 0, "", concat({finding, "get_parent_pid(41)"}, child_kill)},
        {"parent is Internet Explorer too", ie, 40, ie_upper,
         concat({finding, "get_parent_pid(41)", "GetFullPathNameByPID(40)", "KillProcessByPID(40)",
                 "log(KillProcessByPID " + ie + "'s parent pid 40 ret 0)",
                 "lan_get(G_PROT_EXE_ACCESS_IP, pro, " + ie_upper + ")",
                 "pop_msg(G_PROT_EXE_ACCESS_IP(pro=" + ie_upper + "))"},
                child_kill)},
        {"another program with an Internet Explorer parent", kApp, 40, ie, reaction(kApp, 41, "10.1.0.5", 443, 0)},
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

}  // namespace
}  // namespace watchdog_test
