#include "agent/ostrel/policy_store.h"

#include "agent/ostrel/policy_file.h"
#include "agent/ostrel/public/range_index.h"
#include "agent/text/config_text.h"
#include "agent/text/decimal.h"

namespace ostrel {

namespace {

HString num(std::uint64_t n) { return HString::from_u16(agent_text::decimal(n)); }

HString text(const char16_t* t) { return HString(t); }

}  // namespace

// Records the new state even when it returns false, so call it once per fetch: a second call with
// the same arguments returns false and would swallow the message. Error 5 followed by error 32
// counts as a change, because the detail differs.
bool PolicyStore::changed_state(const HString& path, FileState state, unsigned long detail) {
    const int s = static_cast<int>(state);
    const bool changed = s != last_state_ || detail != last_detail_ || path != last_path_;
    last_state_ = s;
    last_detail_ = detail;
    last_path_ = path;
    return changed;
}

void PolicyStore::adopt(const HString& path, const std::string& bytes, AnsiDecoder ansi, FetchResult& r) {
    ++parses_;
    ++generation_;
    PolicyParse parsed = parse_policy_text(agent_text::decode_config_text(bytes, ansi));
    for (const PolicyIssue& issue : parsed.issues) {
        r.lines.push_back(text(u"policy file ") + path + text(u" line ") + num(static_cast<unsigned>(issue.line)) +
                          text(u": ") + issue.message + text(u" (left out)"));
    }
    groups_ = 0;
    ranges_ = 0;
    for (DBDataControlPolicy5_Local& p : parsed.policies) {
        groups_ += p.ip_groups.size();
        for (const HIPGroup_Local& g : p.ip_groups) ranges_ += g.ip_ranges.size();
    }
    policies_ = std::move(parsed.policies);
    // Every group's ranges parsed once, here; the copies handed out share the parse.
    for (DBDataControlPolicy5_Local& p : policies_) {
        for (HIPGroup_Local& g : p.ip_groups) attach_index(g, RangeIndex::build(g.ip_ranges));
    }
    content_ = bytes;
    policy_path_ = path;
    have_policy_ = true;
    r.lines.push_back(text(u"policy file ") + path + text(u": ") + num(policies_.size()) + text(u" policies, ") +
                      num(groups_) + text(u" IP groups, ") + num(ranges_) + text(u" ranges, ") + num(parsed.issues.size()) +
                      text(u" problems"));
}

FetchResult PolicyStore::fetch(const HString& path, const FileRead& read, AnsiDecoder ansi, HPolicyList& out) {
    FetchResult r;
    switch (read.state) {
        case FileState::read: {
            const bool same = have_policy_ && policy_path_ == path && content_ == read.bytes;
            const bool news = changed_state(path, read.state, 0);
            if (!same) {
                adopt(path, read.bytes, ansi, r);
            } else if (news) {
                // Readable again after a failure, or again the file after a missing one: say what holds.
                r.lines.push_back(text(u"policy file ") + path + text(u" read again, unchanged: ") + num(policies_.size()) +
                                  text(u" policies in force"));
            }
            break;
        }
        case FileState::missing:
            if (have_policy_) ++generation_;  // its policy goes with it
            have_policy_ = false;
            policies_.clear();
            content_.clear();
            if (changed_state(path, read.state, 0)) {
                r.lines.push_back(text(u"no policy file ") + path + text(u": no policy"));
            }
            r.policies = 0;
            return r;
        case FileState::unreadable:
        case FileState::too_large: {
            const bool news = changed_state(path, read.state, read.state == FileState::unreadable ? read.error : 0);
            const HString why = read.state == FileState::unreadable
                                    ? text(u" cannot be read, error ") + num(read.error)
                                    : text(u" is larger than ") + num(max_bytes_) + text(u" bytes (") + num(read.size) +
                                          text(u" bytes): refused");
            if (have_policy_) {
                // Every fetch says so: enforcement runs on an old policy while this lasts.
                r.lines.push_back(text(u"policy file ") + path + why + text(u"; the last policy read (") +
                                  num(policies_.size()) + text(u" policies, from ") + policy_path_ +
                                  text(u") stays in force"));
                r.rc = 1;
            } else {
                if (news) r.lines.push_back(text(u"policy file ") + path + why + text(u": no policy"));
                r.rc = -1;
                return r;
            }
            break;
        }
    }
    for (const DBDataControlPolicy5_Local& p : policies_) out.push_back(p);
    r.policies = static_cast<int>(policies_.size());
    return r;
}

}  // namespace ostrel
