// The agent's file log. A line is built as get(level, source, line) << part << part ..., and
// written with log(). log() writes one line per call, escaped so that no text can make a second
// line (agent/text/log_escape.h has the full rule, agent/quenby/log/log_line_cap.h the shortening).
//
// The file: "agent.log" in the folder named by the environment variable GOLD_LOG_DIR (created
// when missing, one level), else beside the host executable. The folder is settled by the first
// log() of the process. UTF-8 without BOM, lines end in CR LF. Safe to call from any thread and
// from several processes at once (goldhost and goldctl share the file); a line is never
// interleaved with another. Past 4 MiB the file becomes "agent.log.1", the older generations move
// one up, and a fresh "agent.log" starts; GOLD_LOG_GENERATIONS (1 to 99, default 5) older files
// are kept. When the rotation fails (an older generation is held open by another program) the
// file grows at most 256 KiB past the bound, then lines are dropped and counted until a rotation
// works.
#pragma once

#include "quenby/api.h"
#include "quenby/hstring.h"

class QUENBY_API HFileLog {
public:
    static HFileLog& ins();

    // The line prefix: time, level, source label and source line. Level 2 is "information".
    // Shape: "2024-05-01 12:34:56.789 [INFO] HPluGold:42 " (local time).
    HString get(int level, const HString& source, int line);
    // Writes `text` as one line. A text longer than 2048 UTF-16 units is cut in the middle of its
    // longest fields, so that its start, the end of a path and what follows it stay (each cut
    // says how much it left out). Then CR, LF and TAB become "\r", "\n", "\t", other C0 and C1
    // controls and DEL "\xNN", the line and paragraph separators, bidirectional controls,
    // zero-width characters and U+FEFF "\uNNNN"; everything else, backslashes too, is written as
    // it is. Returns 0 on success, a negative value when the line was not written.
    int log(const HString& text);

private:
    HFileLog() = default;
};
