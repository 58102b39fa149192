// A log file of one line per entry, kept to its bound by rotation: agent.log (Quenby's HFileLog)
// and goldhost's messages.log are each one of these. Several threads and processes may write
// the same file at once: every write happens under a machine-wide mutex named after the file,
// and the rotation decision is made on the file at the path, never on a handle another process
// may already have rotated away.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "agent/win/handle_win.h"
#include "quenby/api.h"

namespace quenby {

class QUENBY_API RotatingLogFile {
public:
    // The file's own notes (lines dropped while it could not rotate) as a line of this file,
    // unescaped; `level` as HFileLog's levels (3 warning, 4 error).
    using NoteLine = std::u16string (*)(int level, std::u16string_view text);

    // `path` is the live file; older generations are `path`.1 (newest) to `path`.N, N from
    // %GOLD_LOG_GENERATIONS% (log_generations_from). Nothing is opened yet.
    RotatingLogFile(std::wstring path, NoteLine note_line);
    RotatingLogFile(const RotatingLogFile&) = delete;
    RotatingLogFile& operator=(const RotatingLogFile&) = delete;

    // Writes `text` as one line: escaped (agent_text::escape_log_text) and shortened so that it
    // takes at most kLogLineMaxBytes (log_line_as_written), UTF-8, CR LF. Past kLogMaxBytes the file becomes `path`.1
    // and the older generations move one up first. When that rename fails (another program holds
    // an older generation open) the file grows at most kLogOverflowBytes past the bound, then
    // lines are dropped and counted until a rotation works. false when the line was not written.
    bool write_line(std::u16string_view text);

    // Opens the file once for appending (creating it), as a check that it can be written.
    bool can_write(DWORD& error) const;

    const std::wstring& path() const { return path_; }

private:
    bool write_locked(const std::string& bytes);

    const std::wstring path_;
    const NoteLine note_line_;
    const int generations_;
    SRWLOCK lock_ = SRWLOCK_INIT;
    WinHandle mutex_;
    ULONGLONG mutex_paused_until_ = 0;
    ULONGLONG next_rotation_try_ = 0;
    DWORD rotation_error_ = 0;
    std::uint64_t dropped_ = 0;  // lines this process could not write since the last rotation
};

// The name, in `scope` ("Global\" or "Local\"), of the machine-wide mutex that every writer
// of the log file at `path` holds while it writes or rotates: it carries a hash of the upper-cased
// full path (a path itself may hold characters a name may not).
QUENBY_API std::wstring log_mutex_name(const std::wstring& path, const wchar_t* scope);

}  // namespace quenby
