#include "quenby/hinifile.h"

#include <string>

#include "file_io.h"

namespace {

// An INI file is configuration, not data: anything larger is not one of ours.
constexpr std::size_t kMaxIniBytes = 4u * 1024u * 1024u;

char16_t fold_ascii(char16_t c) {
    return (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - 0x20) : c;
}

std::u16string folded(const std::u16string& s) {
    std::u16string out(s);
    for (char16_t& c : out) c = fold_ascii(c);
    return out;
}

bool is_blank(char16_t c) {
    return c == u' ' || c == u'\t';
}

std::u16string trimmed(const std::u16string& s) {
    std::size_t a = 0, b = s.size();
    while (a < b && is_blank(s[a])) ++a;
    while (b > a && is_blank(s[b - 1])) --b;
    return s.substr(a, b - a);
}

bool valid_utf8(const std::string& s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const unsigned char b = static_cast<unsigned char>(s[i]);
        int extra;
        if (b < 0x80) extra = 0;
        else if ((b & 0xE0) == 0xC0 && b >= 0xC2) extra = 1;
        else if ((b & 0xF0) == 0xE0) extra = 2;
        else if ((b & 0xF8) == 0xF0 && b <= 0xF4) extra = 3;
        else return false;
        if (i + static_cast<std::size_t>(extra) >= s.size()) return false;  // cut off at the end
        for (int k = 1; k <= extra; ++k) {
            if ((static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]) & 0xC0) != 0x80) return false;
        }
        i += static_cast<std::size_t>(extra) + 1;
    }
    return true;
}

// The file's text as UTF-16, by its byte-order mark or, without one, by what it holds.
std::u16string decode(const std::string& bytes) {
    auto starts = [&](const char* bom, std::size_t n) {
        return bytes.size() >= n && bytes.compare(0, n, bom, n) == 0;
    };
    if (starts("\xFF\xFE", 2) || starts("\xFE\xFF", 2)) {
        const bool little = static_cast<unsigned char>(bytes[0]) == 0xFF;
        std::u16string out;
        out.reserve(bytes.size() / 2);
        for (std::size_t i = 2; i + 1 < bytes.size(); i += 2) {
            const unsigned char a = static_cast<unsigned char>(bytes[i]);
            const unsigned char b = static_cast<unsigned char>(bytes[i + 1]);
            out.push_back(static_cast<char16_t>(little ? (a | (b << 8)) : ((a << 8) | b)));
        }
        return out;
    }
    if (starts("\xEF\xBB\xBF", 3)) {
        return HString::from_utf8(std::string_view(bytes).substr(3)).to_u16();
    }
    if (valid_utf8(bytes)) {
        return HString::from_utf8(bytes).to_u16();
    }
    return quenby::from_ansi(bytes).to_u16();
}

std::u16string key_of(const std::u16string& section, const std::u16string& key) {
    return folded(section) + u'\x01' + folded(key);
}

}  // namespace

HIniFileHelper::HIniFileHelper() = default;
HIniFileHelper::~HIniFileHelper() = default;

void HIniFileHelper::setFile(const HString& path) {
    path_ = path;
    parsed_ = false;
    values_.clear();
}

void HIniFileHelper::ensure_parsed() {
    if (parsed_) {
        return;
    }
    parsed_ = true;  // an unreadable file is not retried within this reader's life
    std::string bytes;
    if (path_.not_empty() && quenby::read_file_bytes(path_, bytes, kMaxIniBytes)) {
        parse_bytes(bytes);
    }
}

void HIniFileHelper::parse_bytes(const std::string& bytes) {
    values_.clear();
    parsed_ = true;
    const std::u16string text = decode(bytes);
    std::u16string section;
    bool in_section = false;
    std::size_t pos = 0;
    while (pos <= text.size()) {
        std::size_t end = text.find_first_of(u"\r\n", pos);
        if (end == std::u16string::npos) end = text.size();
        const std::u16string line = trimmed(text.substr(pos, end - pos));
        pos = end + 1;
        if (end < text.size() && text[end] == u'\r' && pos < text.size() && text[pos] == u'\n') ++pos;

        if (line.empty() || line[0] == u';' || line[0] == u'#') {
            continue;
        }
        if (line[0] == u'[') {
            const std::size_t close = line.find(u']');
            if (close == std::u16string::npos) {
                in_section = false;  // a broken header: ignore what follows until the next one
                continue;
            }
            section = trimmed(line.substr(1, close - 1));
            in_section = true;
            continue;
        }
        if (!in_section) {
            continue;
        }
        const std::size_t eq = line.find(u'=');
        if (eq == std::u16string::npos) {
            continue;
        }
        const std::u16string key = trimmed(line.substr(0, eq));
        std::u16string value = trimmed(line.substr(eq + 1));
        if (key.empty()) {
            continue;
        }
        // A value wrapped in one pair of quotes loses them, as Windows' profile reader does.
        if (value.size() >= 2 && ((value.front() == u'"' && value.back() == u'"') ||
                                  (value.front() == u'\'' && value.back() == u'\''))) {
            value = value.substr(1, value.size() - 2);
        }
        values_.emplace(key_of(section, key), value);  // the first occurrence wins
    }
}

int HIniFileHelper::read_string(const HString& section, const HString& key, HString& value) {
    ensure_parsed();
    const auto it = values_.find(key_of(section.to_u16(), key.to_u16()));
    if (it == values_.end()) {
        return -1;
    }
    value = HString::from_u16(it->second);
    return 0;
}
