#include "quenby/hinifile.h"

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "agent/quenby/public/log_line.h"
#include "agent/text/ascii_case.h"
#include "agent/text/config_text.h"
#include "agent/text/ini_lines.h"
#include "agent/win/file.h"
#include "agent/win/text.h"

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
// since the exemption file is asked about for every process the watchdog screens (and read
// again whenever its attributes are not the kept ones).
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

using Content = HIniFileHelper::Content;

// A file's bytes parsed: decoded by the configuration-file rule and its keys found.
std::shared_ptr<const Content> parse(const std::string& bytes) {
    auto content = std::make_shared<Content>();
    content->text = decode(bytes);
    std::uint32_t section_at = 0, section_len = 0;
    bool in_section = false;
    agent_text::for_each_ini_line(content->text, [&](const agent_text::IniLine& l) {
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
                    content->entries.push_back(Content::Entry{
                        section_at, section_len, static_cast<std::uint32_t>(l.name_at), static_cast<std::uint32_t>(l.name_len),
                        static_cast<std::uint32_t>(l.value_at), static_cast<std::uint32_t>(l.value_len)});
                }
                break;
            default: break;
        }
    });
    return content;
}

// What kept content costs the bound below.
std::size_t kept_bytes(const Content* content) {
    return content == nullptr ? 0 : content->text.size() * sizeof(char16_t) + content->entries.size() * sizeof(Content::Entry);
}

// The content of the files read, kept parsed by path under the attributes they had when read, so
// that a reader of a file that has not changed since neither reads nor parses it again (the
// exemption file is read for every process the watchdog screens, every cycle). Bounded: a few
// files and a few MiB; beyond them everything kept goes and is read again.
constexpr std::size_t kMaxKeptFiles = 16;
constexpr std::size_t kMaxKeptBytes = 8u << 20;
// Content is kept only once its file's times lie this far behind the clock. A file system steps
// its times in ticks (under wine the host's, a few ms; FAT's last write in 2 s): two writes of the
// same size within one tick would leave the attributes alike, and the second would be missed.
constexpr std::uint64_t kSettledFileTime = 2u * 10000000u;  // 2 s in FILETIME units

struct KeptFile {
    agent_win::FileAttributes attributes;
    std::shared_ptr<const Content> content;  // null for a file refused for its size
};

struct KeptFiles {
    std::mutex lock;
    std::map<std::u16string, KeptFile> files;
    std::size_t bytes = 0;
};

KeptFiles& kept_files() {
    static KeptFiles* k = new KeptFiles;  // never destroyed: a thread may still read at exit
    return *k;
}

bool settled(const agent_win::FileAttributes& a, std::uint64_t now) {
    const std::uint64_t latest = std::max({a.last_write, a.changed, a.created});
    return now >= latest && now - latest >= kSettledFileTime;
}

// The content kept for `path` at exactly `attributes`; false when there is none.
bool find_kept(const std::u16string& path, const agent_win::FileAttributes& attributes, KeptFile& out) {
    KeptFiles& k = kept_files();
    std::lock_guard<std::mutex> guard(k.lock);
    const auto it = k.files.find(path);
    if (it == k.files.end() || it->second.attributes != attributes) {
        return false;
    }
    out = it->second;
    return true;
}

// Called with the lock held.
void drop_kept(KeptFiles& k, const std::u16string& path) {
    const auto it = k.files.find(path);
    if (it != k.files.end()) {
        k.bytes -= kept_bytes(it->second.content.get());
        k.files.erase(it);
    }
}

void forget_kept(const std::u16string& path) {
    KeptFiles& k = kept_files();
    std::lock_guard<std::mutex> guard(k.lock);
    drop_kept(k, path);
}

void keep(const std::u16string& path, KeptFile file) {
    KeptFiles& k = kept_files();
    std::lock_guard<std::mutex> guard(k.lock);
    drop_kept(k, path);
    const std::size_t bytes = kept_bytes(file.content.get());
    if (bytes > kMaxKeptBytes) {
        return;
    }
    if (k.files.size() >= kMaxKeptFiles || k.bytes + bytes > kMaxKeptBytes) {
        k.files.clear();
        k.bytes = 0;
    }
    k.bytes += bytes;
    k.files.emplace(path, std::move(file));
}

}  // namespace

HIniFileHelper::HIniFileHelper() = default;
HIniFileHelper::~HIniFileHelper() = default;

void HIniFileHelper::setFile(const HString& path) {
    path_ = path;
    parsed_ = false;
    content_.reset();
}

void HIniFileHelper::ensure_parsed() {
    if (parsed_) {
        return;
    }
    parsed_ = true;  // an unreadable file is not retried within this reader's life
    if (!path_.not_empty()) {
        return;
    }
    const std::u16string path = path_.to_u16();
    // The file's attributes, one question without opening it: the same as when its content was
    // kept, and that content is the file's.
    agent_win::FileAttributes before;
    const bool attributed = agent_win::file_attributes(path, before);
    if (!attributed) {
        forget_kept(path);
    } else {
        KeptFile kept;
        if (find_kept(path, before, kept)) {
            content_ = std::move(kept.content);  // none for a file refused for its size, reported when read
            return;
        }
    }
    const agent_win::FileRead file = agent_win::read_whole_file(path, kMaxConfigFileBytes);
    if (file.state == agent_win::FileRead::State::read) {
        content_ = parse(file.bytes);
    } else if (file.state == agent_win::FileRead::State::too_large) {
        report_size_refusal(path_, file);
    }
    // Kept only when the attributes were the same before and after the read (the content is of
    // them) and have settled.
    agent_win::FileAttributes after;
    if (attributed &&
        (file.state == agent_win::FileRead::State::read || file.state == agent_win::FileRead::State::too_large) &&
        settled(before, agent_win::file_time_now()) && agent_win::file_attributes(path, after) && after == before) {
        keep(path, KeptFile{before, content_});
    }
}

void HIniFileHelper::parse_bytes(const std::string& bytes) {
    parsed_ = true;
    content_ = parse(bytes);
}

int HIniFileHelper::read_string(const HString& section, const HString& key, HString& value) {
    ensure_parsed();
    if (content_ == nullptr) {
        return -1;
    }
    const std::u16string& text = content_->text;
    // A handful of keys: a linear walk beats any index we would have to build per file.
    for (const Content::Entry& e : content_->entries) {
        if (same_name(text, e.key_at, e.key_len, key) && same_name(text, e.section_at, e.section_len, section)) {
            value = HString::from_u16(std::u16string_view(text).substr(e.value_at, e.value_len));
            return 0;
        }
    }
    return -1;
}
