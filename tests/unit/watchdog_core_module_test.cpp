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

// The second chances of a cycle overlap: the walk screens every process without waiting, one
// 2 s wait after the walk serves every controlled process that lacked the core module, and then
// each gets its whole sequence in walk order. An address-rule reaction stays where the walk meets
// it, and a process that loads the module during the shared wait is left alone.
TEST_F(CoreModule, ControlledProcessesShareOneWaitAfterTheWalk) {
    protect_default_range();
    add_process(21, "C:\\Apps\\a.exe");
    add_process(22, "C:\\Apps\\b.exe");
    add_process(23, "C:\\Apps\\c.exe").modules.push_back(core_module());
    add_process(24, "C:\\Apps\\d.exe");
    add_process(30, "C:\\Apps\\net.exe");
    add_process(31, "C:\\Apps\\e.exe");
    host().connections.push_back(fakehost::make_entry(30, "10.1.0.5", 443));
    control({"C:\\Apps\\a.exe", "C:\\Apps\\b.exe", "C:\\Apps\\c.exe", "C:\\Apps\\d.exe", "C:\\Apps\\e.exe"});
    host().on_sleep = [this](unsigned long ms, int) {
        if (ms == 2000) host().processes[24].modules.push_back(core_module());
    };
    run_until_sleep(2);
    const std::string core = core_module().to_utf8();
    auto test = [&](int pid) { return "is_load_dll_by_pid(" + std::to_string(pid) + ", " + core + ")"; };
    auto sequence = [&](int pid, const std::string& path) {
        const std::string id = std::to_string(pid);
        return std::vector<std::string>{
            test(pid),
            "GetFullPathNameByPID(" + id + ")",
            "log(find gold exe " + path + ", pid " + id + " not load core dll)",
            "KillProcessByPID(" + id + ")",
            "log(KillProcessByPID " + path + ", pid " + id + " ret 0)",
            "lan_get(G_PROT_FIND_NO_DLL, pro, " + path + ")",
            "pop_msg(G_PROT_FIND_NO_DLL(pro=" + path + "))",
        };
    };
    std::vector<std::string> want;
    for (const std::string& e : first_walk()) {
        if (e.rfind("is_load_dll_by_pid", 0) == 0 || e.rfind("Sleep", 0) == 0 || e.rfind("KillProcessByPID(", 0) == 0) {
            want.push_back(e);
        }
    }
    EXPECT_EQ(host().calls("Sleep"), (std::vector<std::string>{"Sleep(2000)", "Sleep(5000)"}));
    EXPECT_EQ(want, (std::vector<std::string>{test(21), test(22), test(23), test(24), "KillProcessByPID(30)", test(31),
                                              "Sleep(2000)", test(21), "KillProcessByPID(21)", test(22),
                                              "KillProcessByPID(22)", test(24), test(31), "KillProcessByPID(31)"}));
    // Each process's sequence after the wait is whole and in its order.
    const std::vector<std::string> after = walk_after("Sleep(2000)");
    std::vector<std::string> expected = sequence(21, "C:\\Apps\\a.exe");
    for (const std::string& e : sequence(22, "C:\\Apps\\b.exe")) expected.push_back(e);
    expected.push_back(test(24));
    for (const std::string& e : sequence(31, "C:\\Apps\\e.exe")) expected.push_back(e);
    EXPECT_EQ(after, expected);
    EXPECT_EQ(host().messages,
              (std::vector<std::string>{"G_PROT_EXE_ACCESS_IP(pro=C:\\Apps\\net.exe)", "G_PROT_FIND_NO_DLL(pro=C:\\Apps\\a.exe)",
                                        "G_PROT_FIND_NO_DLL(pro=C:\\Apps\\b.exe)",
                                        "G_PROT_FIND_NO_DLL(pro=C:\\Apps\\e.exe)"}));
}

}  // namespace
}  // namespace watchdog_test
