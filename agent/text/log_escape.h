// The one escaper of the agent's line-oriented output: agent.log, goldhost's messages.log and
// the programs' consoles. Portable, so the native unit tests check it.
#pragma once

#include <string>
#include <string_view>

namespace agent_text {

// Makes a text safe for one line, so that no text can start a second line, reorder what a
// viewer shows, or hide a character:
//   CR, LF, TAB                          -> "\r", "\n", "\t"
//   other C0 controls, DEL, C1 controls  -> "\xNN" (two upper-case hex digits; NEL is "\x85")
//   U+2028, U+2029 (line, paragraph separators), the bidirectional controls U+061C, U+200E,
//   U+200F, U+202A-U+202E, U+2066-U+2069, the zero-width characters U+200B-U+200D,
//   U+2060-U+2064, and U+FEFF -> "\uNNNN" (four upper-case hex digits)
// Everything else passes through as it is, the backslash too: a path reads as Windows writes it.
// So a backslash in the output starts an escape or is the text's own, and a text that holds
// "\n" literally looks like an escaped line break; what the output never holds is a raw line
// break or one of the characters above.
std::u16string escape_log_text(std::u16string_view text);

// Whether the escaper above writes the character `c` (a code point) as an escape: what every
// other line-oriented output (the JSON of goldcheck's reports and events) escapes too.
bool made_visible(char32_t c);
// The same for a wide string (UTF-16 on Windows), for the programs' console lines.
std::wstring escape_log_text(std::wstring_view text);

}  // namespace agent_text
