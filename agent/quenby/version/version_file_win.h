// The version texts of an image file on Win32, by either reader: plain reads of the file (cheap:
// an open, two or three reads, a close) or the system's GetFileVersionInfoW (which maps the image
// as a data file and looks at localised language files). HFileVersion::get asks the plain reader
// first and the system only where the plain reader cannot decide by design.
#pragma once

#include "agent/quenby/version/version_resource.h"

namespace quenby {

enum class VersionSource {
    any,     // the plain reader, and the system when the plain reader cannot decide
    plain,   // the plain reader only (undecided when it cannot decide)
    system,  // GetFileVersionInfoW only
};

// found with the texts, none when the file has no readable version resource (or cannot be
// opened, or the plain reader finds it malformed: then no other reader is asked), undecided
// only for plain. `used` (when given) says which reader answered.
QUENBY_API VersionRead read_version_texts(const wchar_t* path, VersionSource source, VersionTexts& out, VersionSource* used = nullptr);

}  // namespace quenby
