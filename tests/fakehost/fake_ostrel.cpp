// The data-centre library's system-facing calls, answered from the fake host's script.
#include <functional>
#include <mutex>
#include <string>

#include "agent/ostrel/public/range_index.h"
#include "fakehost.h"

using fakehost::Host;

// A negative policy_result returns before `list` is touched. Otherwise the policies are appended
// to whatever the caller already has in `list`, so a caller that wants only the current ones
// passes an empty list, as push_policy does.
int HDCPolicy::get_DBDataControlPolicy5_Local(HPolicyList& list) {
    Host& h = Host::get();
    const std::lock_guard<std::recursive_mutex> lock(h.mutex);
    h.record("get_DBDataControlPolicy5_Local");
    h.maybe_throw("get_DBDataControlPolicy5_Local");
    if (h.policy_result < 0) {
        return h.policy_result;
    }
    // Each successful call uses up one queued list, and the standing `policies` answer once the
    // queue is empty. With two lists queued, the first two calls get those and the third gets
    // `policies`. An empty queued list still counts as one answer and adds nothing.
    if (!h.policy_queue.empty()) {
        for (const DBDataControlPolicy5_Local& p : h.policy_queue.front()) {
            list.push_back(p);
        }
        h.policy_queue.pop_front();
    } else {
        for (const DBDataControlPolicy5_Local& p : h.policies) {
            list.push_back(p);
        }
    }
    return h.policy_result;
}

HDCPolicy* HDataCenter::GetPolicy() {
    static HDCPolicy store;
    return &store;
}

int HDataCenter::pop_msg(const HString& message) {
    Host& h = Host::get();
    const std::lock_guard<std::recursive_mutex> lock(h.mutex);
    const std::string text = message.to_utf8();
    h.record("pop_msg(" + text + ")");
    h.maybe_throw("pop_msg");
    // Only the collecting depends on keep_journal; the injected fault and the scripted result
    // apply either way.
    if (h.keep_journal) {
        h.messages.push_back(text);
    }
    return h.pop_msg_result;
}

HODiskMgr& HODiskMgr::ins() {
    static HODiskMgr manager;
    return manager;
}

int HODiskMgr::set_od(const HPolicyList& list) {
    Host& h = Host::get();
    std::function<void()> hook;
    {
        const std::lock_guard<std::recursive_mutex> lock(h.mutex);
        // The hook is copied under the lock but run after its release, so it can wait for another
        // thread that needs the host without a deadlock. The copy also stays valid if the script
        // replaces on_set_od_unlocked meanwhile.
        hook = h.on_set_od_unlocked;
    }
    if (hook) {
        hook();
    }
    const std::lock_guard<std::recursive_mutex> lock(h.mutex);
    // Recorded before the fault is raised, so a push made to fail shows in the journal but adds
    // nothing to `pushed`.
    h.record("set_od(" + std::to_string(list.size()) + ")");
    h.maybe_throw("set_od");
    h.pushed.push_back(list);
    return h.disk_mgr_result;
}

int HODiskMgr::unload() {
    Host& h = Host::get();
    const std::lock_guard<std::recursive_mutex> lock(h.mutex);
    h.record("unload");
    h.maybe_throw("unload");
    return h.disk_mgr_result;
}

int HODiskMgr::man_adjust_size(const HString& disk, int value) {
    Host& h = Host::get();
    const std::lock_guard<std::recursive_mutex> lock(h.mutex);
    h.record("man_adjust_size(" + disk.to_utf8() + ", " + std::to_string(value) + ")");
    h.maybe_throw("man_adjust_size");
    return h.disk_mgr_result;
}

void check_process_in_mark(HPolicyList& policies, const HString& path, HFileVersion2* version, HAppClassNode& node,
                           int& policy_index, int& match_kind, bool include_disabled, bool& by_name, bool& by_identity) {
    Host& h = Host::get();
    const std::lock_guard<std::recursive_mutex> lock(h.mutex);
    if (h.keep_journal) {
        h.record("check_process_in_mark(" + path.to_utf8() + ")");
        Host::MarkCall call;
        call.path = path;
        if (version != nullptr) {
            call.version = *version;
        }
        // Keeps the address of the caller's list, not a copy: it tells which list was passed and
        // must not be followed after that list is gone.
        call.policies = &policies;
        call.policy_index_in = policy_index;
        call.match_kind_in = match_kind;
        call.include_disabled = include_disabled;
        h.mark_calls.push_back(std::move(call));
    }
    h.maybe_throw("check_process_in_mark");
    // Without a classify script neither flag is set. policy_index and match_kind keep the values
    // the caller passed in.
    const std::pair<bool, bool> answer = h.classify ? h.classify(path, version) : std::make_pair(false, false);
    by_name = answer.first;
    by_identity = answer.second;
}

// The protected-range test: the script's answer when it gives one, so that a test can have every
// connection the module asks about lie in a range and see what the module itself filters out
// before it asks; else the real matcher's answer.
bool is_ip_port_in_vt(const HList<HIPPortFromTo_Local>& ranges, const HString& addr, int port) {
    Host& h = Host::get();
    const std::lock_guard<std::recursive_mutex> lock(h.mutex);
    if (h.range_answer) {
        return h.range_answer(ranges, addr, port);
    }
    // An index of 0 is a match too, hence the comparison with 0 rather than a truth test.
    return ostrel::find_range(ranges, addr, port) >= 0;
}
