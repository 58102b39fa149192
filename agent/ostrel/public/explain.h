// Explanation calls of the data-centre library, beside the agent's contract: they say why the
// library decided what it did, for goldcheck (the administrator's dry run and policy check).
// The module never calls them, and they change nothing the contract calls see.
#pragma once

#include <cstddef>

#include "ostrel/api.h"
#include "ostrel/policy_types.h"
#include "quenby/hfileversion.h"

// Which policy controls the application, and by which entry, with check_process_in_mark's own
// matching: name_policy is the index of the first policy whose apps= pattern `name_pattern`
// matched (else -1, pattern empty), identity_policy that of the first whose identity= entry
// `identity_entry` ("Key=pattern") matched. `version` may be null.
OSTREL_API void explain_application(const HPolicyList& policies, const HString& path, const HFileVersion2* version,
                                    int& name_policy, HString& name_pattern, int& identity_policy, HString& identity_entry);

// What the store's parser makes of one line of a policy file (ostrel::PolicyLine::Kind).
enum class PolicyLineKind : int { nothing, policy_section, other_section, unclosed_section, entry, no_equals };

// Walks the decoded text of a policy file line by line as the store's parser does: on_line gets
// each line's 1-based number, kind, text (trimmed) and, for an entry, its key.
OSTREL_API void explain_policy_lines(const HString& text,
                                     void (*on_line)(int line, PolicyLineKind kind, const HString& line_text,
                                                     const HString& key, void* context),
                                     void* context);

// What the store's parser makes of one entry line on its own, as if it stood alone under a
// [Policy:...] header: `entry` (passed empty) gets the patterns, identity entries and groups
// with the ranges that this line adds. For the policy check, to name the line at fault.
OSTREL_API void explain_policy_entry(const HString& line_text, DBDataControlPolicy5_Local& entry);

// Decodes and parses policy file content exactly as the policy store does, without logging:
// `text` gets the decoded file, `policies` (passed empty) what the store would hand out, and
// on_issue is called once per problem the parser reports, in file order (line 1-based).
// Returns true when the bytes were UTF-8 or UTF-16 with a mark, false when they were read in the
// ANSI code page.
OSTREL_API bool explain_policy_bytes(const char* bytes, std::size_t size, HString& text, HPolicyList& policies,
                                     void (*on_issue)(int line, const HString& message, void* context), void* context);
