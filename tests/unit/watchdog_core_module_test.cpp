// The core-module rule for a controlled process: the second chance, the path re-check, and the
// exact log lines, termination and message.
#include <functional>

#include "watchdog_support.h"

namespace watchdog_test {
namespace {

using CoreModule = WatchdogTest;

// Above INT32_MAX, so that a signed rendering of the id would show.
constexpr std::uint32_t kPid = 4000000000u;
const char* const kCtl = "C:\\Apps\\ctl.exe";

// Each case scripts one process state and compares the complete walk that follows the policy test,
// so an extra call fails as surely as a missing one.
TEST_F(CoreModule, SecondChanceAndPathRecheck) {
    const std::string pid = std::to_string(kPid);
    const std::string core = "<core>";  // each script has its own System32 folder; see below
    const std::vector<std::string> first_test = {"is_load_dll_by_pid(" + pid + ", " + core + ")"};
    // The module is tested again only after the 2000 ms wait, so a module that loads late ends the
    // walk here without a reaction.
    const std::vector<std::string> both_tests = {"is_load_dll_by_pid(" + pid + ", " + core + ")", "Sleep(2000)",
                                                 "is_load_dll_by_pid(" + pid + ", " + core + ")"};
    // The first list is taken by value, so extending it leaves both_tests unchanged for the other
    // cases.
    auto with = [](std::vector<std::string> a, const std::vector<std::string>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    // The reaction opens with the path re-read, because the id is terminated only if it still runs
    // the screened image. The status is passed as text and appears only in the second log line; a
    // refused termination still leads to the message.
    auto reaction = [&](const std::string& status) {
        return std::vector<std::string>{
            "GetFullPathNameByPID(" + pid + ")",
            "log(find gold exe C:\\Apps\\ctl.exe, pid " + pid + " not load core dll)",
            "KillProcessByPID(" + pid + ")",
            "log(KillProcessByPID C:\\Apps\\ctl.exe, pid " + pid + " ret " + status + ")",
            "lan_get(G_PROT_FIND_NO_DLL, pro, C:\\Apps\\ctl.exe)",
            "pop_msg(G_PROT_FIND_NO_DLL(pro=C:\\Apps\\ctl.exe))",
        };
    };

    struct Case {
        const char* name;
        bool loaded_at_start;
        int kill_status;
        // Runs inside the 2000 ms wait, between the two module tests; nullptr leaves the process
        // as it was.
        std::function<void(CoreModule&)> during_wait;
        std::vector<std::string> expected;  // after the policy test
    };
    // An ended process and an id taken over both stop at the path re-read: nothing is logged,
    // terminated or shown. A path that differs only in letter case counts as the same program, so
    // that case gets the full reaction.
    const std::vector<Case> cases = {
        {"loaded", true, 0, nullptr, first_test},
        {"loads during the wait", false, 0,
         [](CoreModule& t) { t.host().processes[kPid].modules.push_back(t.core_module()); }, both_tests},
        {"ends during the wait", false, 0, [](CoreModule& t) { t.host().processes.erase(kPid); },
         with(both_tests, {"GetFullPathNameByPID(" + pid + ")"})},
        {"id taken over by another program", false, 0,
         [](CoreModule& t) { t.host().processes[kPid].path = h("C:\\Apps\\other.exe"); },
         with(both_tests, {"GetFullPathNameByPID(" + pid + ")"})},
        {"still missing", false, 0, nullptr, with(both_tests, reaction("0"))},
        {"still missing, termination refused", false, HProcess::KILL_TERMINATE_FAILED, nullptr,
         with(both_tests, reaction("-2"))},
        {"same path in other letter case", false, 0,
         [](CoreModule& t) { t.host().processes[kPid].path = h("c:\\apps\\CTL.EXE"); }, with(both_tests, reaction("0"))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        host().reset();
        // Without a policy the cycle pauses before it lists any process, and there would be no
        // walk to compare.
        protect_default_range();
        fakehost::Process& p = add_process(kPid, kCtl);
        p.kill_status = c.kill_status;
        if (c.loaded_at_start) {
            p.modules.push_back(core_module());
        }
        control({kCtl});
        if (c.during_wait) {
            host().on_sleep = [this, &c](unsigned long ms, int) {
                // The cycle pause is 5000 ms and must not run the script a second time.
                if (ms == 2000) {
                    c.during_wait(*this);
                }
            };
        }
        // A loaded module needs no second chance, so the cycle pause is the first pause. Otherwise
        // the 2000 ms wait is the first and the cycle pause the second.
        run_until_sleep(c.loaded_at_start ? 1 : 2);
        std::vector<std::string> walk = walk_after("check_process_in_mark(" + std::string(kCtl) + ")");
        const std::string real_core = core_module().to_utf8();
        // The real module path differs between scripts, so it is replaced by the placeholder
        // before the comparison with the fixed lists.
        for (std::string& e : walk) {
            const std::size_t at = e.find(real_core);
            if (at != std::string::npos) {
                e.replace(at, real_core.size(), core);
            }
        }
        EXPECT_EQ(walk, c.expected);
    }
}

// The waits are not shared: a.exe and b.exe lack the module and each cost 2000 ms, while c.exe has
// it and costs none. With the cycle pause that makes three pauses, which is where the run stops.
TEST_F(CoreModule, EveryControlledProcessGetsItsOwnWait) {
    protect_default_range();
    add_process(21, "C:\\Apps\\a.exe");
    add_process(22, "C:\\Apps\\b.exe");
    add_process(23, "C:\\Apps\\c.exe").modules.push_back(core_module());
    control({"C:\\Apps\\a.exe", "C:\\Apps\\b.exe", "C:\\Apps\\c.exe"});
    run_until_sleep(3);
    EXPECT_EQ(host().calls("Sleep"), (std::vector<std::string>{"Sleep(2000)", "Sleep(2000)", "Sleep(5000)"}));
    EXPECT_EQ(host().messages, (std::vector<std::string>{"G_PROT_FIND_NO_DLL(pro=C:\\Apps\\a.exe)",
                                                         "G_PROT_FIND_NO_DLL(pro=C:\\Apps\\b.exe)"}));
}

}  // namespace
}  // namespace watchdog_test
