// The watchdog's start steps and the rhythm of its scan cycle.
#include <algorithm>
#include <functional>

#include "watchdog_support.h"

namespace watchdog_test {
namespace {

using Cycle = WatchdogTest;

// Returns the journal entries that follow the last start step, so the rhythm cases need not repeat
// the start steps. If that step is missing, the failure is recorded without stopping the test, and
// the empty result fails the caller's comparison as well.
std::vector<std::string> after_start(const std::vector<std::string>& journal) {
    for (std::size_t i = 0; i < journal.size(); ++i) {
        if (journal[i] == "GetMyExeFullFilePath(1)") {
            return std::vector<std::string>(journal.begin() + static_cast<long>(i) + 1, journal.end());
        }
    }
    ADD_FAILURE() << "the start steps did not finish";
    return {};
}

TEST_F(Cycle, StartStepsLogAndCarryOnAfterAFailedNetStatInit) {
    // The value only has to be a failure that can be recognised in the log line. No policy is set
    // up, so the first cycle goes from the fetch straight to its 10000 ms pause.
    host().netstat_init_result = -7;
    run_until_sleep(1);

    // The whole journal is compared, which fixes the order of the start steps and shows that the
    // failed init skips none of them.
    EXPECT_EQ(host().journal, (std::vector<std::string>{
                                  "log(HThreadCheckGoldenSafe start)",
                                  "NetStat::init",
                                  "log(HNetStat init ret -7)",
                                  "GetWindowsSystem32Dir(1)",
                                  "GetMyExeFullFilePath(1)",
                                  "get_DBDataControlPolicy5_Local",
                                  "Sleep(10000)",
                              }));
    ASSERT_EQ(host().log_lines.size(), 2u);
    for (const fakehost::LogLine& l : host().log_lines) {
        EXPECT_EQ(l.level, 2);
        EXPECT_EQ(l.source, "HThreadCheckGoldenSafe");
    }
}

// Every line the two rules write carries the watchdog's prefix: level 2, its source label and a
// real source line. Both rules run in one cycle, the parent rule included, so each of their
// log statements is reached.
TEST_F(Cycle, EveryRuleLineCarriesTheWatchdogsPrefix) {
    const std::string ie = "C:\\Program Files\\Internet Explorer\\iexplore.exe";
    protect_default_range();
    add_process(9, "C:\\Apps\\ctl.exe");  // controlled, no core module
    add_process(40, ie);                  // the parent
    add_process(41, ie).parent = 40;      // connected to a protected range
    host().connections.push_back(fakehost::make_entry(41, "10.1.0.5", 443));
    control({"C:\\Apps\\ctl.exe"});
    // Pid 9's second chance is the first pause and the cycle pause the second, so by then the walk
    // has covered all three processes and both rules.
    run_until_sleep(2);
    // Only the beginnings are listed; statuses and addresses that follow are left to the tests of
    // the rules themselves.
    const std::vector<std::string> wanted = {"find gold exe ", "KillProcessByPID C:\\Apps\\ctl.exe, pid 9 ",
                                             "find NOT gold exe ", "KillProcessByPID " + ie + "'s parent pid 40 ",
                                             "KillProcessByPID " + ie + ", pid 41 "};
    for (const fakehost::LogLine& l : host().log_lines) {
        EXPECT_EQ(l.level, 2) << l.message;
        EXPECT_EQ(l.source, "HThreadCheckGoldenSafe") << l.message;
        EXPECT_GT(l.line, 0) << l.message;
    }
    // The loop above would also pass if a log statement were never reached, so each of the five
    // lines must be found at least once.
    for (const std::string& start : wanted) {
        const auto& lines = host().log_lines;
        EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                                [&](const fakehost::LogLine& l) { return l.message.rfind(start, 0) == 0; }))
            << "no line begins with: " << start;
    }
}

