// The one escaper of log and console lines: one entry must stay one line, and nothing a viewer
// hides or reorders may pass raw, while paths keep their backslashes as Windows writes them.
#include <gtest/gtest.h>

#include <string>

#include "agent/text/log_escape.h"
#include "quenby/hstring.h"
#include "tests/support/test_text.h"

namespace {

using test_text::u8;

TEST(LogEscape, ControlCharactersBecomeVisibleAndNothingElseChanges) {
    struct Case {
        std::u16string in;
        const char* want;
    };
    const Case cases[] = {
        {u"", ""},
        {u"plain text", "plain text"},
        {u"a\r\nb", "a\\r\\nb"},
        {u"tab\there", "tab\\there"},
        // Backslashes pass as they are: a path reads as Windows writes it, and a text that holds
        // a backslash sequence literally looks like an escape, but is never a line break.
        {u"C:\\Windows\\notepad.exe", "C:\\Windows\\notepad.exe"},
        {u"\\\\server\\share\\tmp\\x41", "\\\\server\\share\\tmp\\x41"},
        {u"literal \\n", "literal \\n"},
        {u"say \"hi\"", "say \"hi\""},  // quotes mean something only in quoted fields
        {std::u16string(1, u'\0') + u"x", "\\x00x"},
        {u"\x01\x1b\x1f", "\\x01\\x1B\\x1F"},
        {u"del\x7f", "del\\x7F"},
        {u" ~", " ~"},                                  // 0x20 and 0x7E are printable
        {u"\u00e9\u4e2d", "\u00e9\u4e2d"},              // non-ASCII passes through (UTF-8 later)
        {u"\u0085x\u009f", "\\x85x\\x9F"},              // C1 controls, NEL among them
        {u"a\u2028b\u2029", "a\\u2028b\\u2029"},        // Unicode line and paragraph separators
        {u"\u00a0\u2027\u202f", "\u00a0\u2027\u202f"},  // their neighbours pass through
        // Bidirectional controls and the byte-order mark, each bound of each range, and the
        // code points just outside them.
        {u"\u061c\u200e\u200f", "\\u061C\\u200E\\u200F"},
        {u"\u202a\u202e\u2066\u2069\ufeff", "\\u202A\\u202E\\u2066\\u2069\\uFEFF"},
        {u"\u061b\u061d\u2010\u2065\u206a\ufefe\ufeff", "\u061b\u061d\u2010\u2065\u206a\ufefe\\uFEFF"},
        // Zero-width characters (space, non-joiner, joiner, word joiner, the invisible
        // operators), so that a logged path cannot look like another one; and their neighbours.
        {u"a\u200bb\u200cc\u200dd", "a\\u200Bb\\u200Cc\\u200Dd"},
        {u"\u2060\u2061\u2064", "\\u2060\\u2061\\u2064"},
        {u"\u200a\u205f", "\u200a\u205f"},
        {u"C:\\Apps\\note\u200bpad.exe", "C:\\Apps\\note\\u200Bpad.exe"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(u8(agent_text::escape_log_text(c.in)), c.want) << c.want;
        // The wide form (the consoles') is the same escaper.
        const std::wstring wide(c.in.begin(), c.in.end());
        const std::wstring wide_out = agent_text::escape_log_text(std::wstring_view(wide));
        EXPECT_EQ(u8(std::u16string(wide_out.begin(), wide_out.end())), c.want) << c.want;
    }
}

TEST(LogEscape, EscapedTextHasNoLineBreakWhateverTheInput) {
    // Every code unit of the basic plane: none of those the escaper protects comes out raw, and
    // every other one comes out as it went in.
    const auto protected_unit = [](char16_t c) {
        return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029 || c == 0x061C ||
               (c >= 0x200B && c <= 0x200F) || (c >= 0x202A && c <= 0x202E) || (c >= 0x2060 && c <= 0x2064) ||
               (c >= 0x2066 && c <= 0x2069) || c == 0xFEFF;
    };
    std::u16string all;
    for (unsigned c = 0; c <= 0xFFFF; ++c) {
        all.push_back(static_cast<char16_t>(c));
    }
    const std::u16string out = agent_text::escape_log_text(all);
    std::size_t kept = 0;
    for (char16_t c : out) {
        EXPECT_FALSE(protected_unit(c)) << static_cast<int>(c);
    }
    for (char16_t c : all) {
        kept += protected_unit(c) ? 0 : 1;
    }
    // Each protected unit became an escape of 2 to 6 ASCII characters, the rest stayed.
    EXPECT_GE(out.size(), all.size());
    EXPECT_LE(out.size(), kept + 6 * (all.size() - kept));
}

}  // namespace
