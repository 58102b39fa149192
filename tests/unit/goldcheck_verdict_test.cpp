// goldcheck's verdicts from the watchdog's decision trace: the watchdog's own code runs one
// cycle on the fake host with the verdict recorder as its trace observer, and each kind of
// verdict comes out with its reasons. The same table runs against a build whose exemption test
// makes its checks in another order with the same outcome (gold_goldcheck_reordered_tests):
// the reasons do not depend on the order of the watchdog's library calls.
#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "agent/goldcheck/verdict_recorder.h"
#include "fakehost.h"
#include "watchdog/hthread_check_golden_safe.h"
#include "watchdog/screening_trace.h"

namespace {

using fakehost::Host;
using goldcheck::Verdict;

// The tests write their text as UTF-8, while the fake host and the watchdog take HString.
HString h(const std::string& utf8) { return HString::from_utf8(utf8); }

// The expected reasons spell these ids out as "pid 40" and "pid 39", so a change here has to be
// made in those texts too.
constexpr std::uint32_t kPid = 40;
constexpr std::uint32_t kParentPid = 39;
// Exempts a program whose internal name carries it. The cases use it both alone and behind a
// prefix.
const char* const kMarker = "36995754-7006-480C-908F-21A764A96216";

// One scripted situation and the verdict for process kPid.
struct Case {
    // Becomes part of the GoogleTest name, so it has to be unique and may hold only letters,
    // digits and underscores.
    const char* name;
    // Runs after the host was reset and given the Finance policy with its range and the process
    // with id 4, so a script may change policies[0] directly.
    std::function<void(Host&)> script;
    Verdict::Kind kind;
    std::string detail;   // skip_reason, exempt_by, or rule
    // %CORE% stands for the full path of the core module, which is known only once the host is set
    // up; the test fills it in before comparing.
    std::string reasons;  // the reason chain, " -> " between steps
    // The process whose verdict is looked up. Cases about the parent or about id 4 set it; the
    // others leave it at kPid.
    std::uint32_t pid = kPid;
};

// GoogleTest finds this by its name and prints the case through it. Otherwise it would show the
// raw bytes of the struct.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// Indexing creates the process if it is not there yet; for one that exists only the path changes.
void add(Host& host, std::uint32_t pid, const std::string& path) { host.processes[pid].path = h(path); }

void policy(Host& host, bool with_range) {
    DBDataControlPolicy5_Local p = with_range
                                       ? fakehost::make_policy({{fakehost::make_range("10.1.0.0", "10.1.255.255", 80, 443)}})
                                       : fakehost::make_policy({});
    p.name = h("Finance");
    if (with_range) p.ip_groups[0].name = h("servers");
    // Supplies the entry that the reason quotes as apps 'ledger.exe'. Which programs count as
    // controlled is scripted separately, through host.classify.
    p.app_patterns.push_back(h("ledger.exe"));
    host.policies.push_back(p);
}

// Scripts the classification as a pair: controlled by name, then controlled by identity. Only a
// file named exactly ledger.exe, in lower case, is controlled here, and by name alone.
void control_ledger(Host& host) {
    host.classify = [](const HString& path, const HFileVersion2*) {
        return std::make_pair(path.get_short_name().to_utf8() == "ledger.exe", false);
    };
}

// Writes the exemption file with a single section. The caller passes complete lines, each with its
// own line end.
void exemptions(Host& host, const std::string& main_section) {
    host.write_windows_file("DornikGloConfigSys.arc", "[Main]\r\n" + main_section);
}

// Gives the file at this path its version data. The company is the same for every program, so both
// the exemption and the identity "Com=Example*" match whatever gets its version here.
void version(Host& host, const std::string& path, const std::string& original, const std::string& internal) {
    fakehost::VersionInfo v;
    v.original_filename = h(original);
    v.internal_name = h(internal);
    v.company_name = h("Example Ltd");
    host.versions[h(path).to_u16()] = v;
}

// The name is appended without a separator, so system32_dir has to end with one.
std::string core(Host& host) { return (host.system32_dir + HString(L"MorvinCore.dll")).to_utf8(); }

// A program of the Finance policy's identity (its company), named `name`, also by name or not,
// with the core module loaded.
void controlled_with_identity(Host& host, const std::string& name, bool by_name) {
    const std::string path = "C:\\Ledger\\" + name;
    add(host, kPid, path);
    // The original name stays ledger.exe even when the file itself is called otherwise, as in the
    // case with renamed.exe.
    version(host, path, "ledger.exe", "");
    // Needs the policy to exist already, which holds because the test adds it before it runs the
    // script.
    host.policies[0].app_identities.push_back(h("Com=Example*"));
    host.classify = [by_name](const HString&, const HFileVersion2*) { return std::make_pair(by_name, true); };
    // With the module loaded both identity cases end in "left alone", so they differ only in what
    // the reason names as the cause of control.
    host.processes[kPid].modules.push_back(h(core(host)));
}

std::vector<Case> cases() {
    // The scripts capture this by value because they run after cases() has returned.
    const std::string app = "C:\\Apps\\app.exe";
    return {
        {"IdleAndSystemIds", [](Host&) {}, Verdict::Kind::skip, "id", "id 4 is the idle or System process: not examined", 4},
        {"TheAgentItself",
         [](Host& host) {
             host.exe_path = h("C:\\Agent\\agent.exe");
             add(host, kPid, "C:\\Agent\\agent.exe");
         },
         Verdict::Kind::skip, "agent", "the agent itself (its path begins with the agent's): not examined"},
        {"NoImagePath", [](Host& host) { add(host, kPid, ""); }, Verdict::Kind::skip, "no-image",
         "no image path (gone, or closed to us): not examined"},
        {"ExemptByShortName",
         [app](Host& host) {
             add(host, kPid, app);
             // Entries are separated by a bar, and the second one matches although its case
             // differs. The reason quotes the pattern as the file has it and the name as the
             // program has it.
             exemptions(host, "Short=other.exe|APP.exe\r\n");
         },
         Verdict::Kind::exempt, "file", "exempt: exemption file key Short, pattern 'APP.exe' matches 'app.exe'"},
        {"ExemptByOriginalNameOfALanguageFile",
         [app](Host& host) {
             add(host, kPid, app);
             version(host, app, "appres.dll.mui", "");
             // The file lists appres.dll, but the program's original name is appres.dll.mui. The
             // reason has to show the pattern with the suffix added, since that is the form that
             // matched.
             exemptions(host, "Org=appres.dll\r\n");
         },
         Verdict::Kind::exempt, "file", "exempt: exemption file key Org, pattern 'appres.dll.mui' matches 'appres.dll.mui'"},
        {"ExemptByCompany",
         [app](Host& host) {
             add(host, kPid, app);
             version(host, app, "app.exe", "");
             exemptions(host, "Com=Example*\r\n");
         },
         Verdict::Kind::exempt, "file", "exempt: exemption file key Com, pattern 'Example*' matches 'Example Ltd'"},
        {"ExemptByTheMarker",
         [app](Host& host) {
             add(host, kPid, app);
             // The prefix shows that the marker is also found when the internal name does not
             // begin with it.
             version(host, app, "app.exe", std::string("x-") + kMarker);
         },
         Verdict::Kind::exempt, "marker", "exempt: its internal name carries the exemption marker"},
        {"DevenvIsRefusedWhateverTheFileSays",
         [app](Host& host) {
             add(host, kPid, app);
             version(host, app, "devenv.exe", kMarker);
             // Both the marker and this line would exempt the program, yet the refusal wins. The
             // process then goes through the remaining checks like any other, which is why further
             // steps follow in the chain.
             exemptions(host, "Short=app.exe\r\n");
         },
         Verdict::Kind::leave, "",
         "not exempt: a program whose original file name is devenv.exe never is -> not controlled by any policy -> no "
         "connection in a protected range -> left alone"},
        {"NlnotesIsRefusedWhateverTheFileSays",
         [](Host& host) {
             // Here the refusal goes by the file's own name, in any case, while for devenv.exe it
             // goes by the original name in the version data.
             add(host, kPid, "C:\\Notes\\NLNOTES.EXE");
             exemptions(host, "Short=nlnotes.exe\r\n");
         },
         Verdict::Kind::leave, "",
         "not exempt: a program named nlnotes.exe never is -> not controlled by any policy -> no connection in a "
         "protected range -> left alone"},
        {"SystemProcess",
         [](Host& host) {
             add(host, kPid, "C:\\windows\\system32\\svc.exe");
             host.processes[kPid].system = true;
         },
         Verdict::Kind::system, "", "system process (its image lies in the Windows folder): not examined further"},
        {"ControlledWithTheCoreModule",
         [](Host& host) {
             add(host, kPid, "C:\\Ledger\\ledger.exe");
             control_ledger(host);
             host.processes[kPid].modules.push_back(h(core(host)));
         },
         Verdict::Kind::leave, "",
         "controlled by policy 'Finance' (apps 'ledger.exe') -> core module loaded from %CORE% -> left alone"},
        {"ControlledWithoutTheCoreModule",
         [](Host& host) {
             add(host, kPid, "C:\\Ledger\\ledger.exe");
             control_ledger(host);
             // A module of the right name from another folder does not count as the core module.
             // The reason names that folder, as found by the module lookup in the test.
             host.processes[kPid].modules.push_back(h("C:\\Ledger\\MorvinCore.dll"));
         },
         Verdict::Kind::terminate, "core-module",
         "controlled by policy 'Finance' (apps 'ledger.exe') -> core module not loaded from %CORE% (loaded from "
         "C:\\Ledger\\MorvinCore.dll) -> a second chance of 2 s would follow after the walk (one wait for the whole scan) -> would be terminated"},
        // Its second chance ends after the walk, when later processes have been screened: what
        // follows the wait is still its own.
        {"ControlledWithoutTheCoreModuleScreenedBeforeOthers",
         [app](Host& host) {
             add(host, kPid, "C:\\Ledger\\ledger.exe");
             add(host, kPid + 1, app);
             // This later process is controlled as well but has the module loaded. If its result
             // were credited to kPid, the verdict would no longer be terminate.
             add(host, kPid + 2, "C:\\Ledger\\ledger.exe");
             host.processes[kPid + 2].modules.push_back(h(core(host)));
             control_ledger(host);
         },
         Verdict::Kind::terminate, "core-module",
         "controlled by policy 'Finance' (apps 'ledger.exe') -> core module not loaded from %CORE% (not loaded at all) "
         "-> a second chance of 2 s would follow after the walk (one wait for the whole scan) -> would be terminated"},
        {"ConnectedToAProtectedAddress",
         [app](Host& host) {
             add(host, kPid, app);
             host.connections.push_back(fakehost::make_entry(kPid, "10.1.2.3", 443));
             // Lies outside the range by its address, so only the first connection may appear in
             // the reasons.
             host.connections.push_back(fakehost::make_entry(kPid, "10.2.0.1", 443));
         },
         Verdict::Kind::terminate, "protected-address",
         "not controlled by any policy -> connection to 10.1.2.3:443 is in range 10.1.0.0-10.1.255.255:80-443 of group "
         "'servers', policy 'Finance' -> would be terminated"},
        {"ConnectedElsewhere",
         [app](Host& host) {
             add(host, kPid, app);
             // The address is inside the range but port 8080 is above 443; both have to match for
             // the connection to count.
             host.connections.push_back(fakehost::make_entry(kPid, "10.1.2.3", 8080));
         },
         Verdict::Kind::leave, "", "not controlled by any policy -> no connection in a protected range -> left alone"},
        {"InternetExplorerTakesItsParentFirst",
         [](Host& host) {
             add(host, kParentPid, "C:\\IE\\iexplore.exe");
             // Parent and child differ in the case of their names and still have to be taken as
             // the same program.
             add(host, kPid, "C:\\IE\\IEXPLORE.EXE");
             host.processes[kPid].parent = kParentPid;
             host.connections.push_back(fakehost::make_entry(kPid, "10.1.0.9", 80));
         },
         Verdict::Kind::terminate, "protected-address",
         "not controlled by any policy -> connection to 10.1.0.9:80 is in range 10.1.0.0-10.1.255.255:80-443 of group "
         "'servers', policy 'Finance' -> its parent iexplore.exe, pid 39, would be terminated first -> would be "
         "terminated"},
        {"TheParentOfInternetExplorer",
         [](Host& host) {
             add(host, kParentPid, "C:\\IE\\iexplore.exe");
             add(host, kPid, "C:\\IE\\iexplore.exe");
             host.processes[kPid].parent = kParentPid;
             // Only the child has a connection. The parent is terminated on its account, so its
             // rule is iexplore-parent and its chain names no connection.
             host.connections.push_back(fakehost::make_entry(kPid, "10.1.0.9", 80));
         },
         Verdict::Kind::terminate, "iexplore-parent",
         "the iexplore.exe parent of pid 40, which would be terminated: it goes first -> not controlled by any policy "
         "-> would be terminated",
         kParentPid},
        {"AConnectionElsewhereBeforeAProtectedOne",
         [app](Host& host) {
             add(host, kPid, app);
             // The first connection fails on its port, the second on its address, and only the
             // third is in range. The search therefore must not stop at the first connection of
             // the process.
             host.connections.push_back(fakehost::make_entry(kPid, "10.1.2.3", 8080));
             host.connections.push_back(fakehost::make_entry(kPid, "10.2.0.1", 443));
             host.connections.push_back(fakehost::make_entry(kPid, "10.1.2.4", 443));
         },
         Verdict::Kind::terminate, "protected-address",
         "not controlled by any policy -> connection to 10.1.2.4:443 is in range 10.1.0.0-10.1.255.255:80-443 of group "
         "'servers', policy 'Finance' -> would be terminated"},
        {"OverlappingRangesOfAGroupNameTheFirstThatHolds",
         [app](Host& host) {
             add(host, kPid, app);
             host.policies[0].ip_groups[0].ip_ranges.push_back(fakehost::make_range("10.1.2.0", "10.1.2.255", 443, 443));
             host.connections.push_back(fakehost::make_entry(kPid, "10.1.2.3", 443));
         },
         Verdict::Kind::terminate, "protected-address",
         "not controlled by any policy -> connection to 10.1.2.3:443 is in range 10.1.0.0-10.1.255.255:80-443 of group "
         "'servers', policy 'Finance' -> would be terminated"},
        {"AConnectionInTwoGroupsNamesBoth",
         [app](Host& host) {
             add(host, kPid, app);
             // A whole policy is built just to obtain a group from it; the group is then copied
             // into the Finance policy. Unlike two ranges of one group, two matching groups give a
             // step each. A range with a single port is printed as ":443", not as "443-443".
             DBDataControlPolicy5_Local inner =
                 fakehost::make_policy({{fakehost::make_range("10.1.2.0", "10.1.2.255", 443, 443)}});
             inner.ip_groups[0].name = h("inner");
             host.policies[0].ip_groups.push_back(inner.ip_groups[0]);
             host.connections.push_back(fakehost::make_entry(kPid, "10.1.2.3", 443));
         },
         Verdict::Kind::terminate, "protected-address",
         "not controlled by any policy -> connection to 10.1.2.3:443 is in range 10.1.0.0-10.1.255.255:80-443 of group "
         "'servers', policy 'Finance' -> connection to 10.1.2.3:443 is in range 10.1.2.0-10.1.2.255:443 of group "
         "'inner', policy 'Finance' -> would be terminated"},
        // By name and by identity: the name is what the reason gives.
        {"ControlledByNameAndIdentity", [](Host& host) { controlled_with_identity(host, "ledger.exe", true); },
         Verdict::Kind::leave, "",
         "controlled by policy 'Finance' (apps 'ledger.exe') -> core module loaded from %CORE% -> left alone"},
        {"ControlledByIdentityOnly", [](Host& host) { controlled_with_identity(host, "renamed.exe", false); },
         Verdict::Kind::leave, "",
         "controlled by policy 'Finance' (identity 'Com=Example*') -> core module loaded from %CORE% -> left alone"},
        // An iexplore.exe parent terminated for a connection of its own is terminated by that rule,
        // also when (as in a dry run) it is still there when its child is screened.
        {"TheParentOfInternetExplorerWithAProtectedConnectionOfItsOwn",
         [](Host& host) {
             add(host, kParentPid, "C:\\IE\\iexplore.exe");
             add(host, kPid, "C:\\IE\\iexplore.exe");
             host.processes[kPid].parent = kParentPid;
             host.processes[kParentPid].dies_when_killed = false;
             host.connections.push_back(fakehost::make_entry(kParentPid, "10.1.0.8", 80));
             host.connections.push_back(fakehost::make_entry(kPid, "10.1.0.9", 80));
         },
         Verdict::Kind::terminate, "protected-address",
         "not controlled by any policy -> connection to 10.1.0.8:80 is in range 10.1.0.0-10.1.255.255:80-443 of group "
         "'servers', policy 'Finance' -> would be terminated",
         kParentPid},
    };
}

// The search goes on behind the inserted text, so a replacement that contains the searched text is
// not replaced again. The searched text must not be empty, as that is found at every position.
std::string replace_all(std::string s, const std::string& from, const std::string& to) {
    for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
        s.replace(at, from.size(), to);
    }
    return s;
}

