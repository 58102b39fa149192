// The version texts of images already read, so that a texts question about an image that many
// processes run (or that one process runs cycle after cycle) reads the file once. Portable;
// version_cache_win.cpp takes the files' stamps and asks the reader on a miss.
//
// An entry holds for one path and one stamp of that file (its size, its last-write, change and
// creation times, and the language settings the reader consults): the caller stamps the file on every
// question and an entry whose stamp differs is not used, so a changed, replaced or renamed-over
// image is read again at once. Bounded: at most `max_entries` entries and `max_chars` characters
// of texts; the least recently asked go first, and an entry not asked for within the last
// 2 x (entries) + 64 questions (its image no longer runs) is dropped.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <list>
#include <string>
#include <unordered_map>

#include "agent/quenby/version/version_resource.h"

namespace quenby {

struct FileStamp {
    std::uint64_t size = 0;
    std::uint64_t last_write = 0;
    std::uint64_t changed = 0;  // the change time: any write, and a rename into place, moves it
    std::uint64_t created = 0;
    std::array<std::uint16_t, 5> language{};  // the language settings the reader consults

    bool operator==(const FileStamp& o) const {
        return size == o.size && last_write == o.last_write && changed == o.changed && created == o.created &&
               language == o.language;
    }
    bool operator!=(const FileStamp& o) const { return !(*this == o); }
};

class VersionCache {
public:
    VersionCache(std::size_t max_entries, std::size_t max_chars) : max_entries_(max_entries), max_chars_(max_chars) {}

    // The texts stored for `path` with exactly `stamp`. An entry of another stamp is dropped.
    bool find(const std::u16string& path, const FileStamp& stamp, VersionTexts& out);
    // Stores the texts read for `path` at `stamp` (texts larger than the whole budget are not kept).
    void store(const std::u16string& path, const FileStamp& stamp, const VersionTexts& texts);

    std::size_t size() const { return entries_.size(); }
    std::size_t chars() const { return chars_; }

private:
    struct Entry {
        std::u16string path;
        FileStamp stamp;
        VersionTexts texts;
        std::size_t chars = 0;
        std::uint64_t asked = 0;  // the question count when it was last asked for
    };
    using Order = std::list<Entry>;  // most recently asked first

    void drop(Order::iterator it);
    void sweep();  // drops the entries not asked for lately, and the oldest over the bounds

    std::size_t max_entries_;
    std::size_t max_chars_;
    Order entries_;
    std::unordered_map<std::u16string, Order::iterator> by_path_;
    std::size_t chars_ = 0;
    std::uint64_t questions_ = 0;
};

// On Win32 (version_cache_win.cpp): the version texts of the image at `path` as
// read_version_texts(path, VersionSource::any) gives them, from the cache when the file's stamp
// is the one they were read at. Only the plain reader's answers are kept (the system's may come
// from language files beside the image, which the image's stamp does not cover).
VersionRead cached_version_texts(const wchar_t* path, VersionTexts& out);

}  // namespace quenby
