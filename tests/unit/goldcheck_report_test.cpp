// goldcheck's output: the JSON field names tools rely on, the table's order, and the options.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/goldcheck/options.h"
#include "agent/goldcheck/report.h"

namespace {

using goldcheck::Verdict;

// Builds the scan that both renderer tests read. The verdicts go in as pids 20, 24, 28 and 4, an
// order that differs from the printed one: the terminated process is third here and has to come
// out first. No verdict is of kind system, so that count is 0 in the summaries.
goldcheck::Scan sample_scan() {
    goldcheck::Scan s;
    s.policy_file = "C:\\gold\\policy.ini";
    s.agent = "C:\\gold\\goldhost.exe";
    s.policies = 1;
    // The kind stays at its default. The summaries count this process as left alone, so they also
    // depend on that default being leave.
    Verdict leave;
    leave.pid = 20;
    leave.path = "C:\\a\\viewer.exe";
    s.verdicts.push_back(leave);
    Verdict ex;
    ex.kind = Verdict::Kind::exempt;
    ex.pid = 24;
    ex.path = "C:\\a\\e.exe";
    ex.exempt_by = "file";
    ex.exempt_key = "Short";
    ex.exempt_pattern = "e*.exe";
    ex.exempt_text = "e.exe";
    s.verdicts.push_back(ex);
    Verdict t;
    t.kind = Verdict::Kind::terminate;
    t.pid = 28;
    t.path = "C:\\a\\\"odd\"\t.exe";
    t.rule = "protected-address";
    // Filled by position: policy, group, range, remote address, remote port. A field moved in the
    // struct would put these values under the wrong JSON names.
    t.hits.push_back({"Finance", "servers", "10.0.0.1-10.0.0.9:80-443", "10.0.0.5", 443});
    t.messages.push_back("blocked");
    s.verdicts.push_back(t);
    Verdict skip;
    skip.kind = Verdict::Kind::skip;
    skip.pid = 4;
    skip.skip_reason = "id";
    s.verdicts.push_back(skip);
    return s;
}

// Compares one process object as a whole, then the head, the tail and single fragments of the
// document. On a failure most checks print the whole JSON.
TEST(GoldcheckReport, JsonHasTheDocumentedFieldsInOrder) {
    const std::string json = goldcheck::render_json(sample_scan(), false);
    // The complete object of pid 28 in one string, so a field that is renamed, dropped or moved
    // breaks the match. Fields that do not apply are written as null and not left out, and the
    // steps of the reason chain follow as an array.
    const std::string terminated =
        "{\"pid\": 28, \"path\": \"C:\\\\a\\\\\\\"odd\\\"\\u0009.exe\", \"verdict\": \"terminate\", "
        "\"rule\": \"protected-address\", \"skip_reason\": null, \"exempt\": null, \"refused_by\": null, "
        "\"controlled\": null, \"core_module\": null, \"second_chance\": false, \"connections\": [{\"policy\": "
        "\"Finance\", \"group\": \"servers\", \"range\": \"10.0.0.1-10.0.0.9:80-443\", \"remote_address\": "
        "\"10.0.0.5\", \"remote_port\": 443}], \"parent_first\": null, \"parent_of\": null, \"messages\": "
        "[\"blocked\"], \"reasons\": [\"not controlled by any policy\", \"connection to 10.0.0.5:443 is in range "
        "10.0.0.1-10.0.0.9:80-443 of group 'servers', policy 'Finance'\", \"would be terminated\"]}";
    EXPECT_NE(json.find(terminated), std::string::npos) << json;
    // The counterpart of the null above: for an exempt process the same field holds an object with
    // the key, the pattern and the text it matched.
    EXPECT_NE(json.find("\"exempt\": {\"by\": \"file\", \"key\": \"Short\", \"pattern\": \"e*.exe\", \"text\": \"e.exe\"}"),
              std::string::npos);
    // With start position 0, rfind can only match at the very beginning, so a result of 0 means
    // that the document begins with this text.
    EXPECT_EQ(json.rfind("{\"policy_file\": \"C:\\\\gold\\\\policy.ini\", \"agent\": \"C:\\\\gold\\\\goldhost.exe\", "
                         "\"policies\": 1, \"processes\": [",
                         0),
              0u)
        << json;
    // The five counts add up to the number of processes: 1 + 1 + 0 + 1 + 1 = 4. A count of zero is
    // written too, and the closing braces with the newline show that the summary comes last.
    EXPECT_NE(json.find("\"summary\": {\"processes\": 4, \"terminate\": 1, \"exempt\": 1, \"system\": 0, \"skip\": 1, "
                        "\"leave\": 1}}\n"),
              std::string::npos)
        << json;
    // Terminated first, then exempt, then the rest in the watchdog's order.
    const std::size_t p28 = json.find("\"pid\": 28"), p24 = json.find("\"pid\": 24"), p20 = json.find("\"pid\": 20"),
                      p4 = json.find("\"pid\": 4,");
    // Pids 20 and 4 keep the order in which sample_scan added them. The comma in the search for
    // pid 4 keeps it from stopping at a longer pid that begins with 4.
    EXPECT_TRUE(p28 < p24 && p24 < p20 && p20 < p4) << json;
}

TEST(GoldcheckReport, OnlyAffectedAndTableOrder) {
    const goldcheck::Scan s = sample_scan();
    // With true as second argument the terminated process stays in the list, while the exempt one
    // is dropped from it.
    const std::string json = goldcheck::render_json(s, true);
    EXPECT_NE(json.find("\"pid\": 28"), std::string::npos);
    EXPECT_EQ(json.find("\"pid\": 24"), std::string::npos);
    EXPECT_NE(json.find("\"processes\": 4"), std::string::npos) << "the summary still counts every process";

    const std::string table = goldcheck::render_table(s, false);
    std::vector<std::string> lines;
    // Splits the table at its newlines: b is set inside the substr call, then a moves to the
    // character after it. This counts on the last line ending in a newline as well, and that
    // newline adds no empty line to the result.
    for (std::size_t a = 0, b; a < table.size(); a = b + 1) lines.push_back(table.substr(a, (b = table.find('\n', a)) - a));
    // One header, four processes and one line of totals. This has to be an ASSERT, because the
    // checks below index into the lines.
    ASSERT_EQ(lines.size(), 6u) << table;
    EXPECT_EQ(lines[0].rfind("VERDICT", 0), 0u);
    EXPECT_EQ(lines[1].rfind("TERMINATE", 0), 0u);
    EXPECT_EQ(lines[2].rfind("exempt", 0), 0u);
    EXPECT_EQ(lines[3].rfind("left alone", 0), 0u);
    EXPECT_EQ(lines[4].rfind("skipped", 0), 0u);
    // The totals line follows the rows and names the policy file. The wording has no singular
    // form, so one policy reads "1 policies".
    EXPECT_EQ(lines[5],
              "4 processes: 1 would be terminated, 1 exempt, 0 system, 1 skipped, 1 left alone "
              "(policy file C:\\gold\\policy.ini, 1 policies)");
    // Aligned: the WHY column starts at one offset on every row.
    const std::size_t why = lines[0].find("WHY");
    for (int i = 1; i <= 4; ++i) EXPECT_NE(lines[i].find("  ", why - 2), std::string::npos);
    // The first step of each reason chain has to begin exactly below the W of WHY, whatever the
    // length of the path before it.
    EXPECT_EQ(lines[1].find("not controlled"), why) << table;
    EXPECT_EQ(lines[2].find("exempt: exemption file key Short, pattern 'e*.exe' matches 'e.exe'"), why) << table;
}

// The core-module rule's reasons, step by step, the second chance included.
TEST(GoldcheckReport, CoreModuleReasons) {
    // One filled verdict and the complete list of steps it has to give.
    struct Case {
        const char* name;
        bool loaded;
        // Full paths from which a module of the core module's name was loaded. When it is empty,
        // the step reads "not loaded at all"; otherwise it names the path.
        std::vector<std::string> loaded_from;
        bool second_chance;
        std::vector<std::string> want;
    };
    const std::string controlled = "controlled by policy 'Finance' (apps 'ledger*.exe')";
    const std::string core = "C:\\Windows\\system32\\MorvinCore.dll";
    const Case cases[] = {
        {"loaded", true, {}, false, {controlled, "core module loaded from " + core, "left alone"}},
        {"missing, waited for",
         false,
         {},
         true,
         {controlled, "core module not loaded from " + core + " (not loaded at all)", "a second chance of 2 s would follow after the walk (one wait for the whole scan)",
          "would be terminated"}},
        {"loaded from elsewhere",
         false,
         {"C:\\Temp\\MorvinCore.dll"},
         true,
         {controlled, "core module not loaded from " + core + " (loaded from C:\\Temp\\MorvinCore.dll)",
          "a second chance of 2 s would follow after the walk (one wait for the whole scan)", "would be terminated"}},
    };
    for (const Case& c : cases) {
        Verdict v;
        // The verdict is filled by hand here, without a recorder, so the kind has to be set to
        // agree with the last step expected: "left alone" for leave, "would be terminated" for
        // terminate.
        v.kind = c.loaded ? Verdict::Kind::leave : Verdict::Kind::terminate;
        v.pid = 30;
        v.path = "C:\\a\\ledger1.exe";
        v.controlled = true;
        v.policy = "Finance";
        v.controlled_by = "apps";
        v.entry = "ledger*.exe";
        v.core_module = core;
        v.core_loaded = c.loaded;
        v.core_loaded_from = c.loaded_from;
        v.second_chance = c.second_chance;
        // Compares the whole vector, so a step too many, a missing one or a changed order fails as
        // well.
        EXPECT_EQ(goldcheck::reasons(v), c.want) << c.name;
    }
}

// What the reasons say follows what goldcheck knows and what it did: a module list it cannot read
// is no "not loaded at all", and the watch, which waits the second chance, says how it ended.
TEST(GoldcheckReport, CoreModuleReasonsFollowTheMode) {
    struct Case {
        const char* name;
        // Why the module list could not be read. When it is empty the list was read, and the step
        // may state that the module is not loaded.
        std::string unknown;
        bool waited;
        bool loaded_later;
        std::vector<std::string> want;
    };
    const std::string controlled = "controlled by policy 'Finance' (apps 'ledger*.exe')";
    const std::string core = "C:\\Windows\\system32\\MorvinCore.dll";
    // In these rows the module was not found at first and a second chance is due. What varies is
    // whether the list could be read, whether the wait took place and how it ended. Without a wait
    // the step speaks of what "would follow"; after one it gives the result.
    const Case cases[] = {
        {"64-bit, no helper", "the 64-bit helper is missing", false, false,
         {controlled,
          "core module not loaded from " + core +
              ": cannot tell (the 64-bit helper is missing); the watchdog takes that as not loaded",
          "a second chance of 2 s would follow after the walk (one wait for the whole scan)", "would be terminated"}},
        {"watched, still missing", "", true, false,
         {controlled, "core module not loaded from " + core + " (not loaded at all)",
          "still not loaded after a second chance of 2 s", "would be terminated"}},
        {"watched, loaded in time", "", true, true,
         {controlled, "core module not loaded from " + core + " (not loaded at all)",
          "loaded from " + core + " after the second chance", "left alone"}},
    };
    for (const Case& c : cases) {
        Verdict v;
        // Only a module that arrived during the wait turns the verdict into leave.
        v.kind = c.loaded_later ? Verdict::Kind::leave : Verdict::Kind::terminate;
        v.controlled = true;
        v.policy = "Finance";
        v.controlled_by = "apps";
        v.entry = "ledger*.exe";
        v.core_module = core;
        v.core_unknown = c.unknown;
        v.second_chance = true;
        v.second_chance_waited = c.waited;
        v.core_loaded_later = c.loaded_later;
        EXPECT_EQ(goldcheck::reasons(v), c.want) << c.name;
    }
}

// The usage text lists every exit code of the table, in lines no wider than the others' usage texts.
TEST(GoldcheckReport, JsonStringsHoldNoLineBreakForAnyLineSplitter) {
    // Raw in a JSON string these are legal, but JavaScript's and many collectors' line splitters
    // break a line at U+2028, U+2029 and NEL, and the bidirectional controls reorder what a reader
    // sees: program names with them split 24 events into 30 lines.
    struct Case {
        const char* what;
        std::string in;
        // The complete result, including the quotes that json_string puts around the text.
        std::string out;
    };
    // Some literals are split because a hex escape takes in every hex digit that follows: "\x85b"
    // would be read as one escape, not as a byte and the letter b. The overlong row holds E0 82
    // 85, whose bits give 0x85 just as C2 85 does, but since that form is not valid UTF-8 it has
    // to come out unchanged.
    const Case cases[] = {
        {"plain text and a path", "C:\\a b\\x.exe", "\"C:\\\\a b\\\\x.exe\""},
        {"quote", "a\"b", "\"a\\\"b\""},
        {"C0 and DEL", "a\nb\x01\x7f", "\"a\\u000ab\\u0001\\u007f\""},
        {"NEL and another C1 control", "a\xC2\x85" "b\xC2\x9B", "\"a\\u0085b\\u009b\""},
        {"line and paragraph separators", "a\xE2\x80\xA8" "b\xE2\x80\xA9", "\"a\\u2028b\\u2029\""},
        {"bidirectional controls", "\xE2\x80\xAE" "exe.txt\xE2\x81\xA6\xD8\x9C", "\"\\u202eexe.txt\\u2066\\u061c\""},
        {"zero-width characters and BOM", "\xE2\x80\x8B\xE2\x81\xA0\xEF\xBB\xBF", "\"\\u200b\\u2060\\ufeff\""},
        {"other characters stay as they are", "\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80", "\"\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80\""},
        {"bytes that are not UTF-8 pass through", "\xC2" "a\xE2\x80", "\"\xC2" "a\xE2\x80\""},
        {"an overlong NEL is no NEL", "\xE0\x82\x85", "\"\xE0\x82\x85\""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(goldcheck::json_string(c.in), c.out) << c.what;
    }
}

// Measures every line of the usage text and joins the lines into one string, in which the exit
// codes are then looked up.
TEST(GoldcheckOptions, UsageListsEveryExitCodeWithinTheWidth) {
    const std::string& text = goldcheck::usage();
    std::string flat;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        // The last line may end without a newline; it is then measured up to the end of the text.
        if (end == std::string::npos) end = text.size();
        EXPECT_LE(end - start, gold_cli::kUsageWidth) << text.substr(start, end - start);
        // A blank takes the place of the newline, so a phrase wrapped between two words can still
        // be found.
        flat += text.substr(start, end - start) + " ";
        start = end + 1;
    }
    for (const gold_cli::ExitCodeRow& row : goldcheck::kExitCodes) {
        // Looks for the code, one blank and the first ten characters of the row's text. Keeping to
        // the start means that a wrap further on, with its indentation, does not matter.
        EXPECT_NE(flat.find(std::to_string(row.code) + " " + std::string(row.text).substr(0, 10)), std::string::npos)
            << row.name;
    }
}

TEST(GoldcheckOptions, Table) {
    using M = goldcheck::Options::Mode;
    struct Case {
        std::vector<std::string> args;
        bool ok;
        // Compared only for rows that parse; in the failing rows it is a filler.
        M mode;
        std::string detail;  // the error's start, or the policy/file value
    };
    // Options with a value are tried both as two arguments and with an equals sign. For
    // --run-seconds the value 60 passes, while 0, 1.5 and 604801 are refused with the same
    // message. --json may go with --lint but not with --lint-exemptions.
    const std::vector<Case> cases = {
        {{}, true, M::scan, ""},
        {{"--policy", "C:\\p.ini", "--json", "--only-affected"}, true, M::scan, "C:\\p.ini"},
        {{"--policy=C:\\p.ini"}, true, M::scan, "C:\\p.ini"},
        {{"--lint", "C:\\p.ini"}, true, M::lint, "C:\\p.ini"},
        {{"--lint-exemptions=C:\\x.arc"}, true, M::lint_exemptions, "C:\\x.arc"},
        {{"--help"}, true, M::help, ""},
        {{"--policy"}, false, M::scan, "--policy needs a value"},
        {{"--policy="}, false, M::scan, "--policy needs a non-empty value"},
        {{"--json=1"}, false, M::scan, "--json takes no value"},
        {{"--lint", "a", "--lint-exemptions", "b"}, false, M::scan, "only one of"},
        {{"--lint", "a", "--json"}, true, M::lint, "a"},
        {{"--lint-exemptions", "a", "--json"}, false, M::scan, "--lint and --lint-exemptions take no other option"},
        {{"--version"}, true, M::version, ""},
        {{"--frobnicate"}, false, M::scan, "unknown argument '--frobnicate': goldcheck has no option --frobnicate"},
        {{"extra"}, false, M::scan, "unknown argument 'extra'"},
        {{"--watch", "--json", "--policy", "C:\\p.ini", "--stop-file", "C:\\stop", "--run-seconds", "60"}, true, M::watch,
         "C:\\p.ini"},
        {{"--watch", "--only-affected"}, false, M::scan, "--watch reports only"},
        {{"--stop-file", "C:\\stop"}, false, M::scan, "--stop-file and --run-seconds go with --watch"},
        {{"--watch", "--run-seconds", "0"}, false, M::scan, "--run-seconds takes a whole number"},
        {{"--watch", "--run-seconds=1.5"}, false, M::scan, "--run-seconds takes a whole number"},
        {{"--watch", "--run-seconds", "604801"}, false, M::scan, "--run-seconds takes a whole number"},
        {{"--lint", "a", "--watch"}, false, M::scan, "--lint and --lint-exemptions take no other option"},
    };
    for (const Case& c : cases) {
        goldcheck::Options o;
        std::string error;
        const bool ok = goldcheck::parse_options(c.args, o, error);
        // A wrong result ends the test here, because the checks that follow differ for success and
        // failure.
        ASSERT_EQ(ok, c.ok) << c.detail << " " << error;
        if (!ok) {
            // Only the start of the message is compared, so a row can leave out the rest of the
            // wording. The options are not examined after a failure.
            EXPECT_EQ(error.rfind(c.detail, 0), 0u) << error;
            continue;
        }
        EXPECT_EQ(o.mode, c.mode);
        // Just one row parses to watch mode, so its values can stand here as constants and need no
        // columns in the table.
        if (c.mode == M::watch) {
            EXPECT_TRUE(o.json);
            EXPECT_EQ(o.stop_file, "C:\\stop");
            EXPECT_EQ(o.run_seconds, 60);
        }
        // The detail is kept in a different field by mode: policy for scan and watch, file for the
        // two lint modes. For a scan without arguments this also checks that policy stays empty.
        // Help and version have only their mode checked.
        if (c.mode == M::scan || c.mode == M::watch) {
            EXPECT_EQ(o.policy, c.detail);
        } else if (c.mode == M::lint || c.mode == M::lint_exemptions) {
            EXPECT_EQ(o.file, c.detail);
        }
    }
}

}  // namespace
