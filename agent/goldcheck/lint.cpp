/*
 * Turns a policy file or an exemption file into a list of findings and renders that list as text
 * or JSON. For a policy file, the parser's issues become errors. The text is then walked again
 * through the parser's own line callbacks, so that each suspicion about a parsed policy can be
 * pinned to the line that caused it. An exemption file is decoded, tokenized into INI lines and
 * run through a small state machine that remembers the current section and the first use of each
 * key. Broad patterns and ranges are found by probing them with a few samples unlike each other,
 * not by analysing their syntax.
 */
#include "agent/goldcheck/lint.h"

#include "agent/goldcheck/report.h"

#include <algorithm>
#include <map>
#include <set>

#include "agent/ostrel/public/explain.h"
#include "agent/text/ascii_case.h"
#include "agent/text/config_text.h"
#include "agent/text/ini_lines.h"
#include "ostrel/ostrel.h"
#include "quenby/hlist.h"

namespace goldcheck {

namespace {

// Counted in UTF-16 units before conversion, so a quote can take more than 120 bytes once it is
// UTF-8.
constexpr std::size_t kQuoteChars = 120;

// These spellings are the canonical ones: known_exemption_key returns pointers into this table,
// and later code compares them with "Short" and uses them as map keys. The unknown-key message
// repeats the list by hand, so a change here needs one there too.
const char* const kExemptionKeys[] = {"Short", "Org", "Com", "Product", "Desc", "Int"};

std::string utf8(const std::u16string& s) { return HString::from_u16(s).to_utf8(); }

// A line as quoted in a finding: bounded, and with control characters shown as '?' so that a
// finding stays one line of output.
std::string bounded(const std::u16string& line) {
    std::u16string shown = line.substr(0, kQuoteChars);
    for (char16_t& c : shown) {
        // A tab is below 0x20 and so becomes '?' as well.
        if (c < 0x20 || c == 0x7f) c = u'?';
    }
    // The test is on the full line, not on the cut copy: a line of 120 units is quoted whole, one
    // of 121 gets its first 120 and "...".
    return utf8(shown) + (line.size() > kQuoteChars ? "..." : "");
}

bool blank(char16_t c) { return c == u' ' || c == u'\t'; }

// The two ends never cross: for a text of blanks alone the first loop stops at b, and the result
// is empty.
std::u16string trim(const std::u16string& s) {
    std::size_t a = 0, b = s.size();
    while (a < b && blank(s[a])) ++a;
    while (b > a && blank(s[b - 1])) --b;
    return s.substr(a, b - a);
}

using agent_text::equals_ascii_ci;
using agent_text::starts_with_ascii_ci;

// Widens char by char without decoding, so it is for ASCII text only.
std::u16string u16(const char* ascii) { return std::u16string(ascii, ascii + std::char_traits<char>::length(ascii)); }

// Programs unlike each other, as a file name and a full path: a pattern that matches all of
// them matches every program.
const char* const kProbePrograms[][2] = {
    {"a.exe", "C:\\a.exe"},
    {"notepad.exe", "C:\\Windows\\notepad.exe"},
    {"Qz_9-x.EXE", "Z:\\tmp\\deep\\Qz_9-x.EXE"},
    {"ledger.exe", "D:\\Program Files\\Ledger 2\\ledger.exe"},
};
// Version texts unlike each other: an identity pattern that matches all of them matches every
// program that has the field.
const char* const kProbeTexts[] = {"a", "Example Tools Ltd", "x.exe", "Qz 9 (R)"};

// A probe counts as matched when either its bare name or its full path matches, and one probe that
// fails both settles the answer. The result is a judgement from four samples, not a proof, so new
// probes should differ from the present ones in name, drive, depth or letter case.
bool matches_every_program(const HString& pattern) {
    for (const auto& p : kProbePrograms) {
        const HString name(u16(p[0]).c_str()), path(u16(p[1]).c_str());
        if (!pattern.is_match_me(name, false) && !pattern.is_match_me(path, false)) return false;
    }
    return true;
}

// Stricter than matches_every_program: a match on the path doesn't count. It serves the exemption
// key Short, whose patterns are tested against file names alone.
bool matches_every_name(const HString& pattern) {
    for (const auto& p : kProbePrograms) {
        if (!pattern.is_match_me(HString(u16(p[0]).c_str()), false)) return false;
    }
    return true;
}

// Used for the policy's identity entries and for the exemption keys other than Short.
bool matches_every_text(const HString& pattern) {
    for (const char* t : kProbeTexts) {
        if (!pattern.is_match_me(HString(u16(t).c_str()), false)) return false;
    }
    return true;
}

// One address and port that a range must contain to count as covering its whole family.
struct Probe {
    const char16_t* addr;
    int port;
};
const Probe kV4Probes[] = {{u"0.0.0.1", 1}, {u"10.1.2.3", 443}, {u"192.168.200.7", 8080}, {u"255.255.255.254", 65535}};
const Probe kV6Probes[] = {{u"::2", 1},
                           {u"2001:db8::1", 443},
                           {u"fe80::1", 8080},
                           {u"ffff:ffff:ffff:ffff:ffff:ffff:ffff:fffe", 65535}};

// The membership test takes a list, so the range is wrapped in a list of one; that way the same
// function that answers for a group answers here. N is deduced from the array, so a probe table
// can grow without a change here.
template <std::size_t N>
bool covers_all(const HIPPortFromTo_Local& range, const Probe (&probes)[N]) {
    HList<HIPPortFromTo_Local> one;
    one.push_back(range);
    for (const Probe& p : probes) {
        if (!is_ip_port_in_vt(one, HString(p.addr), p.port)) return false;
    }
    return true;
}

}  // namespace

std::string format_range(const HIPPortFromTo_Local& r) {
    std::string from = r.ip_from.to_utf8(), to = r.ip_to.to_utf8();
    // A colon in the first address decides the family for both ends, as colons occur in IPv6
    // addresses and not in dotted IPv4 ones. The brackets keep the address apart from the colon
    // before the port.
    const bool v6 = from.find(':') != std::string::npos;
    std::string out = v6 ? "[" + from + "]" : from;
    if (!(r.ip_from == r.ip_to)) out += "-" + (v6 ? "[" + to + "]" : to);
    out += ":" + std::to_string(r.port_from);
    if (r.port_to != r.port_from) out += "-" + std::to_string(r.port_to);
    return out;
}

namespace {

// Line of the [Policy:<name>] header of `name`, 0 when not found.
int header_line(const std::vector<std::u16string>& lines, const HString& name) {
    const std::u16string want = name.to_u16();
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::u16string l = trim(lines[i]);
        // The length test has to come first: front() and back() are undefined on an empty string,
        // and a lone "[" must not pass as its own closing bracket.
        if (l.size() < 2 || l.front() != u'[' || l.back() != u']') continue;
        const std::u16string inner = trim(l.substr(1, l.size() - 2));
        // 7 is the length of "Policy:". The prefix is compared without regard to ASCII case but
        // the name exactly, and the first match wins, so two policies of one name both get the
        // line of the first.
        if (starts_with_ascii_ci(inner, u"Policy:") && trim(inner.substr(7)) == want) return static_cast<int>(i + 1);
    }
    return 0;
}

Finding finding(Finding::Severity s, int line, const std::vector<std::u16string>& lines, std::string why) {
    Finding f;
    f.severity = s;
    f.line = line;
    // Lines are 1-based and the vector 0-based. A line of 0 or one past the end leaves the text
    // empty, which the renderers take as nothing to quote, so callers may pass 0 for the file as a
    // whole.
    if (line >= 1 && static_cast<std::size_t>(line) <= lines.size()) f.text = bounded(lines[line - 1]);
    f.why = std::move(why);
    return f;
}

// A finding about a policy as a whole: its header's line, without quoting it.
Finding policy_finding(int line, std::string why) {
    Finding f;
    f.severity = Finding::Severity::warning;
    f.line = line;
    f.why = std::move(why);
    return f;
}

std::string q(const HString& s) { return "'" + s.to_utf8() + "'"; }

}  // namespace

