#include "agent/quenby/strings/lanmgr_table.h"

#include "quenby/hstring.h"

namespace quenby {

namespace {

bool is_blank(char16_t c) { return c == u' ' || c == u'\t'; }

std::u16string_view trim(std::u16string_view s) {
    while (!s.empty() && is_blank(s.front())) {
        s.remove_prefix(1);
    }
    while (!s.empty() && is_blank(s.back())) {
        s.remove_suffix(1);
    }
    return s;
}

std::u16string upper_ascii(std::u16string_view s) {
    std::u16string out(s);
    for (char16_t& c : out) {
        if (c >= u'a' && c <= u'z') {
            c = static_cast<char16_t>(c - (u'a' - u'A'));
        }
    }
    return out;
}

std::u16string unescape(std::u16string_view s) {
    std::u16string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == u'\\' && i + 1 < s.size()) {
            const char16_t next = s[i + 1];
            if (next == u'n' || next == u't' || next == u'\\') {
                out.push_back(next == u'n' ? u'\n' : next == u't' ? u'\t' : u'\\');
                ++i;
                continue;
            }
        }
        out.push_back(s[i]);
    }
    return out;
}

}  // namespace

StringTable parse_string_table(std::string_view bytes) {
    if (bytes.size() >= 3 && bytes.substr(0, 3) == "\xEF\xBB\xBF") {
        bytes.remove_prefix(3);
    }
    const std::u16string text = HString::from_utf8(bytes).to_u16();
    StringTable table;
    std::size_t from = 0;
    while (from <= text.size()) {
        std::size_t end = text.find(u'\n', from);
        if (end == std::u16string::npos) {
            end = text.size();
        }
        std::u16string_view line(text.data() + from, end - from);
        from = end + 1;
        if (!line.empty() && line.back() == u'\r') {
            line.remove_suffix(1);
        }
        line = trim(line);
        if (line.empty() || line.front() == u';' || line.front() == u'#' || line.front() == u'[') {
            continue;
        }
        const std::size_t eq = line.find(u'=');
        if (eq == std::u16string_view::npos) {
            continue;
        }
        const std::u16string_view key = trim(line.substr(0, eq));
        const std::u16string_view value = trim(line.substr(eq + 1));
        if (key.empty() || value.empty()) {
            continue;
        }
        table[upper_ascii(key)] = unescape(value);
    }
    return table;
}

std::u16string builtin_message(std::u16string_view key) {
    const std::u16string k = upper_ascii(key);
    if (k == u"G_PROT_FIND_NO_DLL") {
        return u"The program %pro% was closed: it works with protected data but has not loaded the "
               u"agent's protection module.";
    }
    if (k == u"G_PROT_EXE_ACCESS_IP") {
        return u"The program %pro% was closed: it connected to a protected network address.";
    }
    return std::u16string();
}

std::u16string put_value(std::u16string_view text, std::u16string_view name, std::u16string_view value) {
    if (name.empty()) {
        return std::u16string(text);
    }
    const std::u16string mark = u"%" + std::u16string(name) + u"%";
    std::u16string out;
    out.reserve(text.size() + value.size());
    std::size_t from = 0;
    for (;;) {
        const std::size_t at = text.find(mark, from);
        if (at == std::u16string_view::npos) {
            out.append(text.substr(from));
            return out;
        }
        out.append(text.substr(from, at - from));
        out.append(value);
        from = at + mark.size();
    }
}

std::u16string compose_message(const StringTable& table, std::u16string_view key, std::u16string_view name,
                               std::u16string_view value) {
    const auto it = table.find(upper_ascii(key));
    std::u16string text = it != table.end() ? it->second : builtin_message(key);
    if (text.empty()) {
        std::u16string out = u"Message ";
        out += key;
        out += u" (no text in the string table): ";
        out += name;
        out += u" = ";
        out += value;
        return out;
    }
    return put_value(text, name, value);
}

}  // namespace quenby
