// What the module uses of the data-centre library.
#pragma once

#include "ostrel/api.h"
#include "ostrel/policy_types.h"
#include "quenby/hfileversion.h"

class OSTREL_API HDCPolicy {
public:
    // Appends the current data-control policies to `list` (which the caller passes empty).
    // Returns 0 when the store was read (a missing policy file is no policy); 1 when it exists
    // but could not be read or was refused, and `list` holds the last policy read successfully;
    // a negative value when that happened and no policy was read before (the list stays empty).
    int get_DBDataControlPolicy5_Local(HPolicyList& list);
};

class OSTREL_API HDataCenter {
public:
    static HDCPolicy* GetPolicy();  // never null
    // Hands a finished message to the agent to show to the user. Returns 0 when a handler took
    // it, 1 when there is no handler and the message went to the log instead.
    static int pop_msg(const HString& message);

    // For the host program. The policy file that every fetch reads: this path when set (an empty
    // text clears it), else the environment variable GOLD_POLICY_FILE, else "policy.ini" beside
    // the host executable. The format is described in agent/ostrel/POLICY_FORMAT.md.
    static void set_policy_file(const HString& path);
    // For the host program. The policy file that the next fetch reads, by that rule, as the rule
    // gives it (a named path is not made absolute). `named`, when not null, is set to true when
    // the path was set or came from GOLD_POLICY_FILE, false for the default beside the host.
    static HString policy_file(bool* named = nullptr);
    // For the host program and goldcheck. How often the policy in force has changed, as the
    // policy fetches so far found it: a new content of the policy file adopted, or the file
    // removed. The policy store's byte comparison is the one rule for it: an edit is seen by the
    // first fetch after it (the watchdog fetches every cycle), whatever happened to the file's
    // size and times; the same bytes written again, or a file that cannot be read for a while,
    // change nothing. 0 before any policy was read.
    static unsigned long long policy_generation();
    // For the host program. pop_msg calls `handler` with the message and `context`, on the
    // caller's thread (the watchdog's), one call at a time; it should return promptly and must
    // not call pop_msg or set_msg_handler. A null handler sends messages to the log again.
    // Once set_msg_handler returns, the previous handler is not running and is not called again.
    static void set_msg_handler(void (*handler)(const HString& message, void* context), void* context);
    // For the host program. Every line the policy store writes to the log about the policy file
    // (what a new content held, lines it could not use, a file unreadable or refused and what
    // stays in force) is also handed to `handler`, with the number of policies in force after
    // that fetch. Called on the fetching thread, one call at a time, under the same rules as the
    // message handler; a null handler stops it.
    static void set_policy_report_handler(void (*handler)(const HString& line, int policies, void* context), void* context);
};

// The protected-disk manager. The stand-in has no protected disk to drive: it keeps its own
// copy of the policy list and a record of the size last requested for each disk name, and logs
// every call. Safe to call from several threads.
class OSTREL_API HODiskMgr {
public:
    static HODiskMgr& ins();
    int set_od(const HPolicyList& list);  // keeps its own copy; returns 0
    int unload();                         // drops the policy copy and the size records; returns 0
    // Records `value` (the requested size in MiB, > 0) for `disk`. Returns 0 when recorded,
    // negative when refused (value not positive, name empty or too long, too many disks).
    int man_adjust_size(const HString& disk, int value);

private:
    HODiskMgr() = default;
};

// True exactly when `addr` (IPv4 or IPv6 text) and `port` lie in one of `ranges`. The ranges of a
// group that get_DBDataControlPolicy5_Local filled (or of a copy of that group) are looked up in a
// form parsed once per policy; treat their texts as read-only (build a new list to change them).
OSTREL_API bool is_ip_port_in_vt(const HList<HIPPortFromTo_Local>& ranges, const HString& addr, int port);

// Writes both results on every call: by_name is true when a policy controls the application
// by image name or path pattern, by_identity when it does by version-resource identity.
OSTREL_API void check_process_in_mark(HPolicyList& policies, const HString& path, HFileVersion2* version,
                                      HAppClassNode& node, int& policy_index, int& match_kind, bool include_disabled,
                                      bool& by_name, bool& by_identity);