// An empty or unreadable policy gives a 10000 ms pause with no process list or snapshot; a cycle
// with a policy lists, snapshots and pauses for 5000 ms.
TEST_F(Cycle, RhythmFollowsThePolicyStore) {
    struct Case {
        const char* name;
        std::function<void(Cycle&)> script;
        std::vector<std::string> expected;  // after the start steps, up to the second pause
    };
    const std::vector<Case> cases = {
        {"no policy, then policies and no process",
         [](Cycle& t) {
             // The queued empty list answers the first fetch, and the default policy answers the
             // second. The two pauses therefore differ: 10000 ms, then 5000 ms.
             t.host().policy_queue.push_back(HPolicyList());
             t.protect_default_range();
         },
         {"get_DBDataControlPolicy5_Local", "Sleep(10000)", "get_DBDataControlPolicy5_Local", "get_process_list",
          "NetStat::snap", "Sleep(5000)"}},
        {"unreadable store counts as no policy",
         [](Cycle& t) {
             t.protect_default_range();
             // The store does hold a policy here, so the long pause can come only from the failed
             // result.
             t.host().policy_result = -1;
             t.add_process(100, "C:\\Apps\\app.exe");
         },
         {"get_DBDataControlPolicy5_Local", "Sleep(10000)", "get_DBDataControlPolicy5_Local", "Sleep(10000)"}},
        {"failed process enumeration gives an empty walk",
         [](Cycle& t) {
             t.protect_default_range();
             // Process 100 exists but must not be examined: a failed listing leaves nothing to
             // walk, yet the snapshot and the normal 5000 ms pause still follow.
             t.host().process_list_result = -1;
             t.add_process(100, "C:\\Apps\\app.exe");
         },
         {"get_DBDataControlPolicy5_Local", "get_process_list", "NetStat::snap", "Sleep(5000)",
          "get_DBDataControlPolicy5_Local", "get_process_list", "NetStat::snap", "Sleep(5000)"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        host().reset();
        c.script(*this);
        run_until_sleep(2);
        EXPECT_EQ(after_start(host().journal), c.expected);
    }
}

// Ids 8 and 9 sit on either side of the limit: 8 is the last one skipped and 9 the first one
// examined.
TEST_F(Cycle, IdsUpToEightAreNeverExamined) {
    protect_default_range();
    for (std::uint32_t pid : {0u, 4u, 8u, 9u}) {
        add_process(pid, "C:\\Apps\\p" + std::to_string(pid) + ".exe");
    }
    run_until_sleep(1);
    EXPECT_EQ(host().calls("GetFullPathNameByPID"), (std::vector<std::string>{"GetFullPathNameByPID(9)"}));
    const std::vector<std::string> walk = first_walk();
    // Stops the test here, because front() on an empty vector is undefined.
    ASSERT_FALSE(walk.empty()) << "the walk examined no id at all";
    EXPECT_EQ(walk.front(), "GetFullPathNameByPID(9)");
}

TEST_F(Cycle, CoreModulePathIsSystem32WithTheModuleName) {
    protect_default_range();
    // With the module loaded, the first test succeeds and the journal holds a single query with no
    // second chance.
    add_process(9, "C:\\Apps\\ctl.exe").modules.push_back(core_module());
    control({"C:\\Apps\\ctl.exe"});
    run_until_sleep(1);
    // The path is spelled out from the Windows folder instead of taken from core_module(), so the
    // helper's own result is not what proves it.
    EXPECT_EQ(host().calls("is_load_dll_by_pid"),
              (std::vector<std::string>{"is_load_dll_by_pid(9, " + host().windows_dir.to_utf8() +
                                        "\\system32\\MorvinCore.dll)"}));
}

TEST_F(Cycle, AKilledProcessThatIsBackIsExaminedAgain) {
    protect_default_range();
    add_process(20, "C:\\Apps\\ctl.exe");
    control({"C:\\Apps\\ctl.exe"});
    // The termination in each cycle removes the process, so without this restart the second cycle
    // would find nothing to examine. Only the 5000 ms cycle pause restarts it; the 2000 ms second
    // chance must leave it alone.
    host().on_sleep = [this](unsigned long ms, int) {
        if (ms == 5000) {
            add_process(20, "C:\\Apps\\ctl.exe");  // started again after the termination
        }
    };
    run_until_sleep(4);  // two cycles: each has a second-chance wait and a cycle pause

    // The second termination removed the process again, so it is present only because the hook
    // also ran at the fourth pause.
    EXPECT_TRUE(host().processes.count(20) != 0);
    EXPECT_EQ(host().calls("KillProcessByPID"), (std::vector<std::string>{"KillProcessByPID(20)", "KillProcessByPID(20)"}));
    EXPECT_EQ(host().calls("Sleep"), (std::vector<std::string>{"Sleep(2000)", "Sleep(5000)", "Sleep(2000)", "Sleep(5000)"}));
    EXPECT_EQ(host().messages.size(), 2u);
}

TEST_F(Cycle, EachCycleFetchesItsOwnPolicy) {
    // The first cycle protects nothing the process reaches; the second cycle's fetch does.
    host().policy_queue.push_back(
        HPolicyList{fakehost::make_policy({{fakehost::make_range("10.9.0.0", "10.9.0.0", 1, 65535)}})});
    // Answers the fetches after the queued policy is used up, so it takes effect from the second
    // cycle on.
    protect_default_range();
    add_process(30, "C:\\Apps\\app.exe");
    host().connections.push_back(fakehost::make_entry(30, "10.1.2.3", 443));
    run_until_sleep(2);
    EXPECT_EQ(host().calls("get_DBDataControlPolicy5_Local").size(), 2u);
    EXPECT_EQ(host().calls("KillProcessByPID"), (std::vector<std::string>{"KillProcessByPID(30)"}));
}

// Callers share one object, so a second call must return the same pointer and not build another.
TEST_F(Cycle, PinsMakesOneObject) {
    HThreadCheckGoldenSafe* first = HThreadCheckGoldenSafe::pins();
    EXPECT_NE(first, nullptr);
    EXPECT_EQ(HThreadCheckGoldenSafe::pins(), first);
}

TEST_F(Cycle, AnExceptionFromTheHostLeavesRun) {
    protect_default_range();
    host().throw_on.insert("NetStat::snap");
    // run() is called directly, so that the exception reaches this check.
    EXPECT_THROW(HThreadCheckGoldenSafe::pins()->run(), fakehost::InjectedFault);
    // The snapshot comes before the cycle pause, so an empty list shows that run() neither
    // swallowed the exception nor went on to pause.
    EXPECT_TRUE(host().calls("Sleep").empty());
}

}  // namespace
}  // namespace watchdog_test
