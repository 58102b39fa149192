#include <string>

#include "agent/ostrel/public/explain.h"

#include "agent/ostrel/app_match.h"
#include "agent/ostrel/policy_file.h"
#include "agent/text/config_text.h"
#include "agent/win/text.h"

void explain_application(const HPolicyList& policies, const HString& path, const HFileVersion2* version, int& name_policy,
                         HString& name_pattern, int& identity_policy, HString& identity_entry) {
    const ostrel::AppMatch m = ostrel::match_application(policies, path, version);
    name_policy = m.name_policy;
    name_pattern = m.name_pattern;
    identity_policy = m.identity_policy;
    identity_entry = m.identity_entry;
}

void explain_policy_lines(const HString& text,
                          void (*on_line)(int line, PolicyLineKind kind, const HString& line_text, const HString& key,
                                          void* context),
                          void* context) {
    // A local that lives through the whole walk, because the walker reads the text through views.
    const std::u16string t = text.to_u16();
    ostrel::for_each_policy_line(t, [&](const ostrel::PolicyLine& l) {
        // The cast keeps the number, so both enums must list their kinds in the same order.
        on_line(l.number, static_cast<PolicyLineKind>(l.kind), HString::from_u16(l.text), HString::from_u16(l.key), context);
    });
}

void explain_policy_entry(const HString& line_text, DBDataControlPolicy5_Local& entry) {
    ostrel::PolicyParse parsed = ostrel::parse_policy_text(u"[Policy:line]\n" + line_text.to_u16());
    if (!parsed.policies.empty()) entry = std::move(parsed.policies[0]);
}

// The policy check's view of a policy file: the store's decoding and parser, without the store.
bool explain_policy_bytes(const char* bytes, std::size_t size, HString& text, HPolicyList& policies,
                          void (*on_issue)(int line, const HString& message, void* context), void* context) {
    bool unicode = false;
    const std::u16string decoded =
        agent_text::decode_config_text(std::string_view(bytes, size), &agent_win::from_ansi, &unicode);
    ostrel::PolicyParse parsed = ostrel::parse_policy_text(decoded);
    text = HString::from_u16(decoded);
    if (on_issue != nullptr) {
        for (const ostrel::PolicyIssue& issue : parsed.issues) on_issue(issue.line, issue.message, context);
    }
    for (DBDataControlPolicy5_Local& p : parsed.policies) policies.push_back(std::move(p));
    return unicode;
}
