// The lines of an INI file (the exemption file, and every file the agent's INI reader reads), as
// one tokenizer that the reader and the checks of the file both walk:
//   - a CR, an LF or a CR LF ends a line; blanks (space, tab) around a line are not part of it;
//   - an empty line, or one that starts with ';' or '#', says nothing;
//   - "[name]" starts a section (blanks around the name dropped; text after the first ']' is
//     ignored); a '[' without a ']' is a broken header: what follows up to the next header
//     belongs to no section;
//   - "key=value" is an entry: the key is what comes before the first '=', the value what comes
//     after it, both without blanks around them; a value wrapped in one pair of quotes ("..." or
//     '...') loses them, as Windows' profile reader does. A line without '=', or with nothing
//     before it, is no entry.
// Portable.
#pragma once

#include <cstddef>
#include <string>

namespace agent_text {

// The largest configuration file the readers take (INI files, the policy file): anything larger
// is not one of ours and is refused whole.
inline constexpr std::size_t kMaxConfigFileBytes = 4u * 1024u * 1024u;

struct IniLine {
    enum class Kind {
        nothing,         // empty or a comment
        section,         // name = the section name
        broken_section,  // '[' without ']'
        entry,           // name = the key, value = the value
        no_equals,       // neither a section nor key=value
        no_key,          // '=' with nothing before it
    };
    Kind kind = Kind::nothing;
    int number = 0;  // 1-based
    // Offsets into the text walked: the line without its blanks, the name, the value.
    std::size_t line_at = 0, line_len = 0;
    std::size_t name_at = 0, name_len = 0;
    std::size_t value_at = 0, value_len = 0;
};

// Calls on_line(line, context) for every line of `text`, in order.
void walk_ini_lines(const std::u16string& text, void (*on_line)(const IniLine& line, void* context), void* context);

// The same with any callable.
template <typename F>
void for_each_ini_line(const std::u16string& text, F&& f) {
    walk_ini_lines(
        text, [](const IniLine& line, void* context) { (*static_cast<F*>(context))(line); }, &f);
}

}  // namespace agent_text
