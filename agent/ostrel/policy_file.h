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

// One range item as written in a group line (already trimmed). Returns false when malformed.
bool parse_range_item(std::u16string_view item, HIPPortFromTo_Local& out);

}  // namespace ostrel
