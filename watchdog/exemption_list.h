// The exemption list: applications that the watchdog leaves alone, named in an INI file in the
// Windows directory, plus three fixed rules (two refusals that nothing overrides, and a marker
// that exempts whatever the file says).
#pragma once

#include "quenby/hfileversion.h"
#include "quenby/hstring.h"

// Applications that are to be exempt whatever the exemption file says carry this text somewhere
// in the internal name of their version resource. It is a fixed GUID of this module.
inline constexpr wchar_t kExemptionMarker[] = L"36995754-7006-480C-908F-21A764A96216";

// Name of the exemption file, in the Windows directory. An INI file despite its extension;
// section "Main", keys "Short", "Org", "Com", "Product", "Desc", "Int", entries separated by '|'.
inline constexpr wchar_t kExemptionFileName[] = L"DornikGloConfigSys.arc";

// True when the process is exempt from both watchdog rules in this scan cycle.
//   path     full image path of the process (non-empty)
//   version  the process's version record, filled from its image (never null); only read
// Asks the INI reader for the exemption file afresh on every call (one reader per call, whatever
// the number of keys consulted) and keeps nothing between calls; logs nothing. (The library's
// INI reader serves a file whose attributes have not changed from the content it read.)
bool is_exempt_process(const HString& path, const HFileVersion2* version);
