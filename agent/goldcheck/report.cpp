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

int rank(Verdict::Kind k) {
    switch (k) {
        case Verdict::Kind::terminate: return 0;
        case Verdict::Kind::exempt: return 1;
        default: return 2;
    }
}

const char* table_label(const Verdict& v) {
    switch (v.kind) {
        case Verdict::Kind::terminate: return v.second_chance ? "TERMINATE after 2nd chance" : "TERMINATE";
        case Verdict::Kind::exempt: return "exempt";
        case Verdict::Kind::system: return "system";
        case Verdict::Kind::skip: return "skipped";
        case Verdict::Kind::leave: return "left alone";
    }
    return "?";
}

void append_field(std::string& out, const char* name, const std::string& value, bool& first) {
    out += first ? "" : ", ";
    first = false;
    out += json_string(name) + ": " + json_string(value);
}

void append_raw(std::string& out, const char* name, const std::string& raw, bool& first) {
    out += first ? "" : ", ";
    first = false;
    out += json_string(name) + ": " + raw;
}

std::string string_or_null(const std::string& s) { return s.empty() ? "null" : json_string(s); }

std::string string_array(const std::vector<std::string>& items) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) out += (i ? ", " : "") + json_string(items[i]);
    return out + "]";
}

}  // namespace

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

std::vector<std::string> reasons(const Verdict& v) {
    std::vector<std::string> r;
    if (v.kind == Verdict::Kind::skip) {
        if (v.skip_reason == "id")
            r.push_back("id " + std::to_string(v.pid) + " is the idle or System process: not examined");
        else if (v.skip_reason == "agent") r.push_back("the agent itself (its path begins with the agent's): not examined");
        else r.push_back("no image path (gone, or closed to us): not examined");
        return r;
    }
    if (v.child_pid != 0) {
        r.push_back("the iexplore.exe parent of pid " + std::to_string(v.child_pid) +
                    ", which would be terminated: it goes first");
    }
    if (!v.refused_by.empty()) {
        r.push_back(v.refused_by == "devenv.exe" ? "not exempt: a program whose original file name is devenv.exe never is"
                                                 : "not exempt: a program named nlnotes.exe never is");
    }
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
            std::string where = "core module not loaded from " + v.core_module;
            if (!v.core_unknown.empty()) {
                where += ": cannot tell (" + v.core_unknown + "); the watchdog takes that as not loaded";
            } else if (v.core_loaded_from.empty()) {
                where += " (not loaded at all)";
            }
            for (const std::string& p : v.core_loaded_from) where += " (loaded from " + p + ")";
            r.push_back(where);
            if (v.second_chance && !v.second_chance_waited) {
                r.push_back("a second chance of 2 s would follow after the walk (one wait for the whole scan)");
            }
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
        if (v.hits.empty() && v.child_pid == 0) r.push_back("no connection in a protected range");
    }
    if (v.spared == "id-reused") r.push_back("the id runs another program by now: not terminated");
    if (v.kind == Verdict::Kind::terminate) r.push_back("would be terminated");
    else if (v.kind == Verdict::Kind::leave) r.push_back("left alone");
    return r;
}

std::vector<const Verdict*> ordered(const Scan& scan, bool only_affected) {
    std::vector<const Verdict*> out;
    for (const Verdict& v : scan.verdicts) {
        if (!only_affected || v.kind == Verdict::Kind::terminate) out.push_back(&v);
    }
    std::stable_sort(out.begin(), out.end(),
                     [](const Verdict* a, const Verdict* b) { return rank(a->kind) < rank(b->kind); });
    return out;
}

std::string summary_line(const Scan& scan) {
    int n[5] = {};
    for (const Verdict& v : scan.verdicts) ++n[static_cast<int>(v.kind)];
    return std::to_string(scan.verdicts.size()) + " processes: " + std::to_string(n[0]) + " would be terminated, " +
           std::to_string(n[1]) + " exempt, " + std::to_string(n[2]) + " system, " + std::to_string(n[3]) + " skipped, " +
           std::to_string(n[4]) + " left alone (policy file " + scan.policy_file + ", " + std::to_string(scan.policies) +
           " policies)";
}

