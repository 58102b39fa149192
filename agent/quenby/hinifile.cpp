#include "quenby/hinifile.h"

#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "agent/text/ascii_case.h"
#include "agent/text/config_text.h"
#include "agent/win/file.h"
#include "agent/win/text.h"
#include "log_line.h"

namespace {

// An INI file is configuration, not data: anything larger is not one of ours.
constexpr std::size_t kMaxIniBytes = 4u * 1024u * 1024u;
// Bound on the paths whose refusals are remembered (a process reads few INI files).
constexpr std::size_t kMaxReportedFiles = 64;

bool is_blank(char16_t c) { return c == u' ' || c == u'\t'; }

// A stretch [a, b) of the decoded text.
struct Span {
    std::size_t a = 0, b = 0;
    bool empty() const { return a == b; }
    std::size_t size() const { return b - a; }
};

Span trimmed(const std::u16string& t, Span s) {
    while (s.a < s.b && is_blank(t[s.a])) ++s.a;
    while (s.b > s.a && is_blank(t[s.b - 1])) --s.b;
    return s;
}

// The line that starts at `pos`, without its end (CR, LF or CR LF); `pos` moves past that end.
Span next_line(const std::u16string& t, std::size_t& pos) {
    std::size_t end = pos;
    while (end < t.size() && t[end] != u'\r' && t[end] != u'\n') ++end;
    const Span line{pos, end};
    pos = end + 1;
    if (end < t.size() && t[end] == u'\r' && pos < t.size() && t[pos] == u'\n') ++pos;
    return line;
}

// A trimmed line that starts with '[': its section name, trimmed, up to the first ']'. False for
// a header without ']'.
bool section_header(const std::u16string& t, Span line, Span& name) {
    std::size_t close = line.a + 1;
    while (close < line.b && t[close] != u']') ++close;
    if (close == line.b) {
        return false;
    }
    name = trimmed(t, Span{line.a + 1, close});
    return true;
}

// A trimmed line "key = value": the key and the value, trimmed. A value wrapped in one pair of
// quotes loses them, as Windows' profile reader does. False without '=' or with an empty key.
bool key_value(const std::u16string& t, Span line, Span& key, Span& value) {
    std::size_t eq = line.a;
    while (eq < line.b && t[eq] != u'=') ++eq;
    if (eq == line.b) {
        return false;
    }
    key = trimmed(t, Span{line.a, eq});
    if (key.empty()) {
        return false;
    }
    value = trimmed(t, Span{eq + 1, line.b});
    if (value.size() >= 2 &&
        ((t[value.a] == u'"' && t[value.b - 1] == u'"') || (t[value.a] == u'\'' && t[value.b - 1] == u'\''))) {
        ++value.a;
        --value.b;
    }
    return true;
}

// The file's text as UTF-16, by the configuration-file rule.
std::u16string decode(const std::string& bytes) { return agent_text::decode_config_text(bytes, &agent_win::from_ansi); }

bool same_name(const std::u16string& text, std::uint32_t at, std::uint32_t len, const HString& name) {
    if (name.length() != len) {
        return false;
    }
    const HChar* n = name.wc_str();
    for (std::uint32_t i = 0; i < len; ++i) {
        if (agent_text::ascii_lower(text[at + i]) != agent_text::ascii_lower(static_cast<char16_t>(n[i]))) {
            return false;
        }
    }
    return true;
}

// A file refused for its size holds no keys, which changes what the reader's caller decides (an
// exemption file that exempts nobody): say so in the log, once for each content that is refused,
// since the exemption file is read afresh for every process the watchdog screens.
void report_size_refusal(const HString& path, const agent_win::FileRead& refusal) {
    static std::mutex lock;
    static std::map<std::u16string, std::pair<std::uint64_t, std::uint64_t>>* reported =
        new std::map<std::u16string, std::pair<std::uint64_t, std::uint64_t>>;  // kept for the life of the process
    {
        std::lock_guard<std::mutex> guard(lock);
        const std::pair<std::uint64_t, std::uint64_t> content(refusal.size, refusal.write_time);
        auto it = reported->find(path.to_u16());
        if (it != reported->end() && it->second == content) return;
        if (it == reported->end() && reported->size() >= kMaxReportedFiles) reported->clear();
        (*reported)[path.to_u16()] = content;
    }
    quenby::log_line(quenby::kLogInfo, L"HIniFileHelper", __LINE__, L"INI file ", path, L" is larger than ",
                     HString(static_cast<unsigned>(kMaxIniBytes)), L" bytes (", HString::from_utf8(std::to_string(refusal.size)),
                     L" bytes): refused, read as holding no keys");
}

}  // namespace

HIniFileHelper::HIniFileHelper() = default;
HIniFileHelper::~HIniFileHelper() = default;

void HIniFileHelper::setFile(const HString& path) {
    path_ = path;
    parsed_ = false;
    text_.clear();
    entries_.clear();
}

void HIniFileHelper::ensure_parsed() {
    if (parsed_) {
        return;
    }
    parsed_ = true;  // an unreadable file is not retried within this reader's life
    if (!path_.not_empty()) {
        return;
    }
    const agent_win::FileRead file = agent_win::read_whole_file(path_.to_u16(), kMaxIniBytes);
    if (file.state == agent_win::FileRead::State::read) {
        parse_bytes(file.bytes);
    } else if (file.state == agent_win::FileRead::State::too_large) {
        report_size_refusal(path_, file);
    }
}

void HIniFileHelper::parse_bytes(const std::string& bytes) {
    parsed_ = true;
    entries_.clear();
    text_ = decode(bytes);
    const std::u16string& t = text_;

    Span section{0, 0};
    bool in_section = false;
    std::size_t pos = 0;
    while (pos < t.size()) {
        const Span line = trimmed(t, next_line(t, pos));
        if (line.empty() || t[line.a] == u';' || t[line.a] == u'#') {
            continue;
        }
        if (t[line.a] == u'[') {
            // A broken header: ignore what follows until the next one.
            in_section = section_header(t, line, section);
            continue;
        }
        Span key, value;
        if (in_section && key_value(t, line, key, value)) {
            entries_.push_back(Entry{static_cast<std::uint32_t>(section.a), static_cast<std::uint32_t>(section.size()),
                                     static_cast<std::uint32_t>(key.a), static_cast<std::uint32_t>(key.size()),
                                     static_cast<std::uint32_t>(value.a), static_cast<std::uint32_t>(value.size())});
        }
    }
}

int HIniFileHelper::read_string(const HString& section, const HString& key, HString& value) {
    ensure_parsed();
    // A handful of keys: a linear walk beats any index we would have to build per file.
    for (const Entry& e : entries_) {
        if (same_name(text_, e.key_at, e.key_len, key) && same_name(text_, e.section_at, e.section_len, section)) {
            value = HString::from_u16(std::u16string_view(text_).substr(e.value_at, e.value_len));
            return 0;
        }
    }
    return -1;
}
