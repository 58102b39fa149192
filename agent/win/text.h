// Conversions between UTF-16 and the system's code pages (text_win.cpp; natively text_std.cpp,
// which takes ANSI bytes as Windows-1252 and wide text as UTF-32).
#pragma once

#include <string>
#include <string_view>

namespace agent_win {

// Bytes in the system's ANSI code page as UTF-16; empty for empty input and on failure. (The
// shape of agent_text::AnsiDecoder.)
std::u16string from_ansi(std::string_view bytes);

// UTF-16 as UTF-8 (an unpaired surrogate becomes U+FFFD); empty for empty input and on failure.
std::string to_utf8(std::wstring_view text);

}  // namespace agent_win
