// The policy file of the data-centre library: decoding and parsing, portable and pure.
// Reading the file (and logging what the parser reports) is the store's job (datacenter_win.cpp).
//
// Format (also in POLICY_FORMAT.md). Line-oriented; each line is trimmed of blanks first.
//
//   # comment             a line starting with '#' or ';' (comments only on their own lines,
//   ; comment             since ';' and '#' may appear inside values)
//   [Policy:<name>]       starts a policy record named <name> (the "Policy:" prefix is
//                         case-insensitive; the name must not be empty)
//   id=<n>                optional policy id, decimal 0..4294967295 (default: 1-based position)
//   apps=<p>|<p>|...      controlled applications: each pattern ('*', '?' wildcards,
//                         case-insensitive) is matched against the image's file name and
//                         against its full path
//   identity=<K>:<p>|...  controlled applications by version resource: K is one of
//                         Org (original file name), Com (company), Product, Desc (description),
//                         Int (internal name); p a wildcard pattern. "K=p" is accepted too.
//   group.<g>=<r>; <r>    protected ranges of IP group <g>; several lines for one group append
//
// A range <r> is  ADDR[-ADDR]:PORT[-PORT]  -- the port part is required and is everything after
// the last ':', so an IPv6 address may be written plain ("::1:7000" is ::1, port 7000) or, more
// readably, in brackets ("[fe80::1]-[fe80::ff]:1-65535"). Both ends of an address range must be
// of one family (IPv4-mapped IPv6 counts as IPv4) and in order; ports are 0..65535, in order;
// PORT may be '*' for 1-65535.
//
// Robustness: a line or list item that cannot be understood is reported with its line number and
// left out; everything else still applies. Keys are case-insensitive; unknown keys are reported.
// Entries under a section header that is not [Policy:<name>] are ignored (the header is reported).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "ostrel/policy_types.h"

namespace ostrel {

struct PolicyIssue {
    int line = 0;     // 1-based line number in the file
    HString message;  // what was wrong, quoting (a bounded part of) the offending text
};

struct PolicyParse {
    HPolicyList policies;
    std::vector<PolicyIssue> issues;
};

// The text of a policy file. The file's bytes are decoded by the configuration-file rule of
// agent/text/config_text.h (UTF-16 with a mark, well-formed UTF-8, else the ANSI code page).
PolicyParse parse_policy_text(std::u16string_view text);

// One line of a policy file as the parser walks it: split at LF, trimmed of blanks (a CR before
// the LF among them). Offsets are into the text walked.
struct PolicyLine {
    enum class Kind {
        nothing,         // empty or a comment
        policy_section,  // [Policy:<name>]; name = the policy's name
        other_section,   // a closed header that is no policy: its entries are ignored
        unclosed_section,
        entry,           // key=value; key and value trimmed
        no_equals,       // none of these
    };
    Kind kind = Kind::nothing;
    int number = 0;  // 1-based
    std::u16string_view text, name, key, value;
};

// Calls on_line for every line of `text`, in order; the parser itself walks the text so.
template <typename F>
void for_each_policy_line(std::u16string_view text, F&& on_line);

// One range item as written in a group line (already trimmed). Returns false when malformed.
bool parse_range_item(std::u16string_view item, HIPPortFromTo_Local& out);

// What one trimmed line is (walk helper; see PolicyLine).
PolicyLine classify_policy_line(int number, std::u16string_view trimmed);
// The line from `start` to the next LF (or the end), trimmed.
std::u16string_view policy_line_at(std::u16string_view text, std::size_t start, std::size_t& end);

template <typename F>
void for_each_policy_line(std::u16string_view text, F&& on_line) {
    int number = 0;
    std::size_t start = 0;
    for (;;) {
        std::size_t end = 0;
        const std::u16string_view line = policy_line_at(text, start, end);
        on_line(classify_policy_line(++number, line));
        if (end == std::u16string_view::npos) break;
        start = end + 1;
    }
}

}  // namespace ostrel