std::string render_table(const Scan& scan, bool only_affected) {
    const std::vector<const Verdict*> rows = ordered(scan, only_affected);
    std::size_t w_label = 7, w_pid = 3, w_path = 7;
    for (const Verdict* v : rows) {
        w_label = std::max(w_label, std::string(table_label(*v)).size());
        w_pid = std::max(w_pid, std::to_string(v->pid).size());
        w_path = std::max(w_path, v->path.empty() ? std::size_t{1} : v->path.size());
    }
    auto pad = [](std::string s, std::size_t w) {
        s.resize(std::max(s.size(), w), ' ');
        return s;
    };
    auto lpad = [](std::string s, std::size_t w) { return std::string(w > s.size() ? w - s.size() : 0, ' ') + s; };
    std::string out = pad("VERDICT", w_label) + "  " + lpad("PID", w_pid) + "  " + pad("PROGRAM", w_path) + "  WHY\n";
    for (const Verdict* v : rows) {
        std::string why;
        for (const std::string& step : reasons(*v)) why += (why.empty() ? "" : " -> ") + step;
        out += pad(table_label(*v), w_label) + "  " + lpad(std::to_string(v->pid), w_pid) + "  " +
               pad(v->path.empty() ? "-" : v->path, w_path) + "  " + why + "\n";
    }
    return out + summary_line(scan) + "\n";
}

namespace {

// The "exempt" value: how the exemption was found, and for the file's, what matched what.
std::string json_exempt(const Verdict& v) {
    if (v.kind != Verdict::Kind::exempt) return "null";
    std::string e = "{\"by\": " + json_string(v.exempt_by);
    if (v.exempt_by == "file") {
        e += ", \"key\": " + json_string(v.exempt_key) + ", \"pattern\": " + json_string(v.exempt_pattern) +
             ", \"text\": " + json_string(v.exempt_text);
    }
    return e + "}";
}

std::string json_controlled(const Verdict& v) {
    return "{\"policy\": " + json_string(v.policy) + ", \"by\": " + json_string(v.controlled_by) +
           ", \"entry\": " + json_string(v.entry) + "}";
}

std::string json_core_module(const Verdict& v) {
    return "{\"path\": " + json_string(v.core_module) + ", \"loaded\": " + (v.core_loaded ? "true" : "false") +
           ", \"loaded_from\": " + string_array(v.core_loaded_from) + "}";
}

std::string json_connections(const Verdict& v) {
    std::string hits = "[";
    for (std::size_t h = 0; h < v.hits.size(); ++h) {
        const ProtectedHit& x = v.hits[h];
        hits += (h ? ", " : "") + std::string("{\"policy\": ") + json_string(x.policy) +
                ", \"group\": " + json_string(x.group) + ", \"range\": " + json_string(x.range) +
                ", \"remote_address\": " + json_string(x.remote_address) +
                ", \"remote_port\": " + std::to_string(x.remote_port) + "}";
    }
    return hits + "]";
}

std::string json_parent_first(const Verdict& v) {
    if (v.parent_pid == 0) return "null";
    return "{\"pid\": " + std::to_string(v.parent_pid) + ", \"path\": " + json_string(v.parent_path) + "}";
}

// One process's object, its fields in a fixed order.
void append_process(std::string& out, const Verdict& v) {
    bool first = true;
    append_raw(out, "pid", std::to_string(v.pid), first);
    append_raw(out, "path", string_or_null(v.path), first);
    append_field(out, "verdict", kind_name(v.kind), first);
    append_raw(out, "rule", string_or_null(v.rule), first);
    append_raw(out, "skip_reason", string_or_null(v.skip_reason), first);
    append_raw(out, "exempt", json_exempt(v), first);
    append_raw(out, "refused_by", string_or_null(v.refused_by), first);
    append_raw(out, "controlled", v.controlled ? json_controlled(v) : "null", first);
    append_raw(out, "core_module", v.controlled ? json_core_module(v) : "null", first);
    append_raw(out, "second_chance", v.second_chance ? "true" : "false", first);
    append_raw(out, "connections", json_connections(v), first);
    append_raw(out, "parent_first", json_parent_first(v), first);
    append_raw(out, "parent_of", v.child_pid == 0 ? "null" : std::to_string(v.child_pid), first);
    append_raw(out, "messages", string_array(v.messages), first);
    append_raw(out, "reasons", string_array(reasons(v)), first);
}

// The counts of every verdict in the scan, whichever rows were shown.
std::string json_summary(const Scan& scan) {
    int counts[5] = {};
    for (const Verdict& v : scan.verdicts) ++counts[static_cast<int>(v.kind)];
    return "{\"processes\": " + std::to_string(scan.verdicts.size()) + ", \"terminate\": " + std::to_string(counts[0]) +
           ", \"exempt\": " + std::to_string(counts[1]) + ", \"system\": " + std::to_string(counts[2]) +
           ", \"skip\": " + std::to_string(counts[3]) + ", \"leave\": " + std::to_string(counts[4]) + "}";
}

}  // namespace

