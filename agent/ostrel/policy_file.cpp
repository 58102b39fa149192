#include "agent/ostrel/policy_file.h"

#include <cstdint>
#include <unordered_map>

#include "agent/ostrel/public/ip_address.h"
#include "agent/text/ascii_case.h"
#include "agent/text/decimal.h"

namespace ostrel {

namespace {

using View = std::u16string_view;

// Enough to show what was wrong without letting one line of a damaged file fill the log.
constexpr std::size_t kQuoteChars = 60;
// A binary or badly damaged file would otherwise produce one log line per line of garbage.
constexpr std::size_t kMaxIssues = 50;

bool is_blank(char16_t c) { return c == u' ' || c == u'\t' || c == u'\r' || c == u'\v' || c == u'\f'; }

View trim(View v) {
    while (!v.empty() && is_blank(v.front())) v.remove_prefix(1);
    while (!v.empty() && is_blank(v.back())) v.remove_suffix(1);
    return v;
}

using agent_text::ascii_lower;
using agent_text::equals_ascii_ci;
using agent_text::starts_with_ascii_ci;

// The text quoted in a message: bounded, control characters shown as '?'.
std::u16string quote(View v) {
    std::u16string out = u"'";
    for (std::size_t i = 0; i < v.size() && i < kQuoteChars; ++i) {
        out += v[i] < 0x20 ? u'?' : v[i];
    }
    if (v.size() > kQuoteChars) out += u"...";
    out += u"'";
    return out;
}

template <class F>
void for_each_item(View list, char16_t sep, F&& f) {
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = list.find(sep, start);
        const View item = trim(list.substr(start, end == View::npos ? View::npos : end - start));
        if (!item.empty()) f(item);
        if (end == View::npos) return;
        start = end + 1;
    }
}

bool parse_u32(View text, std::uint32_t& out) {
    if (text.empty() || text.size() > 10) return false;
    std::uint64_t value = 0;
    for (char16_t c : text) {
        if (c < u'0' || c > u'9') return false;
        value = value * 10 + static_cast<std::uint64_t>(c - u'0');
    }
    if (value > 0xFFFFFFFFull) return false;
    out = static_cast<std::uint32_t>(value);
    return true;
}

// "[x]" -> "x"; a stray bracket makes the text malformed.
bool strip_brackets(View v, View& out) {
    if (!v.empty() && v.front() == u'[') {
        if (v.size() < 2 || v.back() != u']') return false;
        v = v.substr(1, v.size() - 2);
    }
    if (v.find_first_of(u"[]") != View::npos) return false;
    out = v;
    return true;
}

// The canonical spelling of an identity key, or null when the key is unknown.
const char16_t* identity_key(View key) {
    static const char16_t* const keys[] = {u"Org", u"Com", u"Product", u"Desc", u"Int"};
    for (const char16_t* k : keys) {
        if (equals_ascii_ci(key, k)) return k;
    }
    return nullptr;
}

// The parser's own form of a policy while the file is read. The records are large and copy their
// whole contents when a list of them grows; these move, and each record is built once at the end.
struct Group {
    std::uint32_t id = 0;
    HString name;
    HList<HIPPortFromTo_Local> ranges;
};

struct Policy {
    std::uint32_t id = 0;
    HString name;
    HList<HString> apps;
    HList<HString> identities;
    std::vector<Group> groups;
};

class Parser {
public:
    PolicyParse run(View text) {
        for_each_policy_line(text, [this](const PolicyLine& l) { line(l); });
        if (dropped_ > 0) {
            result_.issues.push_back({first_dropped_line_, HString::from_u16(u"and " + agent_text::decimal(dropped_) +
                                                                             u" more problems from this line on")});
        }
        result_.policies.reserve(policies_.size());
        for (Policy& from : policies_) {
            DBDataControlPolicy5_Local& to = result_.policies.emplace_back();
            to.policy_id = from.id;
            to.name = std::move(from.name);
            to.app_patterns = std::move(from.apps);
            to.app_identities = std::move(from.identities);
            to.ip_groups.reserve(from.groups.size());
            for (Group& g : from.groups) {
                HIPGroup_Local& record = to.ip_groups.emplace_back();
                record.group_id = g.id;
                record.name = std::move(g.name);
                record.ip_ranges = std::move(g.ranges);
            }
            from.groups = std::vector<Group>();  // returned as it goes: a large file is not held twice
        }
        return std::move(result_);
    }

private:
    void issue(const std::u16string& message) {
        if (result_.issues.size() < kMaxIssues) {
            result_.issues.push_back({line_no_, HString::from_u16(message)});
        } else if (dropped_++ == 0) {
            first_dropped_line_ = line_no_;
        }
    }