// Puts the arrow between steps only: "a" and "b" give "a -> b", one step stays as it is, and no
// steps give an empty string.
std::string joined(const std::vector<std::string>& steps) {
    std::string out;
    for (const std::string& s : steps) out += (out.empty() ? "" : " -> ") + s;
    return out;
}

class Verdicts : public ::testing::TestWithParam<Case> {};

// Sets up the host, lets the watchdog run until it pauses outside a second chance, then has the
// recorder turn what it observed into a scan and compares the verdict of one process.
TEST_P(Verdicts, ComeWithTheirReasons) {
    const Case& c = GetParam();
    Host& host = Host::get();
    // The fake host is shared by all tests, so whatever an earlier one scripted has to be cleared
    // first.
    host.reset();
    policy(host, true);
    add(host, 4, "");
    c.script(host);

    // Where a module named like the core module is loaded from: the fake's module list.
    goldcheck::VerdictRecorder recorder([&host](std::uint32_t pid, const HString& module) {
        std::vector<std::string> out;
        // Compares file names without their folders and returns the full paths, so a copy loaded
        // from elsewhere is listed too.
        for (const HString& m : host.processes[pid].modules) {
            if (m.get_short_name().is_equal(module.get_short_name(), false)) out.push_back(m.to_utf8());
        }
        return out;
    });
    // Has to be in place before the run starts, since the recorder learns about the walk only
    // through these calls.
    screening_trace::set_observer(&recorder);
    // The watchdog's sleeps serve as the place to stop it. If the recorder expects a second
    // chance, the sleep returns at once and the run goes on to check again; at any other pause the
    // exception ends the run.
    host.on_sleep = [&recorder](unsigned long, int) {
        if (recorder.next_pause() != goldcheck::VerdictRecorder::Pause::second_chance) throw fakehost::StopRun{};
    };
    EXPECT_THROW(HThreadCheckGoldenSafe::pins()->run(), fakehost::StopRun);
    // The recorder is a local object, so the watchdog must not keep a pointer to it. This comes
    // before the ASSERT below, which may leave the test early.
    screening_trace::set_observer(nullptr);
    // The exception alone does not prove that the processes were examined, because a pause before
    // the walk would end the run in the same way.
    ASSERT_TRUE(recorder.walked());

    goldcheck::Scan scan;
    recorder.finish(scan);
    // Points into scan.verdicts, so the scan must not change while it is in use.
    const Verdict* v = nullptr;
    for (const Verdict& each : scan.verdicts) {
        if (each.pid == c.pid) v = &each;
    }
    ASSERT_NE(v, nullptr);
    // One side is made a std::string so that the texts are compared and not their addresses. Going
    // by name also makes a failure readable.
    EXPECT_EQ(goldcheck::kind_name(v->kind), std::string(goldcheck::kind_name(c.kind)));
    // Picks the field that explains this kind of verdict. For leave and system that is the rule,
    // which has to be empty.
    const std::string detail = v->kind == Verdict::Kind::skip     ? v->skip_reason
                               : v->kind == Verdict::Kind::exempt ? v->exempt_by
                                                                  : v->rule;
    EXPECT_EQ(detail, c.detail);
    // The path is taken from the host as the script left it, so a case may change the system
    // folder and still match.
    EXPECT_EQ(joined(goldcheck::reasons(*v)), replace_all(c.reasons, "%CORE%", core(host)));
    EXPECT_EQ(scan.policies, 1);
}