std::string render_json(const Scan& scan, bool only_affected) {
    std::string out = "{\"policy_file\": " + json_string(scan.policy_file) + ", \"agent\": " + json_string(scan.agent) +
                      ", \"policies\": " + std::to_string(scan.policies) + ", \"processes\": [";
    const std::vector<const Verdict*> rows = ordered(scan, only_affected);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        out += i ? ",\n  {" : "\n  {";
        append_process(out, *rows[i]);
        out += "}";
    }
    out += rows.empty() ? "]" : "\n]";
    out += ", \"summary\": " + json_summary(scan) + "}\n";
    return out;
}

namespace {

// The code point of the well-formed UTF-8 sequence at `at` with its length in `length`; false
// for a byte that starts none (those pass through as they are).
bool utf8_at(const std::string& s, std::size_t at, char32_t& cp, std::size_t& length) {
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[at + k]); };
    const unsigned char lead = b(0);
    length = lead >= 0xC2 && lead <= 0xDF ? 2 : lead >= 0xE0 && lead <= 0xEF ? 3 : lead >= 0xF0 && lead <= 0xF4 ? 4 : 0;
    if (length == 0 || at + length > s.size()) {
        return false;
    }
    cp = lead & (0xFF >> (length + 1));
    for (std::size_t k = 1; k < length; ++k) {
        if ((b(k) & 0xC0) != 0x80) {
            return false;
        }
        cp = (cp << 6) | (b(k) & 0x3F);
    }
    // No overlong form, surrogate or value past U+10FFFF.
    return !(length == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) && !(length == 4 && (cp < 0x10000 || cp > 0x10FFFF));
}

}  // namespace

std::string json_string(const std::string& text) {
    std::string out = "\"";
    for (std::size_t i = 0; i < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        char32_t cp = c;
        std::size_t length = 1;
        if (c >= 0x80 && !utf8_at(text, i, cp, length)) {
            cp = 0xFFFD;  // not a character: passes through as the byte it is
            length = 1;
        }
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (agent_text::made_visible(cp)) {
            // Also what JSON allows raw but a reader splits lines at (U+2028, U+2029, NEL) or
            // shows in another order (the bidirectional controls): one event stays one line for
            // every line splitter, and a name reads as it is. Every such character is in the BMP.
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(cp));
            out += buf;
        } else {
            out.append(text, i, length);
        }
        i += length;
    }
    return out + "\"";
}

}  // namespace goldcheck
