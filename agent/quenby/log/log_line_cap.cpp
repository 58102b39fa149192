#include "agent/quenby/log/log_line_cap.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "agent/quenby/log/log_field.h"
#include "agent/text/log_escape.h"

namespace quenby {

namespace {

struct Span {
    std::size_t start = 0, size = 0;
};

bool ascii_letter(char16_t c) { return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z'); }
bool ascii_alnum(char16_t c) { return ascii_letter(c) || (c >= u'0' && c <= u'9'); }

// A path starts at `i`: "X:\" or "\\", not inside a word.
bool path_starts(std::u16string_view t, std::size_t i) {
    if (i > 0 && ascii_alnum(t[i - 1])) {
        return false;
    }
    if (i + 2 < t.size() && ascii_letter(t[i]) && t[i + 1] == u':' && t[i + 2] == u'\\') {
        return true;
    }
    return i + 1 < t.size() && t[i] == u'\\' && t[i + 1] == u'\\';
}

std::size_t path_end(std::u16string_view t, std::size_t start) {
    std::size_t j = start + 2;
    for (; j < t.size(); ++j) {
        const char16_t c = t[j];
        if (c == u'"' || c == u'<' || c == u'>' || c == u'|' || c == u'*') break;
        if (c == u':' && (j + 1 == t.size() || t[j + 1] == u' ')) break;
        if (path_starts(t, j)) break;
    }
    return j;
}

std::vector<Span> fields_of(std::u16string_view t) {
    std::vector<Span> out;
    std::size_t i = 0;
    while (i < t.size()) {
        if (t[i] == u' ') {
            ++i;
            continue;
        }
        std::size_t j = i;
        if (path_starts(t, i)) {
            j = path_end(t, i);
        } else {
            while (j < t.size() && t[j] != u' ' && !(j > i && path_starts(t, j))) ++j;
        }
        out.push_back({i, j - i});
        i = j;
    }
    return out;
}

bool low_surrogate(char16_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

// A cut of [from, to), moved outward so that it splits no surrogate pair.
Span whole_pairs(std::u16string_view t, std::size_t from, std::size_t to) {
    if (from > 0 && from < t.size() && low_surrogate(t[from])) --from;
    if (to < t.size() && low_surrogate(t[to])) ++to;
    return {from, to - from};
}

std::u16string with_cuts(std::u16string_view t, std::vector<Span> cuts) {
    std::sort(cuts.begin(), cuts.end(), [](const Span& a, const Span& b) { return a.start < b.start; });
    std::u16string out;
    std::size_t at = 0;
    for (const Span& c : cuts) {
        out.append(t.substr(at, c.start - at));
        out += log_cut_note(c.size, t.size());
        at = c.start + c.size;
    }
    out.append(t.substr(at));
    return out;
}

}  // namespace

std::u16string shorten_log_line(std::u16string_view t, std::size_t max_units) {
    if (t.size() <= max_units) {
        return std::u16string(t);
    }
    // Each cut costs its note (at most this long) and up to two units for a surrogate pair.
    const std::size_t note = log_cut_note(t.size(), t.size()).size() + 2;
    std::size_t need = t.size() - max_units;

    std::vector<Span> fields = fields_of(t);
    std::stable_sort(fields.begin(), fields.end(), [](const Span& a, const Span& b) { return a.size > b.size; });
    std::vector<Span> cuts;
    for (const Span& f : fields) {
        if (need == 0 || f.size < 2 * kLogFieldEndUnits + note + 1) break;
        const std::size_t take = std::min(need + note, f.size - 2 * kLogFieldEndUnits);
        const std::size_t from = f.start + (f.size - take) / 2;
        cuts.push_back(whole_pairs(t, from, from + take));
        need -= std::min(need, take - note);
    }
    if (need == 0) {
        return with_cuts(t, cuts);
    }

    // Many short fields: one cut, keeping the line's start and its end.
    if (max_units < note) {
        return std::u16string(t.substr(0, max_units));
    }
    const std::size_t keep = max_units - note;
    const std::size_t tail = std::min(kLogLineTailUnits, keep / 2);
    const std::size_t head = keep - tail;
    return with_cuts(t, {whole_pairs(t, head, t.size() - tail)});
}

std::size_t utf8_bytes(std::u16string_view t) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < t.size(); ++i) {
        const char16_t c = t[i];
        if (c < 0x80) {
            n += 1;
        } else if (c < 0x800) {
            n += 2;
        } else if (c >= 0xD800 && c <= 0xDBFF && i + 1 < t.size() && low_surrogate(t[i + 1])) {
            n += 4;
            ++i;
        } else {
            n += 3;
        }
    }
    return n;
}

std::u16string log_line_as_written(std::u16string_view text, std::size_t max_bytes) {
    std::u16string escaped = agent_text::escape_log_text(shorten_log_line(text, std::min(text.size(), max_bytes)));
    if (utf8_bytes(escaped) <= max_bytes) {
        return escaped;  // every line that fits as it is, at the cost of one escape
    }
    // Every unit of an escaped text takes at most this many bytes ("\u200B" for one unit, a
    // character of three UTF-8 bytes for one unit): a text of max_bytes / 6 units always fits.
    // Between that and the cap, a search for the most units that fit, to within a few: the
    // escaped widths differ along the line, so no one ratio tells.
    constexpr std::size_t kWidestUnitBytes = 6;
    constexpr std::size_t kCloseEnoughUnits = 8;
    std::size_t fits = max_bytes / kWidestUnitBytes;
    std::size_t too_many = std::min(text.size(), max_bytes);
    std::u16string best = agent_text::escape_log_text(shorten_log_line(text, fits));
    while (too_many - fits > kCloseEnoughUnits) {
        const std::size_t mid = fits + (too_many - fits) / 2;
        escaped = agent_text::escape_log_text(shorten_log_line(text, mid));
        if (utf8_bytes(escaped) <= max_bytes) {
            fits = mid;
            best = std::move(escaped);
        } else {
            too_many = mid;
        }
    }
    return best;
}

}  // namespace quenby
