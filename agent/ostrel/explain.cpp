#include "agent/ostrel/explain.h"

#include "agent/ostrel/app_match.h"

void explain_application(const HPolicyList& policies, const HString& path, const HFileVersion2* version, int& name_policy,
                         HString& name_pattern, int& identity_policy, HString& identity_entry) {
    const ostrel::AppMatch m = ostrel::match_application(policies, path, version);
    name_policy = m.name_policy;
    name_pattern = m.name_pattern;
    identity_policy = m.identity_policy;
    identity_entry = m.identity_entry;
}
