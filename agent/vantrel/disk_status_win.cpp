// Disk status on Win32: drive type, size and free space, volume label and the physical disk
// behind a volume.
#include <windows.h>
#include <winioctl.h>

#include <string>

#include "agent/vantrel/disk_text.h"
#include "agent/win/handle_win.h"
#include "vantrel/htsgetstatus.h"

namespace {

// Empty card readers and optical drives would otherwise make the system ask the user to insert
// a medium; this thread must answer, not wait for a dialog.
class QuietErrors {
public:
    QuietErrors() { ::SetThreadErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX, &old_); }
    ~QuietErrors() { ::SetThreadErrorMode(old_, nullptr); }
    QuietErrors(const QuietErrors&) = delete;
    QuietErrors& operator=(const QuietErrors&) = delete;

private:
    DWORD old_ = 0;
};

std::wstring wide(const std::u16string& s) { return std::wstring(s.begin(), s.end()); }

// Not every volume can say which disk it is on (network drives; wine answers no such IOCTL),
// so a failure here only leaves the number unknown.
void read_device_number(const std::u16string& device, vantrel::DiskFacts& facts) {
    // No access rights are needed for this query, so it works without elevation.
    WinFileHandle volume(
        ::CreateFileW(wide(device).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr));
    if (!volume) return;
    STORAGE_DEVICE_NUMBER number{};
    DWORD returned = 0;
    if (::DeviceIoControl(volume.get(), IOCTL_STORAGE_GET_DEVICE_NUMBER, nullptr, 0, &number, sizeof number, &returned,
                          nullptr) &&
        returned >= sizeof number) {
        facts.have_device_number = true;
        facts.disk_number = number.DeviceNumber;
        facts.partition_number = number.PartitionNumber;
    }
}

}  // namespace

int ts_disk_status(const HString& disk, HTsGetStatus& status) {
    const std::u16string requested = disk.to_u16();
    status.drive_type = 0;
    status.total_bytes = 0;
    status.free_bytes = 0;
    vantrel::DiskName name;
    if (!vantrel::parse_disk_name(requested, name)) {
        status.status_text = vantrel::describe_refused(requested);
        return -2;
    }
    QuietErrors quiet;
    const std::wstring root = wide(name.root);
    const UINT type = ::GetDriveTypeW(root.c_str());
    if (type == DRIVE_NO_ROOT_DIR || type == DRIVE_UNKNOWN) {
        status.status_text = vantrel::describe_missing(requested);
        return -1;
    }
    vantrel::DiskFacts facts;
    facts.root = name.root;
    facts.drive_type = type;
    ULARGE_INTEGER available{};
    ULARGE_INTEGER total{};
    if (::GetDiskFreeSpaceExW(root.c_str(), &available, &total, nullptr)) {
        facts.have_space = true;
        facts.total_bytes = total.QuadPart;
        facts.free_bytes = available.QuadPart;
    }
    wchar_t label[MAX_PATH + 1] = {};
    wchar_t fs[MAX_PATH + 1] = {};
    if (::GetVolumeInformationW(root.c_str(), label, MAX_PATH + 1, nullptr, nullptr, nullptr, fs, MAX_PATH + 1)) {
        facts.have_volume_info = true;
        facts.label.assign(label, label + ::wcsnlen(label, MAX_PATH));
        facts.file_system.assign(fs, fs + ::wcsnlen(fs, MAX_PATH));
    }
    read_device_number(name.device, facts);

    status.drive_type = type;
    status.total_bytes = facts.total_bytes;
    status.free_bytes = facts.free_bytes;
    status.status_text = vantrel::describe_disk(facts);
    return 0;
}
