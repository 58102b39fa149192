// check_process_in_mark: the entry point over the portable matching in app_match.cpp. It is built
// into Ostrel.dll only, not into ostrel_portable, because the fake host supplies its own
// check_process_in_mark to the unit tests, and the two must not meet in one link.
#include "agent/ostrel/app_match.h"
#include "ostrel/ostrel.h"

// The stand-in's policies have no disabled state, so include_disabled changes nothing.
void check_process_in_mark(HPolicyList& policies, const HString& path, HFileVersion2* version, HAppClassNode& node,
                           int& policy_index, int& match_kind, bool include_disabled, bool& by_name, bool& by_identity) {
    // Written first, so that the caller's results are defined even if matching throws.
    by_name = false;
    by_identity = false;
    const ostrel::AppMatch m = ostrel::match_application(policies, path, version);
    by_name = m.by_name;
    by_identity = m.by_identity;
    policy_index = m.by_name ? m.name_policy : m.identity_policy;
    match_kind = (m.by_name ? 1 : 0) | (m.by_identity ? 2 : 0);
    node.policy_index = static_cast<std::uint32_t>(policy_index);
    node.match_kind = static_cast<std::uint32_t>(match_kind);
}
