#include "agent/quenby/version/version_cache.h"

#include <iterator>

namespace quenby {

namespace {

std::size_t chars_of(const std::u16string& path, const VersionTexts& texts) {
    std::size_t n = path.size();
    for (const std::u16string& t : texts) n += t.size();
    return n;
}

}  // namespace

void VersionCache::drop(Order::iterator it) {
    chars_ -= it->chars;
    by_path_.erase(it->path);
    entries_.erase(it);
}

void VersionCache::sweep() {
    const std::uint64_t window = 2 * static_cast<std::uint64_t>(entries_.size()) + 64;
    while (!entries_.empty()) {
        const Entry& oldest = entries_.back();
        const bool stale = questions_ - oldest.asked > window;
        if (!stale && entries_.size() <= max_entries_ && chars_ <= max_chars_) break;
        drop(std::prev(entries_.end()));
    }
}

bool VersionCache::find(const std::u16string& path, const FileStamp& stamp, VersionTexts& out) {
    ++questions_;
    const auto it = by_path_.find(path);
    bool found = false;
    if (it != by_path_.end()) {
        if (it->second->stamp == stamp) {
            it->second->asked = questions_;
            entries_.splice(entries_.begin(), entries_, it->second);
            out = it->second->texts;
            found = true;
        } else {
            drop(it->second);  // the file changed: its texts are read again
        }
    }
    sweep();
    return found;
}

void VersionCache::store(const std::u16string& path, const FileStamp& stamp, const VersionTexts& texts) {
    const std::size_t chars = chars_of(path, texts);
    if (chars > max_chars_ || max_entries_ == 0) return;
    const auto it = by_path_.find(path);
    if (it != by_path_.end()) drop(it->second);
    entries_.push_front(Entry{path, stamp, texts, chars, questions_});
    by_path_[path] = entries_.begin();
    chars_ += chars;
    sweep();
}

}  // namespace quenby