    void line(const PolicyLine& l) {
        line_no_ = l.number;
        using K = PolicyLine::Kind;
        switch (l.kind) {
            case K::nothing: return;
            case K::unclosed_section:
            case K::other_section:
            case K::policy_section: section(l); return;
            case K::no_equals: issue(u"expected key=value or [Policy:<name>], got " + quote(l.text)); return;
            case K::entry: break;
        }
        const View key = l.key;
        const View value = l.value;
        if (current_ < 0) {
            if (!in_ignored_section_) issue(u"entry outside a [Policy:<name>] section: " + quote(l.text));
            return;
        }
        Policy& policy = policies_[static_cast<std::size_t>(current_)];
        if (equals_ascii_ci(key, u"id")) {
            std::uint32_t id = 0;
            if (parse_u32(value, id)) {
                policy.id = id;
            } else {
                issue(u"id is not a number 0..4294967295: " + quote(value));
            }
        } else if (equals_ascii_ci(key, u"apps")) {
            for_each_item(value, u'|', [&](View p) { policy.apps.push_back(HString::from_u16(p)); });
        } else if (equals_ascii_ci(key, u"identity")) {
            for_each_item(value, u'|', [&](View item) { identity(policy, item); });
        } else if (starts_with_ascii_ci(key, u"group.")) {
            group(policy, trim(key.substr(6)), value);
        } else {
            issue(u"unknown key " + quote(key));
        }
    }

    void section(const PolicyLine& l) {
        current_ = -1;
        in_ignored_section_ = true;
        if (l.kind == PolicyLine::Kind::unclosed_section) {
            issue(u"unclosed section header " + quote(l.text) + u"; entries up to the next section are ignored");
            return;
        }
        if (l.kind == PolicyLine::Kind::other_section) {
            issue(u"section " + quote(l.text) + u" is not [Policy:<name>]; entries up to the next section are ignored");
            return;
        }
        Policy& policy = policies_.emplace_back();
        policy.id = static_cast<std::uint32_t>(policies_.size());
        policy.name = HString::from_u16(l.name);
        current_ = static_cast<int>(policies_.size()) - 1;
        in_ignored_section_ = false;
        group_index_.clear();
        same_hash_next_.clear();
    }

    void identity(Policy& policy, View item) {
        const std::size_t sep = item.find_first_of(u":=");
        const char16_t* key = sep == View::npos ? nullptr : identity_key(trim(item.substr(0, sep)));
        const View pattern = sep == View::npos ? View{} : trim(item.substr(sep + 1));
        if (key == nullptr || pattern.empty()) {
            issue(u"identity entry is not <Org|Com|Product|Desc|Int>:<pattern>: " + quote(item));
            return;
        }
        policy.identities.push_back(HString::from_u16(std::u16string(key) + u"=" + std::u16string(pattern)));
    }

    void group(Policy& policy, View name, View value) {
        if (name.empty()) {
            issue(u"group line without a group name (write group.<name>=...)");
            return;
        }
        const HString hname = HString::from_u16(name);
        // Names compare as HString::is_equal does (case ignored); the hash only narrows the
        // search to the groups that can be equal, so a file of many groups stays linear.
        const auto head = group_index_.try_emplace(name_hash(name), kNoGroup).first;
        Group* target = nullptr;
        for (std::size_t i = head->second; i != kNoGroup; i = same_hash_next_[i]) {
            if (policy.groups[i].name.is_equal(hname, false)) {
                target = &policy.groups[i];
                break;
            }
        }
        if (target == nullptr) {
            same_hash_next_.push_back(head->second);
            head->second = policy.groups.size();
            target = &policy.groups.emplace_back();
            target->id = static_cast<std::uint32_t>(policy.groups.size());
            target->name = hname;
        }
        for_each_item(value, u';', [&](View item) {
            HIPPortFromTo_Local range;
            if (parse_range_item(item, range)) {
                target->ranges.push_back(std::move(range));
            } else {
                issue(u"range is not ADDR[-ADDR]:PORT[-PORT] (same family, in order): " + quote(item));
            }
        });
    }

