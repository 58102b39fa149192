// The policy check's view of a policy file: the store's decoding and parser, without the store.
#include <windows.h>

#include <string>

#include "agent/ostrel/explain.h"
#include "agent/ostrel/policy_file.h"

bool explain_policy_bytes(const char* bytes, std::size_t size, HString& text, HPolicyList& policies,
                          void (*on_issue)(int line, const HString& message, void* context), void* context) {
    const std::string_view view(bytes, size);
    std::u16string decoded;
    const bool unicode = ostrel::decode_policy_bytes(view, decoded);
    if (!unicode) {
        // What the store does with bytes that are not UTF-8: the system's ANSI code page.
        decoded.clear();
        if (size > 0) {
            const int n = ::MultiByteToWideChar(CP_ACP, 0, bytes, static_cast<int>(size), nullptr, 0);
            if (n > 0) {
                std::wstring wide(static_cast<std::size_t>(n), L'\0');
                ::MultiByteToWideChar(CP_ACP, 0, bytes, static_cast<int>(size), &wide[0], n);
                decoded.assign(wide.begin(), wide.end());
            }
        }
    }
    ostrel::PolicyParse parsed = ostrel::parse_policy_text(decoded);
    text = HString::from_u16(decoded);
    if (on_issue != nullptr) {
        for (const ostrel::PolicyIssue& issue : parsed.issues) on_issue(issue.line, issue.message, context);
    }
    for (DBDataControlPolicy5_Local& p : parsed.policies) policies.push_back(std::move(p));
    return unicode;
}
