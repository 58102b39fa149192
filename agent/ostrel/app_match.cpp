/*
 * Finds the first policy that matches an application by name and, independently, the first that
 * matches by version record. One pass over the list serves both searches, so the two results may
 * come from different policies.
 */
#include "agent/ostrel/app_match.h"

namespace ostrel {

namespace {

// The result points into `v` and must not outlive it; null means an unknown key.
const HString* identity_field(const HString& key, const HFileVersion2& v) {
    if (key.is_equal(HString(L"Org"), false)) return &v.original_filename;
    if (key.is_equal(HString(L"Com"), false)) return &v.company_name;
    if (key.is_equal(HString(L"Product"), false)) return &v.product_name;
    if (key.is_equal(HString(L"Desc"), false)) return &v.file_description;
    if (key.is_equal(HString(L"Int"), false)) return &v.internal_name;
    return nullptr;
}

bool identity_matches(const HString& entry, const HFileVersion2& v) {
    const std::u16string text = entry.to_u16();
    // Only the first separator of either kind splits the entry, so "Com=A:B" gives key "Com" and
    // pattern "A:B".
    const std::size_t sep = text.find_first_of(u"=:");
    if (sep == std::u16string::npos) return false;
    const HString* field = identity_field(HString::from_u16(std::u16string_view(text).substr(0, sep)), v);
    const HString pattern = HString::from_u16(std::u16string_view(text).substr(sep + 1));
    return field != nullptr && field->not_empty() && pattern.not_empty() && pattern.is_match_me(*field, false);
}

}  // namespace

AppMatch match_application(const HPolicyList& policies, const HString& path, const HFileVersion2* version) {
    AppMatch m;
    const HString short_name = path.get_short_name();
    for (std::size_t i = 0; i < policies.size(); ++i) {
        const DBDataControlPolicy5_Local& p = policies[i];
        // The index doubles as a "found" flag, so later policies can't replace an earlier match.
        // If policy 0 matches by identity and policy 2 by name, the result is identity_policy 0
        // and name_policy 2.
        if (m.name_policy < 0 && path.not_empty()) {
            for (const HString& pattern : p.app_patterns) {
                if (pattern.is_match_me(short_name, false) || pattern.is_match_me(path, false)) {
                    m.name_policy = static_cast<int>(i);
                    m.name_pattern = pattern;
                    break;
                }
            }
        }
        if (m.identity_policy < 0 && version != nullptr) {
            for (const HString& entry : p.app_identities) {
                if (identity_matches(entry, *version)) {
                    m.identity_policy = static_cast<int>(i);
                    m.identity_entry = entry;
                    break;
                }
            }
        }
    }
    m.by_name = m.name_policy >= 0;
    m.by_identity = m.identity_policy >= 0;
    return m;
}

}  // namespace ostrel
