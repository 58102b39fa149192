// Whether the policies control an application: the pure part of check_process_in_mark.
#pragma once

#include "ostrel/policy_types.h"
#include "quenby/hfileversion.h"

namespace ostrel {

struct AppMatch {
    bool by_name = false;      // an apps= pattern matched the image's file name or full path
    bool by_identity = false;  // an identity= entry matched a field of the version record
    int name_policy = -1;      // index of the first policy that matched by name, else -1
    int identity_policy = -1;  // index of the first policy that matched by identity, else -1
    HString name_pattern;      // the apps= pattern of name_policy that matched
    HString identity_entry;    // the identity= entry of identity_policy that matched ("Key=pattern")
};

// Patterns compare case-insensitively. An empty path matches no pattern, and an empty version
// field matches no identity entry: a file without a version resource is not taken for one whose
// company is "*". `version` may be null (no identity match then). Identity entries are
// "Key=pattern" or "Key:pattern" with Key one of Org, Com, Product, Desc, Int; any other entry
// matches nothing.
AppMatch match_application(const HPolicyList& policies, const HString& path, const HFileVersion2* version);

}  // namespace ostrel
