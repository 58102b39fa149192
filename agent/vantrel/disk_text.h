// The portable half of the disk-status library: which disk names are accepted, and the status
// texts. disk_status_win.cpp asks the system and fills DiskFacts.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "quenby/hstring.h"

namespace vantrel {

struct DiskName {
    std::u16string root;    // the volume root the volume calls take: "C:\" or "\\?\Volume{...}\"
    std::u16string device;  // the volume device for IOCTLs: "\\.\C:" or "\\?\Volume{...}"
};

// Accepts exactly a drive letter ("C:", "c:\") or a volume GUID path ("\\?\Volume{GUID}" with or
// without the closing '\'), and nothing else: the name comes over the call channel from another
// process, and anything that is a path (folders, "..", UNC shares, device names) is refused
// rather than handed to the file system.
bool parse_disk_name(std::u16string_view text, DiskName& out);

struct DiskFacts {
    std::u16string root;
    unsigned drive_type = 0;  // a GetDriveType value (2 removable ... 6 RAM disk)
    bool have_space = false;  // false: no medium, or the volume did not answer
    std::uint64_t total_bytes = 0;
    std::uint64_t free_bytes = 0;  // available to the caller
    bool have_volume_info = false;
    std::u16string label;
    std::u16string file_system;
    bool have_device_number = false;  // false where the system cannot say (wine, network drives)
    std::uint32_t disk_number = 0;
    std::uint32_t partition_number = 0xFFFFFFFFu;  // all ones: not a partition
};

// "C:\ fixed disk, size 53687091200 bytes (50.0 GiB), free ... , label "System", file system
// NTFS, physical disk 0, partition 2"
HString describe_disk(const DiskFacts& facts);
// "disk "X:" does not exist"
HString describe_missing(std::u16string_view name);
// "disk name "..." refused: ..."; the name is quoted bounded, control characters as '?'.
HString describe_refused(std::u16string_view name);

const char16_t* drive_type_name(unsigned drive_type);
// "50.0 GiB": one decimal, truncated, in the largest binary unit not above the size.
std::u16string human_size(std::uint64_t bytes);

}  // namespace vantrel