    // Equal for any two names that compare equal ignoring case: ASCII letters are folded, and
    // every other unit counts the same, since case pairs beyond ASCII never involve ASCII.
    static std::size_t name_hash(View name) {
        std::size_t h = 1469598103u;
        for (char16_t c : name) {
            const unsigned u = c < 0x80 ? ascii_lower(c) : 0x80u;
            h = (h ^ u) * 16777619u;
        }
        return h ^ name.size();
    }

    PolicyParse result_;
    std::vector<Policy> policies_;
    // Groups of the current policy by name hash, as indexes into its ip_groups: the last group
    // with each hash, and for each group the one before it with the same hash.
    static constexpr std::size_t kNoGroup = static_cast<std::size_t>(-1);
    std::unordered_map<std::size_t, std::size_t> group_index_;
    std::vector<std::size_t> same_hash_next_;
    int current_ = -1;                 // index of the policy that entries go to, -1 for none
    bool in_ignored_section_ = false;  // under a bad header: its entries are not reported one by one
    int line_no_ = 0;
    std::size_t dropped_ = 0;
    int first_dropped_line_ = 0;
};

}  // namespace

std::u16string_view policy_line_at(std::u16string_view text, std::size_t start, std::size_t& end) {
    end = text.find(u'\n', start);
    return trim(text.substr(start, end == View::npos ? View::npos : end - start));
}

PolicyLine classify_policy_line(int number, std::u16string_view l) {
    PolicyLine out;
    out.number = number;
    out.text = l;
    if (l.empty() || l.front() == u'#' || l.front() == u';') {
        out.kind = PolicyLine::Kind::nothing;
    } else if (l.front() == u'[') {
        if (l.size() < 2 || l.back() != u']') {
            out.kind = PolicyLine::Kind::unclosed_section;
        } else {
            const View inner = trim(l.substr(1, l.size() - 2));
            out.name = starts_with_ascii_ci(inner, u"Policy:") ? trim(inner.substr(7)) : View{};
            out.kind = out.name.empty() ? PolicyLine::Kind::other_section : PolicyLine::Kind::policy_section;
        }
    } else {
        const std::size_t eq = l.find(u'=');
        if (eq == View::npos) {
            out.kind = PolicyLine::Kind::no_equals;
        } else {
            out.kind = PolicyLine::Kind::entry;
            out.key = trim(l.substr(0, eq));
            out.value = trim(l.substr(eq + 1));
        }
    }
    return out;
}

PolicyParse parse_policy_text(std::u16string_view text) { return Parser().run(text); }

bool parse_range_item(std::u16string_view item, HIPPortFromTo_Local& out) {
    const std::size_t colon = item.rfind(u':');
    if (colon == View::npos) return false;
    const View ports = trim(item.substr(colon + 1));
    const View addrs = trim(item.substr(0, colon));

    int port_from = 1;
    int port_to = 65535;
    if (ports != u"*") {
        const std::size_t dash = ports.find(u'-');
        if (dash == View::npos) {
            if (!parse_port(ports, port_from)) return false;
            port_to = port_from;
        } else if (!parse_port(trim(ports.substr(0, dash)), port_from) ||
                   !parse_port(trim(ports.substr(dash + 1)), port_to) || port_from > port_to) {
            return false;
        }
    }

    const std::size_t dash = addrs.find(u'-');
    View from_text;
    View to_text;
    if (!strip_brackets(trim(addrs.substr(0, dash)), from_text) ||
        !strip_brackets(dash == View::npos ? from_text : trim(addrs.substr(dash + 1)), to_text)) {
        return false;
    }
    IpAddress from;
    IpAddress to;
    if (!parse_ip(from_text, from) || !parse_ip(to_text, to) || !from.same_family(to) || from.compare(to) > 0) {
        return false;
    }
    out.ip_from = HString::from_u16(from_text);
    out.ip_to = HString::from_u16(to_text);
    out.port_from = port_from;
    out.port_to = port_to;
    return true;
}

}  // namespace ostrel
