// goldcheck --watch's changes from cycle to cycle (agent/goldcheck/watch.h): a program's run is
// reported once when it would be terminated and once when it no longer would, the policy file's
// changes as events, and each event as one JSON line with its documented fields.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/goldcheck/watch.h"

namespace {

using goldcheck::PolicyFileState;
using goldcheck::Verdict;
using goldcheck::WatchEvent;
using K = Verdict::Kind;

// A program as one scan sees it. The id, creation time and path together tell one run from
// another, and a creation time of 0 stands for one that could not be read.
struct Program {
    std::uint32_t pid;
    std::uint64_t created;
    K kind;
    std::string path;
};

// One cycle: the policy file's state and the scan, then the events expected, as "event pid[now]".
struct Step {
    PolicyFileState::State file;
    // Tells one content of the policy file from another. The steps give 0 while the file cannot be
    // read, then 2 again for the content seen before: that yields policy-readable, while going
    // from 2 to 3 yields policy-changed.
    std::uint64_t generation;
    std::vector<Program> scan;
    // Compared as a whole list, so the order counts and an empty list means the cycle must report
    // nothing.
    std::vector<std::string> events;
};

// Shortens an event to the text the steps use. Policy events carry no id and no new state, so they
// come out as the bare kind name, while an ended run reads like "no-longer-terminated 50 ended".
std::string brief(const WatchEvent& e) {
    std::string s = goldcheck::watch_kind_name(e.kind);
    if (e.pid != 0) s += " " + std::to_string(e.pid);
    if (!e.now.empty()) s += " " + e.now;
    return s;
}

// One state runs through all the steps, so each expectation depends on the steps before it: moving
// or inserting a step changes what the later ones must report.
TEST(GoldcheckWatch, ReportsEachChangeOnce) {
    using S = PolicyFileState::State;
    // Within a cycle the policy's event comes first, then the programs newly flagged, then those
    // no longer flagged. The first cycle reports no policy event, as there is no earlier state to
    // differ from. While the file is unreadable or missing, program 50 stays flagged and is not
    // reported again. In the last step id and creation time are unchanged but the path differs, so
    // the old run counts as ended and does not take the new program's "leave".
    const std::vector<Step> steps = {
        {S::readable, 1, {{50, 7, K::terminate, "a.exe"}, {60, 8, K::leave, "b.exe"}}, {"would-terminate 50"}},
        // The same run in the next cycles: nothing.
        {S::readable, 1, {{50, 7, K::terminate, "a.exe"}, {60, 8, K::leave, "b.exe"}}, {}},
        {S::readable, 1, {{60, 8, K::terminate, "b.exe"}}, {"would-terminate 60", "no-longer-terminated 50 ended"}},
        // Id 50 again, but another run (another creation time): a new report.
        {S::readable, 1, {{50, 9, K::terminate, "a.exe"}, {60, 8, K::terminate, "b.exe"}}, {"would-terminate 50"}},
        // The policy edited: b.exe is exempt now.
        {S::readable, 2, {{50, 9, K::terminate, "a.exe"}, {60, 8, K::exempt, "b.exe"}},
         {"policy-changed", "no-longer-terminated 60 exempt"}},
        {S::unreadable, 0, {{50, 9, K::terminate, "a.exe"}}, {"policy-unreadable"}},
        {S::unreadable, 0, {{50, 9, K::terminate, "a.exe"}}, {}},
        {S::missing, 0, {{50, 9, K::terminate, "a.exe"}}, {"policy-unreadable"}},
        // Readable again with the content it had: readable, not changed.
        {S::readable, 2, {{50, 9, K::terminate, "a.exe"}}, {"policy-readable"}},
        {S::readable, 3, {{50, 9, K::terminate, "a.exe"}}, {"policy-changed"}},
        // A cycle that scans nothing (no policy): nothing would be terminated.
        {S::readable, 3, {}, {"no-longer-terminated 50 not-scanned"}},
        // The same id running another program (the id reused): the old run ended.
        {S::readable, 3, {{60, 8, K::terminate, "b.exe"}}, {"would-terminate 60"}},
        {S::readable, 3, {{60, 8, K::leave, "c.exe"}}, {"no-longer-terminated 60 ended"}},
    };
    // Lives outside the loop because it carries the flagged runs and the last policy state from
    // one cycle to the next.
    goldcheck::WatchState state;
    for (std::size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE("cycle " + std::to_string(i + 1));
        const Step& s = steps[i];
        std::vector<Verdict> verdicts;
        for (const Program& p : s.scan) {
            Verdict v;
            v.pid = p.pid;
            v.kind = p.kind;
            v.path = p.path;
            if (p.kind == K::terminate) v.rule = "protected-address";
            verdicts.push_back(v);
        }
        // Built in a second loop, once the verdicts are complete: each entry points into that
        // vector, and a later push_back could move its elements and leave the pointers dangling.
        std::vector<goldcheck::WatchedVerdict> watched;
        for (std::size_t k = 0; k < verdicts.size(); ++k) {
            // The number identifies the run, the text is what an event shows for it: 7 becomes
            // "t7".
            watched.push_back({&verdicts[k], s.scan[k].created, "t" + std::to_string(s.scan[k].created)});
        }
        PolicyFileState file;
        file.state = s.file;
        file.generation = s.generation;
        // Set on every step, readable ones too; brief leaves it out, so it has no effect on the
        // comparison.
        file.why = "why";
        std::vector<std::string> got;
        for (const WatchEvent& e : state.cycle({"u", "l"}, "P", file, 1, watched)) got.push_back(brief(e));
        EXPECT_EQ(got, s.events);
    }
    // Cycles that report nothing count as well.
    EXPECT_EQ(state.cycles(), static_cast<long long>(steps.size()));
    // The last step ends the run of program 60, the only one still flagged, so none is left over.
    EXPECT_EQ(state.flagged(), 0u);
}

// A run whose creation time could not be read is the run reported under its id and path: never
// reported again as a new one, neither while the time is unknown nor once it is known.
TEST(GoldcheckWatch, AnUnknownCreationTimeIsNoNewRun) {
    using S = PolicyFileState::State;
    // Program 50's time goes from 7 to unknown and back to 7, program 60's from unknown to 8:
    // neither makes a new run. In the last step 60 is unknown again but keeps its path, so it is
    // the same run with a new verdict and ends as "leave", not "ended". Id 50 has another path,
    // which is enough to tell a new run although its time is unknown.
    const std::vector<Step> steps = {
        {S::readable, 1, {{50, 7, K::terminate, "a.exe"}, {60, 0, K::terminate, "b.exe"}},
         {"would-terminate 50", "would-terminate 60"}},
        {S::readable, 1, {{50, 0, K::terminate, "a.exe"}, {60, 8, K::terminate, "b.exe"}}, {}},
        {S::readable, 1, {{50, 7, K::terminate, "a.exe"}, {60, 8, K::terminate, "b.exe"}}, {}},
        // Another program under id 50, its time unknown: the old run ended, a new one is there.
        {S::readable, 1, {{50, 0, K::terminate, "c.exe"}, {60, 0, K::leave, "b.exe"}},
         {"would-terminate 50", "no-longer-terminated 50 ended", "no-longer-terminated 60 leave"}},
    };
    goldcheck::WatchState state;
    for (std::size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE("cycle " + std::to_string(i + 1));
        std::vector<Verdict> verdicts;
        for (const Program& p : steps[i].scan) {
            Verdict v;
            v.pid = p.pid;
            v.kind = p.kind;
            v.path = p.path;
            // Given to verdicts of every kind here, unlike in the test above; brief does not show
            // the rule.
            v.rule = "core-module";
            verdicts.push_back(v);
        }
        std::vector<goldcheck::WatchedVerdict> watched;
        for (std::size_t k = 0; k < verdicts.size(); ++k) {
            const std::uint64_t t = steps[i].scan[k].created;
            // An unknown time gets an empty text, so that no made-up date like "t0" stands for it.
            watched.push_back({&verdicts[k], t, t != 0 ? "t" + std::to_string(t) : ""});
        }
        PolicyFileState file;
        file.state = steps[i].file;
        file.generation = steps[i].generation;
        std::vector<std::string> got;
        for (const WatchEvent& e : state.cycle({"u", "l"}, "P", file, 1, watched)) got.push_back(brief(e));
        EXPECT_EQ(got, steps[i].events);
    }
}

// Stamped for a fleet: the computer and the format's version on every line, a verdict's policy,
// group and range (or the matched entry) as fields, each event at its own time.
TEST(GoldcheckWatch, FleetFields) {
    // Flagged for a connection: the policy, group and range of its event come from the hit, and
    // there is no matched entry, so that field is null.
    Verdict by_address;
    by_address.pid = 70;
    by_address.kind = K::terminate;
    by_address.path = "C:\\b.exe";
    by_address.rule = "protected-address";
    // In order: policy, group, range, then the address and port of the connection that fell into
    // the range, as the expected reason spells them out.
    by_address.hits.push_back({"Finance", "servers", "10.0.0.1-10.0.0.9:443", "10.0.0.5", 443});
    Verdict by_core;
    by_core.pid = 80;
    by_core.kind = K::terminate;
    by_core.path = "C:\\l.exe";
    by_core.rule = "core-module";
    // Flagged although a policy controls it: with no hit to draw on, the event takes policy and
    // entry from the verdict itself, and group and range are null.
    by_core.controlled = true;
    by_core.policy = "Finance";
    by_core.controlled_by = "apps";
    by_core.entry = "l*.exe";
    // The last member is the time the program was seen. The first has its own, one second after
    // the cycle's; the second leaves it empty and so gets the cycle's time.
    std::vector<goldcheck::WatchedVerdict> watched = {{&by_address, 5, "t5", {"2024-01-01T00:00:01.000Z", "x"}},
                                                      {&by_core, 6, "t6", {}}};
    PolicyFileState file;
    file.state = PolicyFileState::State::readable;
    goldcheck::WatchState state;
    std::vector<WatchEvent> events = state.cycle({"2024-01-01T00:00:00.000Z", "l"}, "P", file, 1, watched);
    // Stops the test here on a wrong count, because both events are read by index below.
    ASSERT_EQ(events.size(), 2u);
    // The caller stamps these two after the cycle. Without them the line is shorter: the next
    // test's events have no schema or host, and no policy, group, range or entry either.
    for (WatchEvent& e : events) {
        e.host = "PC-7";
        e.schema = goldcheck::kWatchSchema;
    }
    const std::string schema = std::to_string(goldcheck::kWatchSchema);
    EXPECT_EQ(goldcheck::render_event_json(events[0]),
              "{\"event\": \"would-terminate\", \"schema\": " + schema +
                  ", \"host\": \"PC-7\", \"time\": \"2024-01-01T00:00:01.000Z\", \"cycle\": 1, \"pid\": 70, "
                  "\"created\": \"t5\", \"path\": \"C:\\\\b.exe\", \"rule\": \"protected-address\", \"policy\": \"Finance\", "
                  "\"group\": \"servers\", \"range\": \"10.0.0.1-10.0.0.9:443\", \"entry\": null, \"reasons\": "
                  "[\"not controlled by any policy\", \"connection to 10.0.0.5:443 is in range 10.0.0.1-10.0.0.9:443 of "
                  "group 'servers', policy 'Finance'\", \"would be terminated\"]}");
    // Only the start and the middle of this line are compared, so the wording of its reasons is
    // not fixed here.
    const std::string tail = goldcheck::render_event_json(events[1]);
    const std::string head = "{\"event\": \"would-terminate\", \"schema\": " + schema +
                             ", \"host\": \"PC-7\", \"time\": \"2024-01-01T00:00:00.000Z\"";  // the cycle's: not seen
    EXPECT_EQ(tail.substr(0, head.size()), head);
    EXPECT_NE(tail.find("\"rule\": \"core-module\", \"policy\": \"Finance\", \"group\": null, \"range\": null, "
                        "\"entry\": \"l*.exe\", \"reasons\""),
              std::string::npos)
        << tail;
}

// The events are built by hand, without a WatchState, so only the two renderers are under test.
// The copies keep fields that do not belong to their kind, which shows that the kind decides what
// is written.
TEST(GoldcheckWatch, EventsAsJsonLinesAndText) {
    WatchEvent flagged;
    flagged.kind = goldcheck::WatchKind::would_terminate;
    // UTC first, then local time: the JSON line shows the first, the text line the second.
    flagged.time = {"2024-02-29T12:34:56.789Z", "2024-02-29 13:34:56.789"};
    flagged.cycle = 3;
    flagged.pid = 412;
    flagged.created = "2024-02-29T12:30:00.000Z";
    // Has backslashes and quotes, which JSON must escape and the text line shows as they are.
    flagged.path = "C:\\Apps\\a \"b\".exe";
    flagged.rule = "core-module";
    flagged.reasons = {"controlled by policy 'P' (apps 'a*.exe')", "would be terminated"};
    // Keeps the rule of the event it is copied from, yet the expected line has no rule: this kind
    // shows the new state instead. The cleared creation time must come out as null, the cleared
    // reasons as an empty list.
    WatchEvent ended = flagged;
    ended.kind = goldcheck::WatchKind::no_longer_terminated;
    ended.now = "ended";
    ended.created.clear();
    ended.reasons.clear();
    WatchEvent unreadable;
    unreadable.kind = goldcheck::WatchKind::policy_unreadable;
    unreadable.time = flagged.time;
    unreadable.cycle = 4;
    unreadable.policy_file = "C:\\p.ini";
    unreadable.why = "unreadable: Sharing violation. (error 32)";
    // Still holds the reason the file was unreadable; neither of its lines may show it.
    WatchEvent changed = unreadable;
    changed.kind = goldcheck::WatchKind::policy_changed;
    changed.policies = 2;
    WatchEvent stop;
    stop.kind = goldcheck::WatchKind::stop;
    stop.time = flagged.time;
    stop.cycle = 9;
    stop.why = "ctrl-c";
    struct Case {
        const WatchEvent* e;
        std::string json, text;
    };
    // The text line joins the reasons with an arrow where JSON keeps them as a list, and turns the
    // state "ended" into a sentence.
    const Case cases[] = {
        {&flagged,
         "{\"event\": \"would-terminate\", \"time\": \"2024-02-29T12:34:56.789Z\", \"cycle\": 3, \"pid\": 412, "
         "\"created\": \"2024-02-29T12:30:00.000Z\", \"path\": \"C:\\\\Apps\\\\a \\\"b\\\".exe\", \"rule\": \"core-module\", "
         "\"reasons\": [\"controlled by policy 'P' (apps 'a*.exe')\", \"would be terminated\"]}",
         "2024-02-29 13:34:56.789  WOULD TERMINATE  pid 412  C:\\Apps\\a \"b\".exe  controlled by policy 'P' (apps "
         "'a*.exe') -> would be terminated"},
        {&ended,
         "{\"event\": \"no-longer-terminated\", \"time\": \"2024-02-29T12:34:56.789Z\", \"cycle\": 3, \"pid\": 412, "
         "\"created\": null, \"path\": \"C:\\\\Apps\\\\a \\\"b\\\".exe\", \"now\": \"ended\", \"reasons\": []}",
         "2024-02-29 13:34:56.789  NO LONGER  pid 412  C:\\Apps\\a \"b\".exe  the program has ended"},
        {&unreadable,
         "{\"event\": \"policy-unreadable\", \"time\": \"2024-02-29T12:34:56.789Z\", \"cycle\": 4, \"policy_file\": "
         "\"C:\\\\p.ini\", \"why\": \"unreadable: Sharing violation. (error 32)\"}",
         "2024-02-29 13:34:56.789  POLICY UNREADABLE  C:\\p.ini: unreadable: Sharing violation. (error 32)"},
        {&changed,
         "{\"event\": \"policy-changed\", \"time\": \"2024-02-29T12:34:56.789Z\", \"cycle\": 4, \"policy_file\": "
         "\"C:\\\\p.ini\", \"policies\": 2}",
         "2024-02-29 13:34:56.789  POLICY CHANGED  C:\\p.ini (2 policies)"},
        {&stop, "{\"event\": \"stop\", \"time\": \"2024-02-29T12:34:56.789Z\", \"cycle\": 9, \"why\": \"ctrl-c\"}",
         "2024-02-29 13:34:56.789  STOPPED  ctrl-c, after 9 cycles"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(goldcheck::watch_kind_name(c.e->kind));
        EXPECT_EQ(goldcheck::render_event_json(*c.e), c.json);
        EXPECT_EQ(goldcheck::render_event_text(*c.e), c.text);
    }
}

// The input counts steps of 100 nanoseconds since the start of 1601, so 10,000 of them make one
// millisecond.
TEST(GoldcheckWatch, CreationTimesInUtc) {
    struct Case {
        std::uint64_t filetime;
        const char* text;
    };
    // Zero is an ordinary date to this function, so a caller that means "unknown" must handle it
    // beforehand. The third value lies 10,000 steps before the year 2000 and catches rounding up
    // into the next second; the last falls on a leap day.
    const Case cases[] = {
        {0, "1601-01-01T00:00:00.000Z"},
        {116444736000000000ULL, "1970-01-01T00:00:00.000Z"},
        {125911583999990000ULL, "1999-12-31T23:59:59.999Z"},
        {133536836967890000ULL, "2024-02-29T12:34:56.789Z"},
    };
    for (const Case& c : cases) EXPECT_EQ(goldcheck::utc_text(c.filetime), c.text) << c.filetime;
}

}  // namespace
