// Disk status (Vantrel.dll).
#pragma once

#include <cstdint>

#include "quenby/api.h"
#include "quenby/hstring.h"

#if defined(_WIN32) && !defined(HOST_STATIC)
#if defined(VANTREL_BUILD)
#define VANTREL_API __declspec(dllexport)
#else
#define VANTREL_API __declspec(dllimport)
#endif
#else
#define VANTREL_API
#endif

struct VANTREL_API HTsGetStatus {
    HString status_text;  // first: the readable status text
    std::uint32_t drive_type = 0;
    std::uint64_t total_bytes = 0;
    std::uint64_t free_bytes = 0;

    HTsGetStatus();
    ~HTsGetStatus();
    HTsGetStatus(const HTsGetStatus&) = delete;
    HTsGetStatus& operator=(const HTsGetStatus&) = delete;
};

// Fills `status` for the physical disk or volume behind `disk` (a drive letter such as "C:" or
// "C:\", or a volume GUID path "\\?\Volume{...}\"). Returns 0 when the disk was found; -1 when
// it does not exist and -2 when the name is none of those forms (anything else is refused, not
// looked up), with status_text saying so.
VANTREL_API int ts_disk_status(const HString& disk, HTsGetStatus& status);
