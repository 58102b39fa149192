// The agent's file log. A line is built as get(level, source, line) << part << part ..., and
// written with log(). log() writes one line per call: control characters in the text are escaped.
#pragma once

#include "quenby/api.h"
#include "quenby/hstring.h"

class QUENBY_API HFileLog {
public:
    static HFileLog& ins();

    // The line prefix: time, level, source label and source line. Level 2 is "information".
    HString get(int level, const HString& source, int line);
    // Writes `text` as one line. Returns 0 on success, a negative value when the write failed.
    int log(const HString& text);

private:
    HFileLog() = default;
};
