// The agent's file log. A line is built as get(level, source, line) << part << part ..., and
// written with log(). log() writes one line per call: control characters in the text are escaped.
//
// The file: "agent.log" in the folder named by the environment variable GOLD_LOG_DIR (created
// when missing, one level), else beside the host executable. The folder is settled by the first
// log() of the process. UTF-8 without BOM, lines end in CR LF. Safe to call from any thread; a
// line is never interleaved with another. Past 4 MiB the file becomes "agent.log.1" (replacing
// the older one) and a fresh "agent.log" starts.
#pragma once

#include "quenby/api.h"
#include "quenby/hstring.h"

class QUENBY_API HFileLog {
public:
    static HFileLog& ins();

    // The line prefix: time, level, source label and source line. Level 2 is "information".
    // Shape: "2024-05-01 12:34:56.789 [INFO] HPluGold:42 " (local time).
    HString get(int level, const HString& source, int line);
    // Writes `text` as one line: CR, LF and TAB become "\r", "\n", "\t", other characters below
    // 0x20 and DEL become "\xNN"; a backslash stays as it is. Returns 0 on success, a negative
    // value when the write failed (the file is then opened afresh at the next call).
    int log(const HString& text);

private:
    HFileLog() = default;
};
