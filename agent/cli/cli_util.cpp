#include "agent/cli/cli_util.h"

namespace gold_cli {

bool parse_integer(std::wstring_view text, long long min_value, long long max_value, long long& out) {
    if (text.empty()) {
        return false;
    }
    bool negative = false;
    std::size_t i = 0;
    if (text[0] == L'-' || text[0] == L'+') {
        negative = text[0] == L'-';
        i = 1;
    }
    if (i == text.size()) {
        return false;
    }
    // 18 digits always fit in a long long; the bounds given here are far below that, so a longer
    // number is out of range whatever it says.
    constexpr std::size_t kMaxDigits = 18;
    if (text.size() - i > kMaxDigits) {
        return false;
    }
    long long value = 0;
    for (; i < text.size(); ++i) {
        const wchar_t c = text[i];
        if (c < L'0' || c > L'9') {
            return false;
        }
        value = value * 10 + (c - L'0');
    }
    const long long result = negative ? -value : value;
    if (result < min_value || result > max_value) {
        return false;
    }
    out = result;
    return true;
}

bool split_option(std::wstring_view arg, std::wstring_view& name, std::wstring_view& value) {
    const std::size_t eq = arg.find(L'=');
    if (eq == std::wstring_view::npos) {
        return false;
    }
    name = arg.substr(0, eq);
    value = arg.substr(eq + 1);
    return true;
}

}  // namespace gold_cli
