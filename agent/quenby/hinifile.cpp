#include "quenby/hinifile.h"

#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "agent/text/ascii_case.h"
#include "agent/text/config_text.h"
#include "agent/text/ini_lines.h"
#include "agent/win/file.h"
#include "agent/win/text.h"
#include "log_line.h"

namespace {

using agent_text::kMaxConfigFileBytes;
// Bound on the paths whose refusals are remembered (a process reads few INI files).
constexpr std::size_t kMaxReportedFiles = 64;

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
                     HString(static_cast<unsigned>(kMaxConfigFileBytes)), L" bytes (", HString::from_utf8(std::to_string(refusal.size)),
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
    const agent_win::FileRead file = agent_win::read_whole_file(path_.to_u16(), kMaxConfigFileBytes);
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
    std::uint32_t section_at = 0, section_len = 0;
    bool in_section = false;
    agent_text::for_each_ini_line(text_, [&](const agent_text::IniLine& l) {
        switch (l.kind) {
            case agent_text::IniLine::Kind::section:
                section_at = static_cast<std::uint32_t>(l.name_at);
                section_len = static_cast<std::uint32_t>(l.name_len);
                in_section = true;
                break;
            case agent_text::IniLine::Kind::broken_section:
                in_section = false;  // a broken header: ignore what follows until the next one
                break;
            case agent_text::IniLine::Kind::entry:
                if (in_section) {
                    entries_.push_back(Entry{section_at, section_len, static_cast<std::uint32_t>(l.name_at),
                                             static_cast<std::uint32_t>(l.name_len), static_cast<std::uint32_t>(l.value_at),
                                             static_cast<std::uint32_t>(l.value_len)});
                }
                break;
            default: break;
        }
    });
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