// Each case becomes a test of its own, named after it, so a single situation can be run with a
// filter.
INSTANTIATE_TEST_SUITE_P(OfEachKind, Verdicts, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace

namespace {

// The run the scan saw is read when the watchdog screens the process, before any second chance:
// a program that ends during the wait keeps the creation time of the run that was screened, and a
// skipped id is never read.
TEST(VerdictRuns, ReadWhenTheProcessIsScreened) {
    Host& host = Host::get();
    host.reset();
    policy(host, true);
    add(host, 4, "");
    control_ledger(host);
    // Controlled by its name but without the core module, so the watchdog grants it the second
    // chance this test needs.
    add(host, kPid, "C:\\Apps\\ledger.exe");
    goldcheck::VerdictRecorder::Probes probes;
    probes.run_of = [&host](std::uint32_t pid, std::uint64_t& created, std::uint64_t& seen) {
        // The value shows when it was read: 1040 for kPid while the process exists, 0 after it has
        // gone.
        created = host.processes.count(pid) ? 1000u + pid : 0u;
        seen = 7;
    };
    // No module lookup is passed, since this test does not compare reasons.
    goldcheck::VerdictRecorder recorder(nullptr, probes);
    screening_trace::set_observer(&recorder);
    host.on_sleep = [&recorder, &host](unsigned long, int) {
        // The check comes first, so the process is removed only during the second chance and not
        // at the pause that ends the run.
        if (recorder.next_pause() != goldcheck::VerdictRecorder::Pause::second_chance) throw fakehost::StopRun{};
        host.processes.erase(kPid);  // the program ends during its second chance
    };
    EXPECT_THROW(HThreadCheckGoldenSafe::pins()->run(), fakehost::StopRun);
    screening_trace::set_observer(nullptr);
    goldcheck::Scan scan;
    recorder.finish(scan);
    // Both verdicts are still there although one of the processes has ended by now.
    ASSERT_EQ(scan.verdicts.size(), 2u);
    EXPECT_EQ(scan.verdicts[0].pid, 4u);
    // Had the probe been asked about this id, the two values would be 1004 and 7; the zeros show
    // that it was not.
    EXPECT_EQ(scan.verdicts[0].created, 0u);
    EXPECT_EQ(scan.verdicts[0].seen, 0u);
    EXPECT_EQ(scan.verdicts[1].pid, kPid);
    // A read after the wait would have given 0, so 1040 shows that the value was taken before the
    // process ended.
    EXPECT_EQ(scan.verdicts[1].created, 1000u + kPid);
    EXPECT_EQ(scan.verdicts[1].seen, 7u);
}

}  // namespace
