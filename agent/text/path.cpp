/*
 * Works on path text alone, with one template behind each pair of overloads. folder_of keeps
 * everything up to the last separator, while set_closing_separator first strips all closing
 * separators and then puts back at most one.
 */
#include "agent/text/path.h"

namespace agent_text {

namespace {

template <class Char>
std::basic_string<Char> folder_of_t(std::basic_string_view<Char> path) {
    // i is one past the character tested, so the unsigned counter stops at 0 without wrapping and
    // substr(0, i) includes the separator.
    for (std::size_t i = path.size(); i > 0; --i) {
        if (is_path_separator(path[i - 1])) {
            return std::basic_string<Char>(path.substr(0, i));
        }
    }
    return std::basic_string<Char>();
}

template <class Char>
std::basic_string<Char> set_closing_separator_t(std::basic_string_view<Char> dir, bool with_separator) {
    std::basic_string<Char> out(dir);
    while (!out.empty() && is_path_separator(out.back())) {
        out.pop_back();
    }
    // The input was nothing but separators: "//" comes back as a single backslash.
    if (out.empty() && !dir.empty()) {
        return std::basic_string<Char>(1, Char('\\'));  // the root of the current drive
    }
    // Tested after the stripping, so "C:/" also comes back with one backslash, whatever
    // with_separator says.
    if (out.size() == 2 && out[1] == Char(':')) {
        out.push_back(Char('\\'));  // a drive root keeps its separator
        return out;
    }
    if (with_separator && !out.empty()) {
        out.push_back(Char('\\'));
    }
    return out;
}

}  // namespace

std::wstring folder_of(std::wstring_view path) { return folder_of_t(path); }
std::u16string folder_of(std::u16string_view path) { return folder_of_t(path); }

std::wstring set_closing_separator(std::wstring_view dir, bool with_separator) {
    return set_closing_separator_t(dir, with_separator);
}
std::u16string set_closing_separator(std::u16string_view dir, bool with_separator) {
    return set_closing_separator_t(dir, with_separator);
}

}  // namespace agent_text
