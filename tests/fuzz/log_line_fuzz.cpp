// A log line from any text (a path, a call's text, a message): the first two bytes choose the
// line cap, the rest are UTF-16 code units as they come, lone surrogates and controls included.
// The shortened line must fit its cap, keep its start and its end, split no pair that was whole,
// and once escaped hold none of the characters the escaper protects; the line as written holds
// none of them either and fits the cap in bytes.
#include <cstddef>
#include <cstdint>
#include <string>

#include "agent/quenby/log/log_line_cap.h"
#include "agent/text/log_escape.h"

namespace {

bool high(char16_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool low(char16_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

std::size_t lone_surrogates(const std::u16string& s) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (high(s[i]) && !(i + 1 < s.size() && low(s[i + 1]))) ++n;
        if (low(s[i]) && !(i > 0 && high(s[i - 1]))) ++n;
    }
    return n;
}

bool protected_unit(char16_t c) {
    return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029 || c == 0x061C ||
           (c >= 0x200B && c <= 0x200F) || (c >= 0x202A && c <= 0x202E) || (c >= 0x2060 && c <= 0x2064) ||
           (c >= 0x2066 && c <= 0x2069) || c == 0xFEFF;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const std::size_t max = 200 + (data[0] | (data[1] << 8)) % 4000;
    std::u16string text;
    for (std::size_t i = 2; i + 1 < size; i += 2) {
        text.push_back(static_cast<char16_t>(data[i] | (data[i + 1] << 8)));
    }
    const std::u16string out = quenby::shorten_log_line(text, max);
    if (out.size() > max) __builtin_trap();
    if (text.size() <= max && out != text) __builtin_trap();
    // The first and the last 32 units always stay (a cut may move one unit outward for a pair).
    const std::size_t ends = text.size() < 32 ? text.size() : 32;
    if (out.compare(0, ends, text, 0, ends) != 0) __builtin_trap();
    if (out.compare(out.size() - ends, ends, text, text.size() - ends, ends) != 0) __builtin_trap();
    if (lone_surrogates(out) > lone_surrogates(text)) __builtin_trap();
    for (char16_t c : agent_text::escape_log_text(out)) {
        if (protected_unit(c)) __builtin_trap();
    }
    const std::u16string written = quenby::log_line_as_written(text, max);
    if (quenby::utf8_bytes(written) > max) __builtin_trap();
    for (char16_t c : written) {
        if (protected_unit(c)) __builtin_trap();
    }
    return 0;
}
