// The answer to "is this module loaded in that process", from whichever reader asked: the loader
// list read from the process's memory, or the 64-bit helper for a 64-bit process under WOW64.
// Only loaded is a yes; cannot_tell (the list did not link up, could not be read, or the helper
// did not answer) is never taken for one.
#pragma once

namespace quenby {

enum class ModuleAnswer { not_loaded, loaded, cannot_tell };

}  // namespace quenby
