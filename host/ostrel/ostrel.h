// What the module uses of the data-centre library.
#pragma once

#include "ostrel/api.h"
#include "ostrel/policy_types.h"
#include "quenby/hfileversion.h"

class OSTREL_API HDCPolicy {
public:
    // Appends the current data-control policies to `list` (which the caller passes empty).
    // Returns 0, or a negative value when the store could not be read (the list stays empty).
    int get_DBDataControlPolicy5_Local(HPolicyList& list);
};

class OSTREL_API HDataCenter {
public:
    static HDCPolicy* GetPolicy();  // never null
    // Hands a finished message to the agent to show to the user. Returns 0 when delivered.
    static int pop_msg(const HString& message);
};

// The protected-disk manager.
class OSTREL_API HODiskMgr {
public:
    static HODiskMgr& ins();
    int set_od(const HPolicyList& list);  // keeps its own copy
    int unload();
    int man_adjust_size(const HString& disk, int value);

private:
    HODiskMgr() = default;
};

// True exactly when `addr` (IPv4 or IPv6 text) and `port` lie in one of `ranges`.
OSTREL_API bool is_ip_port_in_vt(const HList<HIPPortFromTo_Local>& ranges, const HString& addr, int port);

// Writes both results on every call: by_name is true when a policy controls the application
// by image name or path pattern, by_identity when it does by version-resource identity.
OSTREL_API void check_process_in_mark(HPolicyList& policies, const HString& path, HFileVersion2* version,
                                      HAppClassNode& node, int& policy_index, int& match_kind,
                                      bool include_disabled, bool& by_name, bool& by_identity);
