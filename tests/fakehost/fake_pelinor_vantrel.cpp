// Network statistics and disk status, answered from the fake host's script.
#include <mutex>
#include <string>

#include "fakehost.h"

using fakehost::Host;

HNetStat::HNetStat() = default;
HNetStat::~HNetStat() = default;

int HNetStat::init() {
    Host& h = Host::get();
    const std::lock_guard<std::recursive_mutex> lock(h.mutex);
    h.record("NetStat::init");
    h.maybe_throw("NetStat::init");
    return h.netstat_init_result;
}

int HNetStat::snap() {
    Host& h = Host::get();
    const std::lock_guard<std::recursive_mutex> lock(h.mutex);
    h.record("NetStat::snap");
    h.maybe_throw("NetStat::snap");
    // The entries are filled whatever netstat_snap_result holds, so a script can pair a failure
    // code with a full table.
    entries = h.connections;
    return h.netstat_snap_result;
}

int ts_disk_status(const HString& disk, HTsGetStatus& status) {
    Host& h = Host::get();
    const std::lock_guard<std::recursive_mutex> lock(h.mutex);
    h.record("ts_disk_status(" + disk.to_utf8() + ")");
    h.maybe_throw("ts_disk_status");
    const auto it = h.disk_status.find(disk.to_u16());
    // A disk the script does not list gives -1 and an empty text, whatever disk_status_result
    // holds; that result applies to listed disks only. Clearing the text keeps a reused `status`
    // from showing an earlier disk.
    if (it == h.disk_status.end()) {
        status.status_text.clear();
        return -1;
    }
    status.status_text = it->second;
    return h.disk_status_result;
}
