// The policy check's view of a policy file: the store's decoding and parser, without the store.
#include <string>

#include "agent/ostrel/public/explain.h"
#include "agent/ostrel/policy_file.h"
#include "agent/text/config_text.h"
#include "agent/win/text.h"

bool explain_policy_bytes(const char* bytes, std::size_t size, HString& text, HPolicyList& policies,
                          void (*on_issue)(int line, const HString& message, void* context), void* context) {
    // Filled in by the decoder and handed back as the result; it reports the encoding, not whether
    // parsing found problems.
    bool unicode = false;
    const std::u16string decoded =
        agent_text::decode_config_text(std::string_view(bytes, size), &agent_win::from_ansi, &unicode);
    ostrel::PolicyParse parsed = ostrel::parse_policy_text(decoded);
    text = HString::from_u16(decoded);
    // A null on_issue skips only the reports; text and policies are filled either way.
    if (on_issue != nullptr) {
        for (const ostrel::PolicyIssue& issue : parsed.issues) on_issue(issue.line, issue.message, context);
    }
    // Appends, so entries already in the list would stay in front of the parsed ones.
    for (DBDataControlPolicy5_Local& p : parsed.policies) policies.push_back(std::move(p));
    return unicode;
}
