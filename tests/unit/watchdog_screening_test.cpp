// Screening of one process id: which processes are passed over, in which order the tests run,
// and what the policy test receives.
#include "watchdog_support.h"

namespace watchdog_test {
namespace {

using Screening = WatchdogTest;

const char* const kApp = "C:\\Apps\\app.exe";

// The seven texts all differ, so a text copied into the wrong field cannot compare equal.
// legal_copyright is left alone because the screening does not copy it.
fakehost::VersionInfo full_version() {
    fakehost::VersionInfo v;
    v.version_text_1 = h("1.2.3.4");
    v.version_text_2 = h("5.6.7.8");
    v.file_description = h("App Description");
    v.product_name = h("App Product");
    v.company_name = h("App Company");
    v.internal_name = h("AppInternal");
    v.original_filename = h("apporig.exe");
    v.version_flag = 0xA5;  // a value no constructor leaves behind
    return v;
}

// The four skipped paths are an exact match, a match in other case, one that only begins with the
// agent's path, and an empty one. Pid 14 shares just the directory, so it alone goes on to the
// version read.
TEST_F(Screening, TheAgentItselfAndEmptyPathsAreNotExamined) {
    protect_default_range();
    // run() reads the agent's path once, before its loop, so it has to be set before the run
    // starts.
    host().exe_path = h("C:\\Program Files\\Agent\\agentsvc.exe");
    add_process(10, "C:\\Program Files\\Agent\\agentsvc.exe");
    add_process(11, "c:\\program files\\agent\\AGENTSVC.EXE");
    add_process(12, "C:\\Program Files\\Agent\\agentsvc.exe.old\\tool.exe");
    add_process(13, "");
    add_process(14, "C:\\Program Files\\Agent\\other.exe");
    run_until_sleep(1);

    // The path is what decides, so even a skipped process costs one lookup: five pids, five calls.
    EXPECT_EQ(host().calls("GetFullPathNameByPID").size(), 5u);
    EXPECT_EQ(host().calls("HFileVersion::get"),
              (std::vector<std::string>{"HFileVersion::get(C:\\Program Files\\Agent\\other.exe)"}));
}

TEST_F(Screening, ExemptAndSystemProcessesStopTheScreeningInOrder) {
    const std::string p(kApp);
    // GetWindowsDir(0) is journalled by is_exempt_process when it builds the exemption file's
    // name, and so marks the point where the exemption check begins.
    const std::vector<std::string> head = {"GetFullPathNameByPID(20)", "HFileVersion::get(" + p + ")", "GetWindowsDir(0)"};
    struct Case {
        const char* name;
        bool exempt;
        bool system;
        std::vector<std::string> tail;  // after the exemption check
    };
    // The exempt case is a system process too: if the system test ran first, its call would show
    // up in the journal.
    const Case cases[] = {
        {"exempt", true, true, {}},
        {"system", false, true, {"is_system_process(" + p + ")"}},
        {"neither", false, false, {"is_system_process(" + p + ")", "check_process_in_mark(" + p + ")"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // SetUp runs once per test, not per case. Without this reset the first case's exemption
        // file would also exempt the later two.
        host().reset();
        protect_default_range();
        add_process(20, kApp).system = c.system;
        if (c.exempt) {
            host().write_windows_file("DornikGloConfigSys.arc", "[Main]\r\nShort=app.exe\r\n");
        }
        // With a policy present the first pause is the one that closes a cycle, so stopping there
        // leaves exactly one complete walk.
        run_until_sleep(1);
        std::vector<std::string> expected = head;
        expected.insert(expected.end(), c.tail.begin(), c.tail.end());
        EXPECT_EQ(first_walk(), expected);
    }
}

TEST_F(Screening, EitherPolicyResultMakesTheProcessControlled) {
    struct Case {
        bool by_name;
        bool by_identity;
        bool controlled;
    };
    const Case cases[] = {{true, false, true}, {false, true, true}, {true, true, true}, {false, false, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.by_name << "," << c.by_identity);
        host().reset();
        protect_default_range();
        add_process(20, kApp);
        // The address lies in the protected range, so an uncontrolled process also leaves a
        // finding in the log.
        host().connections.push_back(fakehost::make_entry(20, "10.1.0.5", 443));
        host().classify = [c](const HString&, const HFileVersion2*) { return std::make_pair(c.by_name, c.by_identity); };
        // A controlled process without the core module causes a pause of its own before the second
        // module test. The cycle pause is then the second one; stopping at the first would cut the
        // reaction short.
        run_until_sleep(c.controlled ? 2 : 1);

        // Two calls are the test before and after that pause; zero shows that the process went to
        // the address rule instead.
        EXPECT_EQ(host().calls("is_load_dll_by_pid").size(), c.controlled ? 2u : 0u);
        ASSERT_GE(host().log_lines.size(), 3u);
        const std::string& finding = host().log_lines[2].message;  // the line after the two start lines
        EXPECT_EQ(finding.rfind(c.controlled ? "find gold exe " : "find NOT gold exe ", 0), 0u) << finding;
    }
}

TEST_F(Screening, ThePolicyTestGetsTheVersionRecordCopiedFieldByField) {
    protect_default_range();
    add_process(20, kApp);
    host().versions[h(kApp).to_u16()] = full_version();
    run_until_sleep(1);

    ASSERT_EQ(host().mark_calls.size(), 1u);
    const Host::MarkCall& call = host().mark_calls[0];
    const fakehost::VersionInfo v = full_version();
    EXPECT_EQ(call.path, h(kApp));
    EXPECT_EQ(call.version.version_text_1, v.version_text_1);
    EXPECT_EQ(call.version.version_text_2, v.version_text_2);
    EXPECT_EQ(call.version.file_description, v.file_description);
    EXPECT_EQ(call.version.product_name, v.product_name);
    EXPECT_EQ(call.version.company_name, v.company_name);
    EXPECT_EQ(call.version.internal_name, v.internal_name);
    EXPECT_EQ(call.version.original_filename, v.original_filename);
    EXPECT_EQ(call.version.version_flag, v.version_flag);
    // A field that is not copied must keep the value its constructor gives it.
    EXPECT_EQ(call.version.legal_copyright, HFileVersion2().legal_copyright);
    // The index and match kind go in as zero, and nothing from an earlier process reaches them,
    // since each screening declares its own.
    EXPECT_EQ(call.policy_index_in, 0);
    EXPECT_EQ(call.match_kind_in, 0);
    EXPECT_FALSE(call.include_disabled);
}

TEST_F(Screening, TheExemptionCheckGetsEachVersionTextCopied) {
    // Each key of the file names only the text copied into its own field: an exemption for every
    // key shows that every text reached the check.
    const fakehost::VersionInfo v = full_version();
    // "Short" is absent because it is compared with the file name from the path, not with a
    // version text.
    const std::pair<const char*, HString> keys[] = {
        {"Org", v.original_filename}, {"Com", v.company_name},  {"Product", v.product_name},
        {"Desc", v.file_description}, {"Int", v.internal_name},
    };
    for (const auto& k : keys) {
        SCOPED_TRACE(k.first);
        host().reset();
        protect_default_range();
        add_process(20, kApp);
        host().versions[h(kApp).to_u16()] = v;
        host().write_windows_file("DornikGloConfigSys.arc",
                                  std::string("[Main]\r\n") + k.first + "=" + k.second.to_utf8() + "\r\n");
        run_until_sleep(1);
        // The system test directly follows the exemption check, so its absence means the entry
        // matched.
        EXPECT_TRUE(host().calls("is_system_process").empty());
    }
}

// The result of the version read is ignored: the texts stay empty and the process still reaches
// the policy test.
TEST_F(Screening, AnEmptyVersionRecordIsScreenedAllTheSame) {
    protect_default_range();
    add_process(20, kApp);  // no version resource: the reader reports failure
    run_until_sleep(1);
    EXPECT_EQ(host().calls("check_process_in_mark"),
              (std::vector<std::string>{"check_process_in_mark(" + std::string(kApp) + ")"}));
}

}  // namespace
}  // namespace watchdog_test
