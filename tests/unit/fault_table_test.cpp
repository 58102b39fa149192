// Fault injection on the fake host. Every host call the module makes is made to throw, one at a
// time and at each place it is reached, and the host answers with empty and odd values. What must
// hold in every case: the exports and the call handler answer 0, the watchdog's walk goes on, an
// exception leaves the module at once (the module catches none: no host call follows the one
// that threw, and everything before it happened as in a run without faults), and nothing leaks
// (the sanitizer build checks that at exit).
#include <algorithm>
#include <climits>
#include <cstdio>
#include <memory>
#include <ostream>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "plugin/hsmcall_callback_gold.h"
#include "watchdog/exemption_list.h"
#include "plugin/tovi_exports.h"
#include "tovi_text.h"
#include "watchdog_support.h"

namespace watchdog_test {
namespace {

using fakehost::InjectedFault;
using Journal = std::vector<std::string>;

const char* const kAgentExe = "C:\\Program Files\\Agent\\agentsvc.exe";
const char* const kViewer = "C:\\Apps\\viewer.exe";
const char* const kSvchost = "C:\\Windows\\system32\\svchost.exe";
const char* const kLedger = "C:\\Apps\\ledger.exe";
const char* const kReport = "C:\\Apps\\report.exe";
const char* const kIe = "C:\\Program Files\\Internet Explorer\\iexplore.exe";

// The call name of a journal entry, as Host::throw_on takes it.
std::string name_of(const std::string& entry) { return entry.substr(0, entry.find('(')); }

// The journal up to and including the first entry at or after `from` that is a call of `name`;
// empty when there is none.
Journal upto_first(const Journal& j, std::size_t from, const std::string& name) {
    for (std::size_t i = from; i < j.size(); ++i) {
        if (name_of(j[i]) == name) {
            return Journal(j.begin(), j.begin() + static_cast<long>(i) + 1);
        }
    }
    return {};
}

// Journals are long; say where two of them part.
void expect_same(const Journal& got, const Journal& want) {
    std::size_t i = 0;
    while (i < got.size() && i < want.size() && got[i] == want[i]) ++i;
    if (i == got.size() && i == want.size()) return;
    ADD_FAILURE() << "journals part at entry " << i << ": got " << (i < got.size() ? got[i] : std::string("(end)"))
                  << ", expected " << (i < want.size() ? want[i] : std::string("(end)")) << " (" << got.size() << " vs "
                  << want.size() << " entries)";
}

class Faults : public WatchdogTest {
public:
    // The journal with this script's fake Windows folder (fresh at every reset) written as <win>.
    Journal journal() {
        const std::string win = host().windows_dir.to_utf8();
        Journal out = host().journal;
        for (std::string& e : out) {
            for (std::size_t at = e.find(win); !win.empty() && at != std::string::npos; at = e.find(win, at)) {
                e.replace(at, win.size(), "<win>");
            }
        }
        return out;
    }

    // One walk that reaches every host call of the watchdog: the agent itself, a process without
    // a path, an exempt one, a system one, a controlled one with and one without the core module,
    // and an Internet Explorer child on a gold address whose parent is Internet Explorer too.
    void full_walk() {
        protect_default_range();
        host().write_windows_file("DornikGloConfigSys.arc", "[Main]\r\nShort=viewer.exe\r\n");
        add_process(9, kAgentExe);
        add_process(10, "");
        add_process(11, kViewer);
        add_process(12, kSvchost).system = true;
        add_process(13, kLedger).modules.push_back(core_module());
        add_process(14, kReport);
        add_process(15, kIe);
        add_process(16, kIe).parent = 15;
        fakehost::VersionInfo v;
        v.company_name = h("Example Tools Ltd");
        v.original_filename = h("ledger.exe");
        host().versions[h(kLedger).to_u16()] = v;
        host().connections.push_back(fakehost::make_entry(16, "10.1.2.3", 443));
        control({kLedger, kReport});
    }

