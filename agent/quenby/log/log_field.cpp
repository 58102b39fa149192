#include "agent/quenby/log/log_field.h"

#include "agent/text/decimal.h"

namespace quenby {

namespace {

// How many code units of `text` a cap of `max_units` keeps: never the first half of a surrogate
// pair without its second, which would show as garbage.
std::size_t kept_units(std::u16string_view text, std::size_t max_units) {
    if (text.size() <= max_units) {
        return text.size();
    }
    std::size_t keep = max_units;
    if (keep > 0 && text[keep - 1] >= 0xD800 && text[keep - 1] <= 0xDBFF) {
        --keep;
    }
    return keep;
}

void append_cut_note(std::u16string& out, std::size_t kept, std::size_t total) {
    if (kept == total) {
        return;
    }
    out.push_back(u' ');
    out += log_cut_note(total - kept, total);
}

}  // namespace

std::u16string log_cut_note(std::uint64_t cut, std::uint64_t total) {
    return u"[" + agent_text::decimal(cut) + u" of " + agent_text::decimal(total) + u" characters cut]";
}

std::u16string cap_log_text(std::u16string_view text, std::size_t max_units) {
    const std::size_t keep = kept_units(text, max_units);
    std::u16string out(text.substr(0, keep));
    append_cut_note(out, keep, text.size());
    return out;
}

std::u16string quote_log_field(std::u16string_view text, std::size_t max_units) {
    const std::size_t keep = kept_units(text, max_units);
    std::u16string out;
    out.reserve(keep + 2);
    out.push_back(u'"');
    for (char16_t c : text.substr(0, keep)) {
        if (c == u'\\' || c == u'"') {
            out.push_back(u'\\');
        }
        out.push_back(c);
    }
    out.push_back(u'"');
    append_cut_note(out, keep, text.size());
    return out;
}

}  // namespace quenby
