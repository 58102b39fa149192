// The user-language string table: parsing its file and composing a message from it. Portable,
// so the native unit tests check it.
//
// File format (UTF-8, a BOM is allowed), one entry a line:
//     KEY=text
// Blank lines, lines starting with ';' or '#', and "[section]" lines are ignored; a line without
// '=' is ignored. Keys compare case-insensitively (ASCII); the last entry of a key wins; an entry
// with an empty text is ignored, so the built-in text stays in force. Key and text are trimmed of
// surrounding blanks. In the text, "\n" stands for a line break, "\t" for a tab and "\\" for one
// backslash; any other backslash stays as written, so paths need no doubling. "%name%" marks
// where the value of the argument `name` goes (for the watchdog's messages: "%pro%", the
// program's path).
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>

namespace quenby {

// Larger string-table files are refused whole (the built-in texts apply): a real table is a few
// kilobytes, and the file is read at every message.
constexpr std::size_t kMaxStringTableBytes = 1024 * 1024;

using StringTable = std::map<std::u16string, std::u16string>;  // upper-cased key -> text

StringTable parse_string_table(std::string_view utf8_bytes);

// The English text the library carries for `key`; empty when it carries none.
std::u16string builtin_message(std::u16string_view key);

// `text` with every "%name%" replaced by `value`, in one left-to-right pass (a value that itself
// holds "%name%" is not replaced again). An empty name changes nothing.
std::u16string put_value(std::u16string_view text, std::u16string_view name, std::u16string_view value);

// The finished message: the table's text for the key, else the built-in text, with the value put
// in. A key known to neither gives a text that still names the key and carries the value, so the
// user learns which program is concerned.
std::u16string compose_message(const StringTable& table, std::u16string_view key, std::u16string_view name,
                               std::u16string_view value);

}  // namespace quenby