// One error decides the code wherever it stands in the list, so the loop may return at once; a
// warning is only remembered, since an error may still follow.
int LintResult::exit_code() const {
    bool warnings = false;
    for (const Finding& f : findings) {
        if (f.severity == Finding::Severity::error) return 3;
        warnings = true;
    }
    return warnings ? 1 : 0;
}

// A text that ends in LF yields a last, empty line, and an empty text yields one empty line:
// "a\r\nb\n" becomes "a", "b" and "". Line numbers in findings index this vector, so blank lines
// must stay in it.
std::vector<std::u16string> split_lines(const std::u16string& text) {
    std::vector<std::u16string> lines;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find(u'\n', start);
        // With no further LF, end is the text's size and start becomes size + 1, which is what
        // ends the loop; stopping at start == size instead would lose the empty last line.
        if (end == std::u16string::npos) end = text.size();
        std::u16string l = text.substr(start, end - start);
        if (!l.empty() && l.back() == u'\r') l.pop_back();
        lines.push_back(std::move(l));
        start = end + 1;
    }
    return lines;
}

namespace {

// group.<g> lines under a section that is not a policy: the parser drops them with the section.
// The lines as the store's parser walks them.
std::vector<Finding> groups_in_no_policy(const HString& text, const std::vector<std::u16string>& lines) {
    // The callback captures nothing and gets its state through the context pointer, so everything
    // it needs is in this struct. ignored_section is the line of the header that opened the
    // current non-policy section, or 0 inside a policy and before the first header.
    struct GroupWalk {
        std::vector<Finding> found;
        const std::vector<std::u16string>* lines;
        int ignored_section = 0;
    } walk{{}, &lines, 0};
    explain_policy_lines(
        text,
        [](int n, PolicyLineKind kind, const HString& line_text, const HString& key, void* context) {
            GroupWalk& w = *static_cast<GroupWalk*>(context);
            switch (kind) {
                case PolicyLineKind::policy_section: w.ignored_section = 0; return;
                case PolicyLineKind::other_section:
                // An unclosed header is treated like a foreign section: the lines after it belong
                // to no policy until the next policy header.
                case PolicyLineKind::unclosed_section: w.ignored_section = n; return;
                case PolicyLineKind::entry:
                case PolicyLineKind::no_equals: break;
                default: return;
            }
            // A line without '=' has no key to look at, so the whole line stands in for it;
            // "group.web" alone under a foreign section is reported as well.
            const std::u16string k = (kind == PolicyLineKind::entry ? key : line_text).to_u16();
            if (w.ignored_section == 0 || !starts_with_ascii_ci(k, u"group.")) return;
            // substr(6) drops "group.", which the test above has just matched, so it can't run
            // past the end.
            w.found.push_back(finding(Finding::Severity::warning, n, *w.lines,
                                      "group '" + utf8(trim(k.substr(6))) + "' is in no policy: the section at line " +
                                          std::to_string(w.ignored_section) +
                                          " is not [Policy:<name>], so no policy uses it"));
        },
        &walk);
    return walk.found;
}

// The lines of one [Policy:...] section as the store's parser walks them: where each finding
// about what a line holds is reported.
struct EntryLine {
    int line = 0;
    std::u16string key;   // as written
    std::u16string text;  // the whole line, trimmed
};
// The line number of the header and the section's key=value lines in file order. A default one,
// with header 0 and no entries, is valid and simply gives nothing to check line by line.
struct PolicySection {
    int header = 0;
    std::vector<EntryLine> entries;
};

// The policy sections in file order, one per policy that the parser hands out.
std::vector<PolicySection> policy_sections(const HString& text) {
    struct Walk {
        std::vector<PolicySection> sections;
        bool in_policy = false;
    } walk;
    explain_policy_lines(
        text,
        [](int n, PolicyLineKind kind, const HString& line_text, const HString& key, void* context) {
            Walk& w = *static_cast<Walk*>(context);
            // Each policy header opens a new section even when its name was used before, which
            // keeps the vector in step with the list of policies.
            if (kind == PolicyLineKind::policy_section) {
                PolicySection s;
                s.header = n;
                w.sections.push_back(std::move(s));
                w.in_policy = true;
            } else if (kind == PolicyLineKind::other_section || kind == PolicyLineKind::unclosed_section) {
                w.in_policy = false;
            } else if (kind == PolicyLineKind::entry && w.in_policy) {
                // in_policy is set only after a section has been pushed, so back() is valid here.
                // Lines without '=' are not kept.
                w.sections.back().entries.push_back(EntryLine{n, key.to_u16(), line_text.to_u16()});
            }
        },
        &walk);
    return walk.sections;
}

// The value of an entry line without '|', ';' and blanks: empty when it lists nothing.
bool lists_nothing(const std::u16string& text) {
    // For "apps = | ;" the scan meets only blanks and separators and returns true; "apps=|a.exe"
    // stops at the 'a' and returns false. A line without '=' has no value to judge, so the answer
    // is false.
    const std::size_t eq = text.find(u'=');
    if (eq == std::u16string::npos) return false;
    for (std::size_t i = eq + 1; i < text.size(); ++i) {
        if (!blank(text[i]) && text[i] != u'|' && text[i] != u';') return false;
    }
    return true;
}

// Where a range was first seen, by the range in lower case.
struct SeenRange {
    std::string policy, group;
};
using SeenRanges = std::map<std::string, SeenRange>;

std::string range_key(const HIPPortFromTo_Local& range) {
    std::string key = range.ip_from.to_utf8() + "|" + range.ip_to.to_utf8() + "|" + std::to_string(range.port_from) +
                      "|" + std::to_string(range.port_to);
    for (char& c : key) c = static_cast<char>((c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c);
    return key;
}

// What one entry line of policy `p` holds that is legal but suspicious, at that line: patterns
// and identity entries that match every program, an empty list, ranges that cover everything or
// repeat one seen before.
void lint_entry_line(const DBDataControlPolicy5_Local& p, const EntryLine& e, const std::vector<std::u16string>& lines,
                     SeenRanges& seen_ranges, LintResult& r) {
    using S = Finding::Severity;
    const bool apps = equals_ascii_ci(e.key, u"apps"), identity = equals_ascii_ci(e.key, u"identity");
    // Checked on the raw text and before parsing, because an empty list leaves nothing in the
    // parsed result that the loops below could report.
    if ((apps || identity) && lists_nothing(e.text)) {
        r.findings.push_back(finding(S::warning, e.line, lines,
                                     utf8(e.key) + "= of policy " + q(p.name) + " lists nothing: the line adds " +
                                         (apps ? "no program" : "no identity entry")));
        return;
    }
    DBDataControlPolicy5_Local held;
    // The single line is parsed into a fresh policy, so what is in `held` came from this line
    // alone. The full policy `p` merges all its lines and could not tell which one to report; it
    // is used here for its name only.
    explain_policy_entry(HString::from_u16(e.text), held);
    for (const HString& pattern : held.app_patterns) {
        if (matches_every_program(pattern)) {
            r.findings.push_back(finding(S::warning, e.line, lines,
                                         "apps pattern " + q(pattern) + " of policy " + q(p.name) +
                                             " matches every program: all of them would need the core module"));
        }
    }
    for (const HString& entry : held.app_identities) {
        const std::u16string t = entry.to_u16();
        // The first '=' or ':' divides the field from its pattern, and only the pattern is probed.
        // An entry with neither is passed over.
        const std::size_t sep = t.find_first_of(u"=:");
        if (sep != std::u16string::npos && matches_every_text(HString::from_u16(t.substr(sep + 1)))) {
            r.findings.push_back(finding(S::warning, e.line, lines,
                                         "identity entry " + q(entry) + " of policy " + q(p.name) +
                                             " matches every program that has a " + utf8(t.substr(0, sep)) + " text"));
        }
    }
    for (const HIPGroup_Local& g : held.ip_groups) {
        for (const HIPPortFromTo_Local& range : g.ip_ranges) {
            const std::string text = format_range(range);
            // A range can match only one family, so both probe tables are tried. A range reported
            // here still goes on to the duplicate check and can get a second finding.
            if (covers_all(range, kV4Probes) || covers_all(range, kV6Probes)) {
                r.findings.push_back(finding(S::warning, e.line, lines,
                                             "range " + text + " of group " + q(g.name) + ", policy " + q(p.name) +
                                                 " covers every address and port of its family: every uncontrolled "
                                                 "program with such a connection would be terminated"));
            }
            const std::string key = range_key(range);
            const auto it = seen_ranges.find(key);
            // The map is shared by all policies of the file, so a repeat is found across groups
            // and policies. Only the first sighting is stored: a third copy is reported against
            // the first, not the second.
            if (it != seen_ranges.end()) {
                r.findings.push_back(finding(S::warning, e.line, lines,
                                             "range " + text + " of group " + q(g.name) + ", policy " + q(p.name) +
                                                 " duplicates the one in group '" + it->second.group + "', policy '" +
                                                 it->second.policy + "'"));
            } else {
                seen_ranges[key] = SeenRange{p.name.to_utf8(), g.name.to_utf8()};
            }
        }
    }
}

// The first line of group `name` in a section (0: none).
int group_line(const PolicySection& s, const HString& name) {
    // A group may be spread over several lines; the first is the one to report. Callers can pass
    // the 0 on to finding(), which then quotes nothing.
    for (const EntryLine& e : s.entries) {
        if (starts_with_ascii_ci(e.key, u"group.") && HString::from_u16(trim(e.key.substr(6))).is_equal(name, false)) {
            return e.line;
        }
    }
    return 0;
}

// One policy: its name given before, an id given twice, its lines, its groups and their ranges.
void lint_one_policy(const DBDataControlPolicy5_Local& p, const PolicySection& s, const std::vector<std::u16string>& lines,
                     std::vector<std::pair<HString, int>>& names, SeenRanges& seen_ranges, LintResult& r) {
    using S = Finding::Severity;
    // The search runs before this policy's own name is added, as it would otherwise find itself.
    // Repeats are added too, but the break at the first match makes each later one point to the
    // first.
    for (const auto& [name, line] : names) {
        if (name.is_equal(p.name, false)) {
            r.findings.push_back(finding(S::warning, s.header, lines,
                                         "policy " + q(p.name) + " is named twice (first at line " + std::to_string(line) +
                                             "): the store hands out two policies of one name, which the log and "
                                             "goldcheck's texts cannot tell apart"));
            break;
        }
    }
    names.emplace_back(p.name, s.header);
    // Looks at the merged policy, since no single line is at fault when a group is absent.
    if (p.ip_groups.empty()) {
        r.findings.push_back(policy_finding(s.header, "policy " + q(p.name) + " has no IP groups: it protects no address"));
    }
    int first_id = 0;
    for (const EntryLine& e : s.entries) {
        if (equals_ascii_ci(e.key, u"id")) {
            // first_id keeps the line of the first id, so with three of them the second and the
            // third both refer to it.
            if (first_id != 0) {
                r.findings.push_back(finding(S::warning, e.line, lines,
                                             "id given twice in policy " + q(p.name) + " (first at line " +
                                                 std::to_string(first_id) + "): the last one is used"));
            } else {
                first_id = e.line;
            }
            continue;
        }
        lint_entry_line(p, e, lines, seen_ranges, r);
    }
    // Judged on the merged policy after all lines are done: a group is reported only when its
    // lines together gave no range.
    for (const HIPGroup_Local& g : p.ip_groups) {
        if (g.ip_ranges.empty()) {
            r.findings.push_back(finding(S::warning, group_line(s, g.name), lines,
                                         "group " + q(g.name) + " of policy " + q(p.name) + " has no usable range"));
        }
    }
}

// Text read as 8 bits per character (UTF-8 or the ANSI code page) whose every other character is
// NUL: UTF-16 saved without a byte-order mark, in which the parser finds no usable line.
bool looks_like_utf16(const HString& text) {
    // Counts the NULs at even and at odd positions. Mostly ASCII text in little-endian UTF-16 has
    // them at the odd ones, in big-endian at the even ones.
    const std::u16string t = text.to_u16();
    // Without this an empty text would pass the test below, where 0 >= 0 holds.
    if (t.size() < 4) return false;
    std::size_t even = 0, odd = 0;
    for (std::size_t i = 0; i < t.size(); ++i) (i % 2 == 0 ? even : odd) += t[i] == 0 ? 1 : 0;
    const std::size_t half = t.size() / 2;
    // Three quarters of one side must be NUL, which leaves room for some characters with a high
    // byte that isn't zero, and the other side must have none. "ab" in little-endian form is 61 00
    // 62 00: odd is 2, half is 2, 8 >= 6 and even is 0, so it is true.
    return (odd * 4 >= half * 3 && even == 0) || (even * 4 >= half * 3 && odd == 0);
}

}  // namespace

LintResult lint_policy(const HString& text, bool unicode, const HPolicyList& policies,
                       const std::vector<ParserIssue>& issues) {
    using S = Finding::Severity;
    LintResult r;
    // Split here only to quote lines; the numbers come from the parser, so both must count lines
    // the same way.
    const std::vector<std::u16string> lines = split_lines(text.to_u16());
    // Tested before `unicode` so that a file of this kind gets the one message that explains it,
    // not the general one about the code page as well.
    if (looks_like_utf16(text)) {
        r.findings.push_back(finding(S::warning, 0, lines,
                                     "looks like UTF-16 without a byte-order mark: the policy store reads it as 8-bit text "
                                     "and finds no usable line; save it as UTF-8 or as UTF-16 with a byte-order mark"));
    } else if (!unicode) {
        r.findings.push_back(
            finding(S::warning, 0, lines, "not UTF-8 or UTF-16 with a byte-order mark: read in the ANSI code page"));
    }
    for (const ParserIssue& i : issues) r.findings.push_back(finding(S::error, i.line, lines, i.message.to_utf8()));
    const std::vector<Finding> ungrouped = groups_in_no_policy(text, lines);
    r.findings.insert(r.findings.end(), ungrouped.begin(), ungrouped.end());

    const std::vector<PolicySection> sections = policy_sections(text);
    // Both live outside the loop because repeated names and ranges are looked for across all
    // policies, with earlier ones as the reference.
    SeenRanges seen_ranges;
    std::vector<std::pair<HString, int>> names;
    for (std::size_t i = 0; i < policies.size(); ++i) {
        const PolicySection none{header_line(lines, policies[i].name), {}};
        lint_one_policy(policies[i], i < sections.size() ? sections[i] : none, lines, names, seen_ranges, r);
    }
    if (policies.empty()) {
        r.findings.push_back(
            finding(S::warning, 0, lines, "no policy: the watchdog would control nothing and scan nothing"));
    }
    std::stable_sort(r.findings.begin(), r.findings.end(),
                     [](const Finding& x, const Finding& y) { return x.line < y.line; });
    return r;
}

namespace {

// For showing lines only; the watchdog's values come from the reader itself. The reader's own
// rule decides whether the file is Unicode; an ANSI file is shown with '?' for every byte
// beyond ASCII (its code page is the machine's, which a check elsewhere cannot know).
std::u16string ansi_for_display(std::string_view bytes) {
    // One unit per byte, so the text keeps its length and its line breaks; only the letters beyond
    // ASCII are lost.
    std::u16string out;
    for (unsigned char c : bytes) out.push_back(c < 0x80 ? static_cast<char16_t>(c) : u'?');
    return out;
}

std::u16string decode_for_display(const std::string& bytes, bool& valid) {
    return agent_text::decode_config_text(bytes, &ansi_for_display, &valid);
}

// The exemption file as the reader's own tokenizer sees it: its lines, sections and entries.
struct ExemptionText {
    // The tokenizer's entries hold offsets into this text, not copies, so the three members belong
    // together and the text must not change once it has been parsed.
    std::u16string text;
    std::vector<agent_text::IniLine> parsed;
    std::vector<std::u16string> lines;
};

ExemptionText tokenize_exemptions(std::u16string text) {
    ExemptionText t;
    t.text = std::move(text);
    // finding() looks a line up by its number minus one, so a line is stored on each call, blank
    // lines and comments included; skipping some would make later findings quote the wrong line.
    agent_text::for_each_ini_line(t.text, [&](const agent_text::IniLine& l) {
        t.parsed.push_back(l);
        t.lines.push_back(t.text.substr(l.line_at, l.line_len));
    });
    return t;
}

// Where the walk over the file stands: the section it is in, and the line of each key's first use.
struct ExemptionWalk {
    // none holds until the first header. broken and other both mean that entries are ignored, and
    // a later well-formed header ends either.
    enum class Section { none, main, other, broken } section = Section::none;
    // Keyed by the canonical spelling, so "short" and "SHORT" count as one key.
    std::map<std::string, int> first_line;
    bool main_seen = false;
};

// The watchdog's name for a key, or null when it reads no such key.
const char* known_exemption_key(const std::u16string& key) {
    const char* known = nullptr;
    for (const char* k : kExemptionKeys) {
        // The table's spelling is returned and not the file's: "ORG" gives "Org".
        if (equals_ascii_ci(key, u16(k))) known = k;
    }
    return known;
}

// The patterns of a key's first use: none at all, or one that exempts every program.
void lint_exemption_patterns(const ExemptionText& t, const agent_text::IniLine& l, const char* known,
                             LintResult& r) {
    using S = Finding::Severity;
    const int n = l.number;
    HList<HString> entries;
    // The value is one string of patterns separated by '|'; each is then probed by itself.
    HString::from_u16(t.text.substr(l.value_at, l.value_len)).get_vt_str_by_sep(entries, HString(u"|"));
    if (entries.empty()) {
        r.findings.push_back(finding(S::warning, n, t.lines, std::string("key ") + known + " lists no pattern"));
    }
    for (const HString& e : entries) {
        // Short is tried on file names, the other keys on version texts, which is also why their
        // message is limited to programs that have the text.
        const bool every = std::string(known) == "Short" ? matches_every_name(e) : matches_every_text(e);
        if (every) {
            r.findings.push_back(finding(S::warning, n, t.lines,
                                         std::string("pattern ") + q(e) + " of " + known + " exempts every program" +
                                             (std::string(known) == "Short" ? "" : " that has this text")));
        }
    }
}

// A key=value line under [Main].
void lint_exemption_entry(const ExemptionText& t, const agent_text::IniLine& l, ExemptionWalk& w, LintResult& r) {
    using S = Finding::Severity;
    const int n = l.number;
    const std::u16string key = t.text.substr(l.name_at, l.name_len);
    const char* known = known_exemption_key(key);
    if (known == nullptr) {
        r.findings.push_back(
            finding(S::error, n, t.lines,
                    "unknown key '" + utf8(key) + "': the watchdog reads Short, Org, Com, Product, Desc and Int"));
        return;
    }
    const auto prev = w.first_line.find(known);
    // A repeat returns before the patterns are looked at, since a line that is ignored can exempt
    // nothing. The stored line stays that of the first use.
    if (prev != w.first_line.end()) {
        r.findings.push_back(finding(S::error, n, t.lines,
                                     std::string("key ") + known + " again: the first one, at line " +
                                         std::to_string(prev->second) + ", wins and this one is ignored"));
        return;
    }
    w.first_line[known] = n;
    lint_exemption_patterns(t, l, known, r);
}

// One line of the file; a section header changes which of the lines after it the reader takes.
void lint_exemption_line(const ExemptionText& t, const agent_text::IniLine& l, ExemptionWalk& w, LintResult& r) {
    using S = Finding::Severity;
    using L = agent_text::IniLine::Kind;
    using Section = ExemptionWalk::Section;
    const int n = l.number;
    // The order of the tests in this function matters: headers are handled before the section
    // state is consulted, or a [Main] after a foreign section would never be noticed.
    if (l.kind == L::nothing) return;
    if (l.kind == L::broken_section) {
        w.section = Section::broken;
        r.findings.push_back(
            finding(S::error, n, t.lines, "unclosed section header: the lines up to the next header are ignored"));
        return;
    }
    if (l.kind == L::section) {
        const bool is_main = equals_ascii_ci(t.text.substr(l.name_at, l.name_len), u"Main");
        w.section = is_main ? Section::main : Section::other;
        // Stays true once set, so a foreign section after [Main] doesn't bring on the finding that
        // [Main] is absent.
        w.main_seen = w.main_seen || is_main;
        if (!is_main) {
            r.findings.push_back(finding(S::warning, n, t.lines,
                                         "section is not [Main]: the watchdog reads only [Main], so its keys are ignored"));
        }
        return;
    }
    // The header has already been reported, so its lines are passed over in silence instead of
    // adding a finding each.
    if (w.section == Section::broken || w.section == Section::other) return;
    // Malformed lines are reported under [Main] and before the first header alike; there, "=x" is
    // called a line with no key, not a key outside a section.
    if (l.kind == L::no_equals) {
        r.findings.push_back(finding(S::error, n, t.lines, "not key=value, a [section] or a comment: ignored"));
        return;
    }
    if (l.kind == L::no_key) {
        r.findings.push_back(finding(S::error, n, t.lines, "no key before '=': ignored"));
        return;
    }
    if (w.section == Section::none) {
        r.findings.push_back(finding(S::error, n, t.lines, "key outside any section (it belongs under [Main]): ignored"));
        return;
    }
    lint_exemption_entry(t, l, w, r);
}

}  // namespace

LintResult lint_exemptions(const std::string& bytes) {
    using S = Finding::Severity;
    LintResult r;
    std::vector<std::u16string> none;
    // Tested before decoding, and a file of exactly the limit is still read. Returning here also
    // keeps the finding about an absent [Main] from being added for a file that was never looked
    // at.
    if (bytes.size() > agent_text::kMaxConfigFileBytes) {
        r.findings.push_back(
            finding(S::error, 0, none,
                    "larger than 4 MiB: the reader takes no keys from it, so nothing is exempt but by the marker"));
        return r;
    }
    bool valid = true;
    const ExemptionText t = tokenize_exemptions(decode_for_display(bytes, valid));
    if (!valid) {
        r.findings.push_back(finding(S::warning, 0, t.lines,
                                     "not valid UTF-8 (and no UTF-16 byte-order mark): read in the ANSI code page, so "
                                     "patterns with non-ASCII letters may not match what you meant"));
    }
    ExemptionWalk walk;
    // The lines must go through in file order, as each one is judged by the state that those
    // before it left in `walk`.
    for (const agent_text::IniLine& l : t.parsed) lint_exemption_line(t, l, walk, r);
    // An unclosed "[Main" does not set the flag, so such a file gets this warning besides the
    // error at the header.
    if (!walk.main_seen) {
        r.findings.push_back(
            finding(S::warning, 0, t.lines, "no [Main] section: nothing is exempt but programs that carry the marker"));
    }
    return r;
}

std::string render_lint(const std::string& file, const LintResult& result) {
    std::string out;
    int errors = 0, warnings = 0;
    for (const Finding& f : result.findings) {
        const bool error = f.severity == Finding::Severity::error;
        (error ? errors : warnings) += 1;
        out += file + (f.line > 0 ? ":" + std::to_string(f.line) : std::string()) + ": " + (error ? "error" : "warning") +
               ": " + f.why + (f.text.empty() ? std::string() : ": '" + f.text + "'") + "\n";
    }
    // Written even when there are no findings, so the output is never empty: "FILE: 0 errors, 0
    // warnings".
    out += file + ": " + std::to_string(errors) + " errors, " + std::to_string(warnings) + " warnings\n";
    return out;
}

std::string render_lint_json(const std::string& file, const LintResult& result) {
    int errors = 0, warnings = 0;
    std::string items;
    for (const Finding& f : result.findings) {
        const bool error = f.severity == Finding::Severity::error;
        (error ? errors : warnings) += 1;
        // The separator goes before each item but the first, known by `items` still being empty.
        // The line is added raw so that it comes out as a bare number or null, not as a string.
        items += std::string(items.empty() ? "" : ", ") + JsonObject()
                                                              .text("severity", error ? "error" : "warning")
                                                              .raw("line", f.line > 0 ? std::to_string(f.line) : "null")
                                                              .text("why", f.why)
                                                              .text_or_null("text", f.text)
                                                              .str();
    }
    // The counts come before the findings in the document, so the items are collected first and
    // the object is written last. With no findings the array is "[]".
    return JsonObject()
               .text("file", file)
               .number("errors", errors)
               .number("warnings", warnings)
               .raw("findings", "[" + items + "]")
               .str() +
           "\n";
}

}  // namespace goldcheck
