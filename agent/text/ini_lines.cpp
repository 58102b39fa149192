/*
 * Splits a text into lines in one forward pass, classifies each by its first character that is not
 * blank, and reports it through the callback before reading on. The records hold offsets into the
 * caller's string, so they mean something only while that text stays unchanged. No section is
 * remembered between lines: a callback that needs the current one has to keep it in its context.
 */
#include "agent/text/ini_lines.h"

namespace agent_text {

namespace {

bool is_blank(char16_t c) { return c == u' ' || c == u'\t'; }

}  // namespace

void walk_ini_lines(const std::u16string& t, void (*on_line)(const IniLine& line, void* context), void* context) {
    const std::size_t n = t.size();
    std::size_t pos = 0;
    int number = 0;
    for (;;) {
        std::size_t end = pos;
        while (end < n && t[end] != u'\r' && t[end] != u'\n') ++end;
        std::size_t a = pos, b = end;
        const bool last = end >= n;
        // On the last line this is n + 1, but `last` skips the CR LF test and ends the loop before
        // pos is used as an index.
        pos = end + 1;
        if (!last && t[end] == u'\r' && pos < n && t[pos] == u'\n') ++pos;
        while (a < b && is_blank(t[a])) ++a;
        while (b > a && is_blank(t[b - 1])) --b;

        IniLine line;
        line.number = ++number;
        line.line_at = a;
        line.line_len = b - a;
        // The a == b test comes first because on an empty line t[a] is already the line break or
        // the end of the text.
        if (a == b || t[a] == u';' || t[a] == u'#') {
            line.kind = IniLine::Kind::nothing;
        } else if (t[a] == u'[') {
            std::size_t close = a + 1;
            while (close < b && t[close] != u']') ++close;
            if (close == b) {
                line.kind = IniLine::Kind::broken_section;
            } else {
                // "[ ]" is still a section, with name_len 0.
                std::size_t sa = a + 1, sb = close;
                while (sa < sb && is_blank(t[sa])) ++sa;
                while (sb > sa && is_blank(t[sb - 1])) --sb;
                line.kind = IniLine::Kind::section;
                line.name_at = sa;
                line.name_len = sb - sa;
            }
        } else {
            std::size_t eq = a;
            while (eq < b && t[eq] != u'=') ++eq;
            // In `k = "v"` eq is 2 and the key shrinks to length 1; the value runs from 4 to 7
            // with its quotes and ends up at 5 with length 1.
            std::size_t ka = a, kb = eq;
            while (kb > ka && is_blank(t[kb - 1])) --kb;
            if (eq == b) {
                line.kind = IniLine::Kind::no_equals;
            } else if (kb == ka) {
                line.kind = IniLine::Kind::no_key;
            } else {
                std::size_t va = eq + 1, vb = b;
                while (va < vb && is_blank(t[va])) ++va;
                // The length test keeps a lone quote from serving as both ends. Blanks inside the
                // quotes stay, since trimming is already done.
                if (vb - va >= 2 && ((t[va] == u'"' && t[vb - 1] == u'"') || (t[va] == u'\'' && t[vb - 1] == u'\''))) {
                    ++va;
                    --vb;
                }
                line.kind = IniLine::Kind::entry;
                line.name_at = ka;
                line.name_len = kb - ka;
                line.value_at = va;
                line.value_len = vb - va;
            }
        }
        // The last line is what follows the last line break: empty when the text ends with one.
        on_line(line, context);
        if (last) break;
    }
}

}  // namespace agent_text
