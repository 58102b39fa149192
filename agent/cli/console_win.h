// Line output for the command-line programs (goldhost, goldctl, goldcheck). Each call writes one
// whole line, also while other threads write (goldhost shows user messages from the watchdog's
// thread). A real console gets the text through WriteConsoleW; a pipe or file gets UTF-8, so
// scripts can read it back.
#pragma once

#include <string>

namespace gold_cli {

void out_line(const std::wstring& text);  // standard output
void err_line(const std::wstring& text);  // standard error

// The system's text for a Win32 error code, without the closing line break, plus the number:
// "The system cannot find the file specified. (error 2)".
std::wstring error_text(unsigned long code);

// Local time as "2024-05-01 12:34:56.789", the form the agent's log uses too.
std::wstring local_time_text();

}  // namespace gold_cli
