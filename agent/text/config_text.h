// The text of a configuration file (the policy file, the exemption file) from its bytes. One rule
// for every reader, in this order:
//   1. a UTF-16 byte-order mark (FF FE little-endian, FE FF big-endian): UTF-16 in that order,
//      code units as they stand; an odd last byte is half a character and is dropped;
//   2. otherwise, after an optional UTF-8 mark (EF BB BF): UTF-8, if every byte of the rest is
//      well-formed UTF-8;
//   3. otherwise the whole file, after the UTF-8 mark if it has one, in the system's ANSI code
//      page (the mark's three bytes are never text: read as ANSI they would spoil the first
//      line, typically a section header).
// Well-formed UTF-8 is that of the Unicode standard: no overlong form (C0 AF, E0 80 AF,
// F0 80 80 AF), no encoded UTF-16 surrogate (ED A0 80 .. ED BF BF), nothing above U+10FFFF
// (F4 90 80 80 and up, F5..FF), no continuation byte without a lead and no sequence cut short
// (also at the end of the file). A single ill-formed sequence sends the whole file to rule 3:
// a file is read in one encoding, never patched with U+FFFD.
// Portable: the ANSI code page is the caller's (the platform code's) to convert.
#pragma once

#include <string>
#include <string_view>

namespace agent_text {

// Rules 1 and 2: true with the text in `out` when the bytes are UTF-16 with a mark or UTF-8;
// false (and `out` unspecified) when they must be read in the ANSI code page.
bool decode_unicode_text(std::string_view bytes, std::u16string& out);

// Converts bytes in the ANSI code page to UTF-16.
using AnsiDecoder = std::u16string (*)(std::string_view bytes);

// All three rules. `ansi` null: the ANSI reading is empty. `unicode`, when given, tells whether
// rule 1 or 2 applied.
std::u16string decode_config_text(std::string_view bytes, AnsiDecoder ansi, bool* unicode = nullptr);

// Well-formed UTF-8 (as above, no mark handling) to UTF-16. False at the first ill-formed
// sequence; `out` then holds what came before it.
bool decode_utf8_strict(std::string_view bytes, std::u16string& out);

}  // namespace agent_text
