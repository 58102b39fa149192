#include "agent/cli/exit_codes.h"

namespace gold_cli {

std::string exit_codes_text(const ExitCodeRow* rows, std::size_t count, std::size_t width) {
    // A code and the first word of its text are one word (kGlue between them): no line ends with
    // a bare number.
    constexpr char kGlue = '\x01';
    std::string words = "Exit codes:";
    for (std::size_t i = 0; i < count; ++i) {
        words += ' ';
        words += std::to_string(rows[i].code);
        words += kGlue;
        words += rows[i].text;
        words += i + 1 < count ? ',' : '.';
    }
    // Break at blanks: each line takes as many whole words as fit in `width`.
    std::string out;
    std::size_t line_start = 0;
    std::size_t pos = 0;
    while (pos < words.size()) {
        std::size_t end = words.find(' ', pos);
        if (end == std::string::npos) {
            end = words.size();
        }
        const std::size_t line_length = out.size() - line_start;
        if (line_length > 0 && line_length + 1 + (end - pos) > width) {
            out += '\n';
            line_start = out.size();
        } else if (line_length > 0) {
            out += ' ';
        }
        out.append(words, pos, end - pos);
        pos = end + 1;
    }
    for (char& c : out) {
        if (c == kGlue) {
            c = ' ';
        }
    }
    return out;
}

std::wstring widen_ascii(const std::string& text) { return std::wstring(text.begin(), text.end()); }

}  // namespace gold_cli
