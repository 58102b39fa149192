// Buffers for calls that fill a caller's buffer and say when it was too small. Portable (no OS
// calls), so the native unit tests check the growth rule and the adapter by table.
#pragma once

#include <cstddef>

namespace agent_win {

// Longest path the NT object manager accepts, in UTF-16 code units with the NUL (a
// UNICODE_STRING length is 16 bits of bytes); no buffer for a path or an environment value
// needs more.
constexpr std::size_t kMaxPathChars = 32768;

// Size for the next try of a call that said its buffer of `current` units was too small, and,
// when it said so, that it needs `needed`: at least double, at least `needed`, at most `cap`.
// Returns 0 when `current` has already reached `cap`: the caller gives up.
std::size_t grow_buffer(std::size_t current, std::size_t needed, std::size_t cap);

// Runs `call(data, size)` on a buffer of `first` units, and again on a larger one as
// grow_buffer says for as long as it answers "too small". What `call` returns:
//   0                 it failed (for an environment variable: unset or empty);
//   less than size    it wrote that many units;
//   size or more      the buffer was too small; a count above `size` is the size it needs
//                     (GetEnvironmentVariableW, GetFullPathNameW, GetWindowsDirectoryW say
//                     so; GetModuleFileNameW returns `size` itself and the buffer doubles).
// True with `buf` holding exactly the units written; false, with `buf` empty, when the call
// failed or a buffer of `cap` units was still too small. Each try at least doubles the buffer,
// so the tries are bounded even when what the call needs keeps growing.
template <class String, class Call>
bool fill_growing(String& buf, std::size_t first, std::size_t cap, Call&& call) {
    using Unit = typename String::value_type;
    buf.assign(first > 0 ? first : 1, Unit());
    for (;;) {
        const std::size_t n = call(&buf[0], buf.size());
        if (n == 0) {
            break;
        }
        if (n < buf.size()) {
            buf.resize(n);
            return true;
        }
        const std::size_t next = grow_buffer(buf.size(), n, cap);
        if (next == 0) {
            break;
        }
        buf.assign(next, Unit());
    }
    buf.clear();
    return false;
}

}  // namespace agent_win
