#pragma once

#include "quenby/api.h"
#include "quenby/hstring.h"

class QUENBY_API HEnvironment {
public:
    // The Windows directory; with_separator adds the closing backslash.
    static HString GetWindowsDir(bool with_separator);
    // The System32 directory; with_separator adds the closing backslash.
    static HString GetWindowsSystem32Dir(bool with_separator);
    // Full path of the executable of this process. full_path false gives its folder only
    // (with a closing backslash).
    static HString GetMyExeFullFilePath(bool full_path);
};
