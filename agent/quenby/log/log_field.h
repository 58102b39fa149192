// The caps on texts that other processes control, and the quoted form of a call's text fields
// in a log line. Portable, so the native unit tests check them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace quenby {

// Cap of one field of a call, in UTF-16 code units of the text before escaping: a caller
// controls every field.
constexpr std::size_t kLogFieldMaxUnits = 256;

// "[N of M characters cut]": what a cap left out of a text of `total` units.
std::u16string log_cut_note(std::uint64_t cut, std::uint64_t total);

// The text itself when it has at most `max_units` code units; otherwise its start (never ending
// in half a surrogate pair) followed by " [N of M characters cut]".
std::u16string cap_log_text(std::u16string_view text, std::size_t max_units);

// A quoted field of a log line: `"`, the capped text with `\` written "\\" and `"` written
// "\"", `"`, then the cut note. Inside a field every backslash starts an escape, so the field
// reads back exactly (the line's escaper adds "\xNN" and "\uNNNN" for the characters it
// protects, and passes the field's own escapes as they are); a quote inside a field always shows
// as \" and can never be taken for the field's closing quote, nor form a bare `caller "` for one
// who searches the raw file.
std::u16string quote_log_field(std::u16string_view text, std::size_t max_units = kLogFieldMaxUnits);

}  // namespace quenby
