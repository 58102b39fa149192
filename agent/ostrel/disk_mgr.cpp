// The protected-disk manager of the stand-in: no disk driver to talk to, so it keeps the policy
// copy and the requested sizes, and says in the log what a real manager would have done.
#include <mutex>

#include "agent/ostrel/disk_book.h"
#include "agent/quenby/public/log_line.h"
#include "ostrel/ostrel.h"

namespace {

const wchar_t kSource[] = L"HODiskMgr";

struct DiskState {
    std::mutex lock;
    HPolicyList policies;
    ostrel::DiskSizeBook sizes;
};

DiskState& state() {
    static DiskState s;
    return s;
}

// At most `max_chars` of a disk name, which another process sends.
HString clamp_text(const HString& text, std::size_t max_chars) {
    if (text.length() <= max_chars) return text;
    HString out(text.wc_str(), max_chars);
    out << HString(L"...");
    return out;
}

}  // namespace

HODiskMgr& HODiskMgr::ins() {
    static HODiskMgr mgr;
    return mgr;
}

int HODiskMgr::set_od(const HPolicyList& list) {
    std::size_t groups = 0;
    for (const DBDataControlPolicy5_Local& p : list) groups += p.ip_groups.size();
    {
        std::lock_guard<std::mutex> guard(state().lock);
        state().policies = list;  // the caller destroys its list on return
    }
    quenby::log_line(quenby::kLogInfo, kSource, __LINE__, L"set_od: adopted ", HString(static_cast<unsigned>(list.size())),
                     L" policies with ", HString(static_cast<unsigned>(groups)), L" IP groups");
    return 0;
}

int HODiskMgr::unload() {
    std::size_t policies = 0;
    std::size_t disks = 0;
    {
        std::lock_guard<std::mutex> guard(state().lock);
        policies = state().policies.size();
        disks = state().sizes.count();
        state().policies.clear();
        state().sizes.clear();
    }
    quenby::log_line(quenby::kLogInfo, kSource, __LINE__, L"unload: dropped ", HString(static_cast<unsigned>(policies)),
                     L" policies and ", HString(static_cast<unsigned>(disks)), L" disk size records");
    return 0;
}

int HODiskMgr::man_adjust_size(const HString& disk, int value) {
    ostrel::DiskSizeBook::Result result;
    {
        std::lock_guard<std::mutex> guard(state().lock);
        result = state().sizes.record(disk, value);
    }
    const wchar_t* outcome = L"";
    switch (result) {
        case ostrel::DiskSizeBook::recorded:
            outcome = L" MiB: recorded (the stand-in has no protected disk to resize)";
            break;
        case ostrel::DiskSizeBook::bad_value: outcome = L" MiB: refused, the size must be positive"; break;
        case ostrel::DiskSizeBook::bad_name: outcome = L" MiB: refused, the disk name is empty or too long"; break;
        case ostrel::DiskSizeBook::full: outcome = L" MiB: refused, too many disks recorded"; break;
    }
    quenby::log_line(quenby::kLogInfo, kSource, __LINE__, L"man_adjust_size \"",
                     clamp_text(disk, ostrel::DiskSizeBook::kMaxNameChars), L"\" to ", HString(value, 10), outcome);
    return static_cast<int>(result);
}
