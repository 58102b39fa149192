// The version-text cache on Win32: one process-wide cache, the file's stamp from its attributes
// (read by name, no open), the reader on a miss.
#include <windows.h>

#include <mutex>
#include <string>

#include "agent/quenby/version/version_cache.h"
#include "agent/quenby/version/version_file_win.h"
#include "agent/win/file.h"

namespace quenby {

namespace {

// Far above the images one machine runs; a few MiB of texts at most.
constexpr std::size_t kMaxCachedImages = 2048;
constexpr std::size_t kMaxCachedChars = 2u << 20;

struct Shared {
    std::mutex lock;
    VersionCache cache{kMaxCachedImages, kMaxCachedChars};
};

Shared& shared() {
    static Shared* s = new Shared;  // never destroyed: a thread may still ask while the process ends
    return *s;
}

// The file's size, last-write, change and creation times, read by name without opening it (the
// change time is the time of the last write or change of the file's record, which a file put
// in place by a rename or a new file gets, whatever last-write time it carries), and the
// languages that the reader's lookup order follows.
bool stamp_of(const wchar_t* path, FileStamp& out) {
    agent_win::FileAttributes a;
    if (!agent_win::file_attributes(std::wstring(path), a)) {
        return false;
    }
    out.size = a.size;
    out.last_write = a.last_write;
    out.changed = a.changed;
    out.created = a.created;
    out.language = {::GetThreadUILanguage(), ::GetUserDefaultUILanguage(), ::GetSystemDefaultUILanguage(),
                    LANGIDFROMLCID(::GetThreadLocale()), ::GetUserDefaultLangID()};
    return true;
}

}  // namespace

VersionRead cached_version_texts(const wchar_t* path, VersionTexts& out) {
    FileStamp before;
    if (!stamp_of(path, before)) {
        return read_version_texts(path, VersionSource::any, out);
    }
    const std::u16string key(path, path + std::char_traits<wchar_t>::length(path));
    {
        std::lock_guard<std::mutex> guard(shared().lock);
        if (shared().cache.find(key, before, out)) {
            return VersionRead::found;
        }
    }
    VersionSource used = VersionSource::any;
    const VersionRead r = read_version_texts(path, VersionSource::any, out, &used);
    // Kept only when the file was the same before and after the read: the texts are of that stamp.
    FileStamp after;
    if (r == VersionRead::found && used == VersionSource::plain && stamp_of(path, after) && after == before) {
        std::lock_guard<std::mutex> guard(shared().lock);
        shared().cache.store(key, before, out);
    }
    return r;
}

}  // namespace quenby