    // Runs the watchdog's body until the end of its n-th walk (the n-th cycle pause), keeping
    // the script's own step at each pause.
    void run_walks(int walks) {
        auto step = host().on_sleep;
        int ended = 0;
        host().on_sleep = [step, walks, &ended](unsigned long ms, int count) {
            if (step) step(ms, count);
            if ((ms == 5000 && ++ended == walks) || count > 1000) throw fakehost::StopRun{};
        };
        EXPECT_THROW(HThreadCheckGoldenSafe::pins()->run(), fakehost::StopRun);
        EXPECT_EQ(ended, walks) << "every walk reached its end";
    }
};

// Where a fault is armed: from the start, at the second-chance wait, or once the policy test of
// the Internet Explorer child has run. Arming late reaches the places where a call is made for
// the second time in the walk (the path re-check, the child's termination after its parent's).
enum class ArmAt { start, wait, child_policy_test };

TEST_F(Faults, EveryWatchdogCallThatThrowsLeavesRunAtOnce) {
    full_walk();
    run_until_sleep(2);  // the second-chance wait, then the cycle pause
    const Journal clean = journal();
    ASSERT_EQ(host().messages.size(), 3u) << "the walk reaches both rules";

    const std::string ie_policy_test = "check_process_in_mark(" + std::string(kIe) + ")";
    auto position = [&clean](const std::string& entry, int occurrence) {
        for (std::size_t i = 0; i < clean.size(); ++i) {
            if (clean[i] == entry && --occurrence == 0) return i;
        }
        ADD_FAILURE() << "no " << entry << " in the walk";
        return clean.size();
    };
    struct Arm {
        const char* what;
        ArmAt at;
        std::size_t from;  // the first journal entry that may throw
    };
    const Arm arms[] = {
        {"from the start", ArmAt::start, 0},
        // The fake Sleep runs its script before it throws, so the wait itself may throw.
        {"at the second-chance wait", ArmAt::wait, position("Sleep(2000)", 1)},
        // The parent's test is the first with this path, the child's the second.
        {"after the child's policy test", ArmAt::child_policy_test, position(ie_policy_test, 2) + 1},
    };
    int injected = 0;
    for (const Arm& arm : arms) {
        std::set<std::string> names;
        for (std::size_t i = arm.from; i < clean.size(); ++i) names.insert(name_of(clean[i]));
        for (const std::string& name : names) {
            SCOPED_TRACE(std::string(arm.what) + ": " + name);
            host().reset();
            full_walk();
            switch (arm.at) {
                case ArmAt::start: host().throw_on.insert(name); break;
                case ArmAt::wait:
                    host().on_sleep = [this, name](unsigned long, int count) {
                        if (count == 1) host().throw_on.insert(name);
                    };
                    break;
                case ArmAt::child_policy_test: {
                    auto ie_tests = std::make_shared<int>(0);
                    host().classify = [this, name, ie_tests](const HString& path, const HFileVersion2*) {
                        const std::string p = path.to_utf8();
                        if (p == kIe && ++*ie_tests == 2) host().throw_on.insert(name);
                        return std::make_pair(p == kLedger || p == kReport, false);
                    };
                    break;
                }
            }
            host().stop_at_sleep = 2;
            EXPECT_THROW(HThreadCheckGoldenSafe::pins()->run(), InjectedFault);
            expect_same(journal(), upto_first(clean, arm.from, name));
            ++injected;
        }
    }
    std::printf("[ faults ] %d watchdog calls made to throw\n", injected);
}

// --- exports and the call handler ---

struct ExportRun {
    const char* what;
    std::function<int()> run;
};

int send_call(const char* command, const char* text, int value) {
    HSMCallCallBackGold handler;
    handler.name = L"gold";
    HSMCallParam call;
    call.command = HString::from_utf8(command);
    call.param_text = HString::from_utf8(text);
    call.param_int = value;
    call.target = L"gold";
    HSMCallParam reply;
    return handler.on_call(&call, &reply);
}

TEST_F(Faults, EveryExportAndHandlerCallThatThrowsLeavesAtOnce) {
    static tovi_wchar first[8], second[8];
    const std::vector<ExportRun> runs = {
        {"toviInit", [] { return toviInit(first, second, 0); }},
        {"toviSetConfig", [] { return toviSetConfig(tovi_text(u"1"), tovi_text(u"DBDataControl5"), 0, 0, 0); }},
        {"toviUninstall", [] { return toviUninstall(0); }},
        {"on_call disk status", [] { return send_call("get-phy-disk-by-gold-disk", "G:", 0); }},
        {"on_call adjust", [] { return send_call("adjust-gold-disk", "G:", -3); }},
    };
    int injected = 0;
    for (const ExportRun& r : runs) {
        host().reset();
        protect_default_range();
        host().disk_status[u"G:"] = h("disk 0");
        ASSERT_EQ(r.run(), 0) << r.what;
        const Journal clean = journal();
        std::set<std::string> names;
        for (const std::string& e : clean) names.insert(name_of(e));
        ASSERT_FALSE(names.empty()) << r.what;
        for (const std::string& name : names) {
            SCOPED_TRACE(std::string(r.what) + ": " + name);
            host().reset();
            protect_default_range();
            host().disk_status[u"G:"] = h("disk 0");
            host().throw_on.insert(name);
            EXPECT_THROW(r.run(), InjectedFault);
            expect_same(journal(), upto_first(clean, 0, name));
            ++injected;
        }
    }
    std::printf("[ faults ] %d export and handler calls made to throw\n", injected);
}

// --- empty and odd answers ---

struct OddCase {
    const char* name;  // the case's name in the test's name
    const char* what;
    std::function<void(Faults&)> script;
    std::function<void(Faults&)> check;  // after the walks
    int walks = 1;
};

// What a test listing shows for a case (instead of the case's bytes).
void PrintTo(const OddCase& c, std::ostream* os) { *os << c.what; }

std::size_t count_of(const Journal& j, const std::string& entry) {
    return static_cast<std::size_t>(std::count(j.begin(), j.end(), entry));
}

const std::vector<OddCase>& odd_cases() {
    static const std::vector<OddCase> cases = {
        {"NoSystem32FolderForTwoCycles",
         "no System32 folder for two cycles: looked up every cycle, and until it is known no controlled "
         "program is terminated and each cycle says why once",
         [](Faults& t) {
             const HString system32 = t.host().system32_dir;
             t.host().system32_dir = HString();
             t.add_process(20, kReport);
             t.add_process(21, kLedger);
             t.control({kReport, kLedger});
             t.host().on_sleep = [&t, system32](unsigned long ms, int count) {
                 if (ms == 5000 && count == 2) t.host().system32_dir = system32;  // after the second walk
             };
         },
         [](Faults& t) {
             EXPECT_EQ(t.host().calls("GetWindowsSystem32Dir").size(), 4u);  // at start, then each cycle until known
             const std::string core = t.core_module().to_utf8();
             EXPECT_EQ(t.host().calls("is_load_dll_by_pid"),
                       (Journal{"is_load_dll_by_pid(20, " + core + ")", "is_load_dll_by_pid(21, " + core + ")",
                                "is_load_dll_by_pid(20, " + core + ")", "is_load_dll_by_pid(21, " + core + ")"}));
             EXPECT_EQ(t.host().calls("KillProcessByPID"), (Journal{"KillProcessByPID(20)", "KillProcessByPID(21)"}));
             EXPECT_EQ(count_of(t.host().journal,
                                "log(System32 folder unknown: no controlled program is terminated "
                                "for lacking the core module in this cycle)"),
                       2u);
         },
         3},
        {"NoWindowsFolder", "no Windows folder: no exemption file, the rules still apply",
         [](Faults& t) {
             t.host().write_windows_file("DornikGloConfigSys.arc", "[Main]\r\nShort=app.exe\r\n");
             t.host().windows_dir = HString();
             t.add_process(20, "C:\\Apps\\app.exe");
             t.host().connections.push_back(fakehost::make_entry(20, "10.1.0.1", 80));
         },
         [](Faults& t) { EXPECT_EQ(t.host().calls("KillProcessByPID"), Journal{"KillProcessByPID(20)"}); }},
        {"NoAgentPath", "no agent path: no process is spared for beginning with the empty text, and that is said once",
         [](Faults& t) {
             t.host().exe_path = HString();
             t.add_process(20, "C:\\Apps\\app.exe").dies_when_killed = false;
             t.host().connections.push_back(fakehost::make_entry(20, "10.1.0.1", 80));
         },
         [](Faults& t) {
             EXPECT_EQ(t.host().calls("KillProcessByPID"), (Journal{"KillProcessByPID(20)", "KillProcessByPID(20)"}));
             EXPECT_EQ(count_of(t.host().journal,
                                "log(agent executable path unknown: no process is spared as the agent's own)"),
                       1u);
         },
         2},
        {"LargestIds", "largest ids, in the process list and as owners and parents",
         [](Faults& t) {
             t.add_process(UINT32_MAX, kIe).parent = UINT32_MAX;  // its own parent
             t.add_process(UINT32_MAX - 1, "C:\\Apps\\app.exe").parent = 7;
             t.host().connections.push_back(fakehost::make_entry(UINT32_MAX, "10.1.0.1", 80));
             t.host().connections.push_back(fakehost::make_entry(UINT32_MAX - 1, "10.1.0.1", 80));
         },
         [](Faults& t) {
             // The parent that is the process itself goes first, then the process: both attempts
             // are made and logged, the second one finding nothing left.
             EXPECT_EQ(t.host().calls("KillProcessByPID"),
                       (Journal{"KillProcessByPID(4294967294)", "KillProcessByPID(4294967295)",
                                "KillProcessByPID(4294967295)"}));
             EXPECT_EQ(count_of(t.host().journal, "log(KillProcessByPID " + std::string(kIe) + ", pid 4294967295 ret -1)"),
                       1u);
             EXPECT_EQ(t.host().messages.size(), 3u);
         }},
        {"OddConnections", "odd connections: ports out of range, addresses that are no address",
         [](Faults& t) {
             t.add_process(20, "C:\\Apps\\app.exe");
             for (int port : {INT_MIN, -1, 0, 65536, INT_MAX}) {
                 t.host().connections.push_back(fakehost::make_entry(20, "10.1.0.1", port));
             }
             for (const char* addr : {"not an address", "10.1.0.1 ", "10.1.0.1\n", "10.1.0.01", "[10.1.0.1]",
                                      "::ffff:10.1.0.1%1", "10.1.0.1:80", "\x01"}) {
                 t.host().connections.push_back(fakehost::make_entry(20, addr, 80));
             }
             t.host().connections.push_back(fakehost::make_entry(20, std::string(100000, '1').c_str(), 80));
             t.host().connections.push_back(fakehost::make_entry(20, "::ffff:10.1.0.1", 80));  // the one match
         },
         [](Faults& t) {
             EXPECT_EQ(t.host().calls("KillProcessByPID"), Journal{"KillProcessByPID(20)"});
             EXPECT_EQ(t.host().calls("log(find NOT gold exe"),
                       Journal{"log(find NOT gold exe C:\\Apps\\app.exe, pid 20 access gold ip ::ffff:10.1.0.1, 80)"});
         }},
        {"OddPolicies", "odd policies: records without groups, groups without ranges, ranges that are no range",
         [](Faults& t) {
             t.host().policies.clear();
             DBDataControlPolicy5_Local empty;
             t.host().policies.push_back(empty);
             t.host().policies.push_back(fakehost::make_policy({{}, {}}));
             t.host().policies.push_back(fakehost::make_policy(
                 {{fakehost::make_range("10.1.0.9", "10.1.0.0", 1, 65535),
                   fakehost::make_range("10.1.0.0", "::ffff", 1, 65535), fakehost::make_range("", "", INT_MIN, INT_MAX),
                   fakehost::make_range("10.1.0.0", "10.1.0.9", 90, 80)}}));
             t.add_process(20, "C:\\Apps\\app.exe");
             t.host().connections.push_back(fakehost::make_entry(20, "10.1.0.1", 80));
             t.add_process(21, kReport);
             t.control({kReport});
         },
         [](Faults& t) {
             // Nothing protects the address; the core-module rule does not depend on ranges.
             EXPECT_EQ(t.host().calls("KillProcessByPID"), Journal{"KillProcessByPID(21)"});
         }},
        {"OddTerminationResults", "odd termination results are logged as they come and the message goes out",
         [](Faults& t) {
             t.add_process(20, kReport).kill_status = INT_MIN;
             t.add_process(21, "C:\\Apps\\app.exe").kill_status = INT_MAX;
             t.host().connections.push_back(fakehost::make_entry(21, "10.1.0.1", 80));
             t.control({kReport});
         },
         [](Faults& t) {
             // The address rule reacts where the walk meets pid 21; pid 20's second chance ends after the walk.
             EXPECT_EQ(t.host().calls("log(KillProcessByPID"),
                       (Journal{"log(KillProcessByPID C:\\Apps\\app.exe, pid 21 ret 2147483647)",
                                "log(KillProcessByPID C:\\Apps\\report.exe, pid 20 ret -2147483648)"}));
             EXPECT_EQ(t.host().messages.size(), 2u);
         }},
        {"FailingLogMessageStoreAndSnapshot", "a log, message store and snapshot that all fail change nothing",
         [](Faults& t) {
             t.host().log_result = -1;
             t.host().pop_msg_result = -1;
             t.host().netstat_snap_result = -1;
             t.add_process(20, kReport);
             t.add_process(21, "C:\\Apps\\app.exe");
             t.host().connections.push_back(fakehost::make_entry(21, "10.1.0.1", 80));
             t.control({kReport});
         },
         [](Faults& t) {
             EXPECT_EQ(t.host().calls("KillProcessByPID"), (Journal{"KillProcessByPID(21)", "KillProcessByPID(20)"}));
             EXPECT_EQ(t.host().messages.size(), 2u);
         }},
        {"ParentIdThatNamesNoProcess", "a parent id that names no process: the parent is left alone",
         [](Faults& t) {
             t.add_process(20, kIe).parent = 12345;
             t.host().connections.push_back(fakehost::make_entry(20, "10.1.0.1", 80));
         },
         [](Faults& t) {
             EXPECT_EQ(t.host().calls("GetFullPathNameByPID(12345)").size(), 1u);
             EXPECT_EQ(t.host().calls("KillProcessByPID"), Journal{"KillProcessByPID(20)"});
         }},
        {"HugeAndHostileVersionTextsAndPaths", "huge and hostile version texts and paths",
         [](Faults& t) {
             const std::string huge(65536, 'x');
             const std::string path = "C:\\Apps\\" + std::string(32768, 'p') + "\r\n*?.exe";
             t.add_process(20, path);
             fakehost::VersionInfo v;
             v.company_name = h(huge);
             v.product_name = h(std::string(4096, '*'));
             v.internal_name = h(huge + HString(kExemptionMarker).to_utf8().substr(0, 35));
             v.original_filename = h("\x01\x02.mui");
             t.host().versions[h(path).to_u16()] = v;
             t.host().write_windows_file("DornikGloConfigSys.arc",
                                         "[Main]\r\nCom=" + std::string(20000, '*') + "y\r\nOrg=\x01\x02\r\n");
             t.host().connections.push_back(fakehost::make_entry(20, "10.1.0.1", 80));
         },
         [](Faults& t) {
             // "Org=\x01\x02" plus ".mui" matches the original file name, so the process is exempt.
             EXPECT_TRUE(t.host().calls("KillProcessByPID").empty());
             EXPECT_TRUE(t.host().calls("is_system_process").empty());
         }},
        {"RandomExemptionFileThenMillionSeparators", "an exemption file of random bytes, then one of a million separators",
         [](Faults& t) {
             std::string noise;
             unsigned x = 12345;
             for (int i = 0; i < 200000; ++i) {
                 x = x * 1103515245u + 12345u;
                 noise.push_back(static_cast<char>(x >> 16));
             }
             t.host().write_windows_file("DornikGloConfigSys.arc", noise);
             t.add_process(20, "C:\\Apps\\app.exe").dies_when_killed = false;
             t.host().connections.push_back(fakehost::make_entry(20, "10.1.0.1", 80));
             t.host().on_sleep = [&t](unsigned long ms, int) {
                 if (ms == 5000) {
                     t.host().write_windows_file("DornikGloConfigSys.arc", "[Main]\r\nShort=" + std::string(1000000, '|'));
                 }
             };
         },
         [](Faults& t) {
             EXPECT_EQ(t.host().calls("KillProcessByPID"), (Journal{"KillProcessByPID(20)", "KillProcessByPID(20)"}));
         },
         2},
    };
    return cases;
}

// One test per script, named after it: Faults/EmptyAndOddAnswers.KeepTheWalkGoing/<name>.
class EmptyAndOddAnswers : public Faults, public ::testing::WithParamInterface<OddCase> {};

TEST_P(EmptyAndOddAnswers, KeepTheWalkGoing) {
    const OddCase& c = GetParam();
    SCOPED_TRACE(c.what);
    host().reset();
    protect_default_range();
    c.script(*this);
    run_walks(c.walks);
    c.check(*this);
}

INSTANTIATE_TEST_SUITE_P(Faults, EmptyAndOddAnswers, ::testing::ValuesIn(odd_cases()),
                         [](const ::testing::TestParamInfo<OddCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace watchdog_test
