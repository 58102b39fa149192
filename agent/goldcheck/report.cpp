/*
 * Turns a finished Scan into a table for people or JSON for tools. Both renderers take their rows
 * from ordered, which filters and sorts pointers into the scan, and both explain a row through
 * reasons, so the two outputs give the same steps. The summaries count the whole scan, whichever
 * rows were chosen. Nothing here changes a verdict; the wording follows from the fields the scan
 * filled in.
 */
#include "agent/goldcheck/report.h"

#include <algorithm>
#include <cstdio>

#include "agent/text/log_escape.h"

namespace goldcheck {

namespace {

std::string quoted(const std::string& s) { return "'" + s + "'"; }

std::string hit_text(const ProtectedHit& h) {
    return "connection to " + h.remote_address + ":" + std::to_string(h.remote_port) + " is in range " + h.range +
           " of group " + quoted(h.group) + ", policy " + quoted(h.policy);
}

// system, skip and leave share the last rank, so the stable sort keeps them mixed in the order of
// the scan.
int rank(Verdict::Kind k) {
    switch (k) {
        case Verdict::Kind::terminate: return 0;
        case Verdict::Kind::exempt: return 1;
        default: return 2;
    }
}

const char* table_label(const Verdict& v) {
    switch (v.kind) {
        // Also says so when the second chance is only foretold, as in a single scan that does not
        // wait.
        case Verdict::Kind::terminate: return v.second_chance ? "TERMINATE after 2nd chance" : "TERMINATE";
        case Verdict::Kind::exempt: return "exempt";
        case Verdict::Kind::system: return "system";
        case Verdict::Kind::skip: return "skipped";
        case Verdict::Kind::leave: return "left alone";
    }
    return "?";
}

}  // namespace

// These words are the values JSON readers match on, unlike the table's labels, which are for
// reading only.
const char* kind_name(Verdict::Kind kind) {
    switch (kind) {
        case Verdict::Kind::terminate: return "terminate";
        case Verdict::Kind::exempt: return "exempt";
        case Verdict::Kind::system: return "system";
        case Verdict::Kind::skip: return "skip";
        case Verdict::Kind::leave: return "leave";
    }
    return "leave";
}

// Builds the chain in the order the decisions fall. Skip, exempt and system return early, so the
// policy steps below are reached only by terminate and leave, and each chain that gets that far
// ends with its outcome.
std::vector<std::string> reasons(const Verdict& v) {
    std::vector<std::string> r;
    if (v.kind == Verdict::Kind::skip) {
        if (v.skip_reason == "id")
            r.push_back("id " + std::to_string(v.pid) + " is the idle or System process: not examined");
        else if (v.skip_reason == "agent") r.push_back("the agent itself (its path begins with the agent's): not examined");
        else r.push_back("no image path (gone, or closed to us): not examined");
        return r;
    }
    // Leads the chain because the parent rule can turn a verdict into terminate whatever the
    // process's own screening said; its own findings follow as further steps.
    if (v.child_pid != 0) {
        r.push_back("the iexplore.exe parent of pid " + std::to_string(v.child_pid) +
                    ", which would be terminated: it goes first");
    }
    // A refusal only rules out the exemption and decides nothing else, so the chain goes on to the
    // system and policy steps.
    if (!v.refused_by.empty()) {
        r.push_back(v.refused_by == "devenv.exe" ? "not exempt: a program whose original file name is devenv.exe never is"
                                                 : "not exempt: a program named nlnotes.exe never is");
    }
    // An exempt_by other than "marker" is explained as a match from the exemption file.
    if (v.kind == Verdict::Kind::exempt) {
        if (v.exempt_by == "marker") r.push_back("exempt: its internal name carries the exemption marker");
        else
            r.push_back("exempt: exemption file key " + v.exempt_key + ", pattern " + quoted(v.exempt_pattern) +
                        " matches " + quoted(v.exempt_text));
        return r;
    }
    if (v.kind == Verdict::Kind::system) {
        r.push_back("system process (its image lies in the Windows folder): not examined further");
        return r;
    }
    if (v.controlled) {
        r.push_back("controlled by policy " + quoted(v.policy) + " (" + v.controlled_by + " " + quoted(v.entry) + ")");
        if (v.core_loaded) {
            r.push_back("core module loaded from " + v.core_module);
        } else {
            // Collected in one string so that the whole finding stays a single step of the chain.
            std::string where = "core module not loaded from " + v.core_module;
            // Tested before the empty list, because a list that could not be read is empty too and
            // would otherwise be reported as "not loaded at all".
            if (!v.core_unknown.empty()) {
                where += ": cannot tell (" + v.core_unknown + "); the watchdog takes that as not loaded";
            } else if (v.core_loaded_from.empty()) {
                where += " (not loaded at all)";
            }
            // Adds one bracket for each place: a module of that name loaded from two folders gives
            // two.
            for (const std::string& p : v.core_loaded_from) where += " (loaded from " + p + ")";
            r.push_back(where);
            // A single scan foretells the wait. Once the wait has really happened, the outcome
            // below takes this step's place.
            if (v.second_chance && !v.second_chance_waited) {
                r.push_back("a second chance of 2 s would follow after the walk (one wait for the whole scan)");
            }
            // core_loaded keeps the answer of the first test, so a module that came late shows
            // both steps: first not loaded, then loaded after the second chance.
            if (v.core_loaded_later) r.push_back("loaded from " + v.core_module + " after the second chance");
            else if (v.second_chance && v.second_chance_waited) r.push_back("still not loaded after a second chance of 2 s");
        }
        if (v.spared == "no-core-test") r.push_back("the System32 folder is unknown: no core-module test");
    } else {
        r.push_back("not controlled by any policy");
        for (const ProtectedHit& h : v.hits) r.push_back(hit_text(h));
        if (v.parent_pid != 0) {
            r.push_back("its parent iexplore.exe, pid " + std::to_string(v.parent_pid) + ", would be terminated first");
        }
        // Left out for a parent that goes first for its child: its end does not depend on its own
        // connections.
        if (v.hits.empty() && v.child_pid == 0) r.push_back("no connection in a protected range");
    }
    // Explains why a process that a rule had chosen is left alone after all.
    if (v.spared == "id-reused") r.push_back("the id runs another program by now: not terminated");
    if (v.kind == Verdict::Kind::terminate) r.push_back("would be terminated");
    else if (v.kind == Verdict::Kind::leave) r.push_back("left alone");
    return r;
}

// The pointers lead into scan.verdicts, so they hold only while the scan lives and that vector is
// not changed.
std::vector<const Verdict*> ordered(const Scan& scan, bool only_affected) {
    std::vector<const Verdict*> out;
    for (const Verdict& v : scan.verdicts) {
        if (!only_affected || v.kind == Verdict::Kind::terminate) out.push_back(&v);
    }
    // Stability keeps the scan's order within a rank: leave 40, terminate 12, exempt 7, terminate
    // 9 become 12, 9, 7, 40.
    std::stable_sort(out.begin(), out.end(),
                     [](const Verdict* a, const Verdict* b) { return rank(a->kind) < rank(b->kind); });
    return out;
}

std::string summary_line(const Scan& scan) {
    // Indexed by the numeric value of Kind, from terminate 0 to leave 4. Reordering or adding a
    // kind means changing this array, the lines below and json_summary together.
    int n[5] = {};
    for (const Verdict& v : scan.verdicts) ++n[static_cast<int>(v.kind)];
    return std::to_string(scan.verdicts.size()) + " processes: " + std::to_string(n[0]) + " would be terminated, " +
           std::to_string(n[1]) + " exempt, " + std::to_string(n[2]) + " system, " + std::to_string(n[3]) + " skipped, " +
           std::to_string(n[4]) + " left alone (policy file " + scan.policy_file + ", " + std::to_string(scan.policies) +
           " policies)";
}

std::string render_table(const Scan& scan, bool only_affected) {
    const std::vector<const Verdict*> rows = ordered(scan, only_affected);
    // The starting widths are the lengths of the headings VERDICT, PID and PROGRAM, so the
    // headings fit even when there are no rows.
    std::size_t w_label = 7, w_pid = 3, w_path = 7;
    for (const Verdict* v : rows) {
        w_label = std::max(w_label, std::string(table_label(*v)).size());
        w_pid = std::max(w_pid, std::to_string(v->pid).size());
        // An empty path counts as 1 for the "-" printed in its place.
        w_path = std::max(w_path, v->path.empty() ? std::size_t{1} : v->path.size());
    }
    auto pad = [](std::string s, std::size_t w) {
        // The larger of the two sizes is used because resize would otherwise cut a text longer
        // than the column.
        s.resize(std::max(s.size(), w), ' ');
        return s;
    };
    // The comparison guards the unsigned subtraction, which would wrap to a huge count for a text
    // wider than the column. With width 4, "40" gets two spaces in front.
    auto lpad = [](std::string s, std::size_t w) { return std::string(w > s.size() ? w - s.size() : 0, ' ') + s; };
    std::string out = pad("VERDICT", w_label) + "  " + lpad("PID", w_pid) + "  " + pad("PROGRAM", w_path) + "  WHY\n";
    for (const Verdict* v : rows) {
        std::string why;
        // The reasons form the last column, so their length needs no padding and cannot shift the
        // others.
        for (const std::string& step : reasons(*v)) why += (why.empty() ? "" : " -> ") + step;
        out += pad(table_label(*v), w_label) + "  " + lpad(std::to_string(v->pid), w_pid) + "  " +
               pad(v->path.empty() ? "-" : v->path, w_path) + "  " + why + "\n";
    }
    return out + summary_line(scan) + "\n";
}

namespace {

// The "exempt" value: how the exemption was found, and for the file's, what matched what.
std::string json_exempt(const Verdict& v) {
    // An explicit null keeps the field present in each process's object, whatever the verdict.
    if (v.kind != Verdict::Kind::exempt) return "null";
    JsonObject e;
    e.text("by", v.exempt_by);
    // Key, pattern and text are written only for a match from the file; the marker has none of
    // them.
    if (v.exempt_by == "file") e.text("key", v.exempt_key).text("pattern", v.exempt_pattern).text("text", v.exempt_text);
    return e.str();
}

std::string json_controlled(const Verdict& v) {
    return JsonObject().text("policy", v.policy).text("by", v.controlled_by).text("entry", v.entry).str();
}

// "loaded" is the first test's answer. That the list could not be read, or that the module came
// later, shows only in the "reasons" texts.
std::string json_core_module(const Verdict& v) {
    return JsonObject().text("path", v.core_module).boolean("loaded", v.core_loaded).texts("loaded_from", v.core_loaded_from).str();
}

// Gives "[]" for a process without hits, so readers find an array in either case.
std::string json_connections(const Verdict& v) {
    std::string hits = "[";
    for (std::size_t h = 0; h < v.hits.size(); ++h) {
        const ProtectedHit& x = v.hits[h];
        hits += (h ? ", " : "") + JsonObject()
                                      .text("policy", x.policy)
                                      .text("group", x.group)
                                      .text("range", x.range)
                                      .text("remote_address", x.remote_address)
                                      .number("remote_port", x.remote_port)
                                      .str();
    }
    return hits + "]";
}

std::string json_parent_first(const Verdict& v) {
    if (v.parent_pid == 0) return "null";
    return JsonObject().number("pid", v.parent_pid).text("path", v.parent_path).str();
}

// One process's object, its fields in a fixed order.
std::string json_process(const Verdict& v) {
    // Fields that do not apply are written as null instead of being dropped, so each object has
    // the same set of names. The raw calls take pieces that are already JSON, such as the nested
    // objects and the word null.
    return JsonObject()
        .number("pid", v.pid)
        .text_or_null("path", v.path)
        .text("verdict", kind_name(v.kind))
        .text_or_null("rule", v.rule)
        .text_or_null("skip_reason", v.skip_reason)
        .raw("exempt", json_exempt(v))
        .text_or_null("refused_by", v.refused_by)
        .raw("controlled", v.controlled ? json_controlled(v) : "null")
        .raw("core_module", v.controlled ? json_core_module(v) : "null")
        .boolean("second_chance", v.second_chance)
        .raw("connections", json_connections(v))
        .raw("parent_first", json_parent_first(v))
        .raw("parent_of", v.child_pid == 0 ? "null" : std::to_string(v.child_pid))
        .texts("messages", v.messages)
        .texts("reasons", reasons(v))
        .str();
}

// The counts of every verdict in the scan, whichever rows were shown.
std::string json_summary(const Scan& scan) {
    // Uses the same numbering by Kind as summary_line, so the two must change together.
    int counts[5] = {};
    for (const Verdict& v : scan.verdicts) ++counts[static_cast<int>(v.kind)];
    return JsonObject()
        .number("processes", static_cast<long long>(scan.verdicts.size()))
        .number("terminate", counts[0])
        .number("exempt", counts[1])
        .number("system", counts[2])
        .number("skip", counts[3])
        .number("leave", counts[4])
        .str();
}

}  // namespace

std::string render_json(const Scan& scan, bool only_affected) {
    std::string head = JsonObject().text("policy_file", scan.policy_file).text("agent", scan.agent).number("policies", scan.policies).str();
    // Relies on the closing brace being the last character; the brace after the summary closes the
    // object again.
    head.pop_back();  // the object goes on with the rows, one a line
    std::string out = head + ", \"processes\": [";
    const std::vector<const Verdict*> rows = ordered(scan, only_affected);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        // The comma goes before each row but the first, which leaves no trailing comma and keeps
        // one process to a line.
        out += i ? ",\n  " : "\n  ";
        out += json_process(*rows[i]);
    }
    // Without rows the array closes on the same line, as "[]".
    out += rows.empty() ? "]" : "\n]";
    // Still counts every process when only the affected ones are listed, so the counts can exceed
    // the rows.
    out += ", \"summary\": " + json_summary(scan) + "}\n";
    return out;
}

}  // namespace goldcheck
