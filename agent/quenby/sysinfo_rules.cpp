/*
 * Answers questions about paths, process lists and version resources purely from its arguments,
 * with no system calls and no state kept between calls. The path helpers feed the system-image
 * test, which normalises both sides before comparing. The functions that take lengths or offsets
 * from raw data clamp them, so a caller can size a buffer or walk it without leaving its bounds.
 */
#include "sysinfo_rules.h"

#include <algorithm>
#include <cstring>

#include "quenby/hstring.h"

namespace quenby {

namespace {

bool is_sep(char16_t c) { return c == u'\\' || c == u'/'; }

bool begins_with_nocase(std::u16string_view text, std::u16string_view prefix) {
    return HString::from_u16(text).is_begin_by(HString::from_u16(prefix), false);
}

bool equal_nocase(std::u16string_view a, std::u16string_view b) {
    return HString::from_u16(a).is_equal(HString::from_u16(b), false);
}

}  // namespace

// Strips every trailing separator first, then adds back at most one, so "C:\a//" becomes "C:\a\"
// or "C:\a". A path of separators alone ends up empty and stays so.
std::u16string set_closing_separator(std::u16string_view dir, bool with_separator) {
    std::u16string out(dir);
    while (!out.empty() && is_sep(out.back())) {
        out.pop_back();
    }
    if (out.size() == 2 && out[1] == u':') {
        out.push_back(u'\\');  // a drive root keeps its separator
        return out;
    }
    if (with_separator && !out.empty()) {
        out.push_back(u'\\');
    }
    return out;
}

std::u16string folder_of(std::u16string_view path) {
    // i is one past the character looked at, so the unsigned counter can stop at 0.
    for (std::size_t i = path.size(); i > 0; --i) {
        if (is_sep(path[i - 1])) {
            return std::u16string(path.substr(0, i));
        }
    }
    return std::u16string();
}

void process_ids_in(const unsigned char* data, std::size_t bytes, std::size_t id_offset, std::size_t id_bytes,
                    std::vector<std::uint32_t>& out) {
    if (data == nullptr || (id_bytes != 4 && id_bytes != 8) || id_offset > bytes) {
        return;
    }
    // An id offset below 4 still needs the four bytes of the chain offset, hence the larger of the
    // two.
    const std::size_t entry = std::max(sizeof(std::uint32_t), id_offset + id_bytes);  // what one entry must hold
    std::size_t at = 0;
    // at never passes bytes, because a step beyond the rest returns first; the subtraction
    // therefore cannot wrap.
    for (std::size_t n = 0; n < kMaxSnapshotEntries && bytes - at >= entry; ++n) {
        std::uint32_t next = 0;
        std::memcpy(&next, data + at, sizeof next);
        std::uint64_t id = 0;
        std::memcpy(&id, data + at + id_offset, id_bytes);  // little-endian: the low bytes first
        out.push_back(static_cast<std::uint32_t>(id));
        if (next == 0 || next > bytes - at) {
            return;
        }
        at += next;
    }
}

std::size_t process_list_bytes(std::size_t last_bytes) {
    // Returning before the sum also keeps it from overflowing for a huge last_bytes. For 1,000,000
    // bytes the result is 1,000,000 + 250,000 + 16,384 = 1,266,384.
    if (last_bytes >= kMaxProcessListBytes) {
        return kMaxProcessListBytes;
    }
    const std::size_t want = last_bytes + last_bytes / 4 + 16 * 1024;
    return want < kMaxProcessListBytes ? want : kMaxProcessListBytes;
}

std::size_t version_buffer_bytes(std::uint16_t root_length, std::size_t cap) {
    if (root_length == 0) {
        return 0;
    }
    const std::size_t want = static_cast<std::size_t>(root_length) * 4 + 4;
    return want < cap ? want : cap;
}

bool is_system_image_path(std::u16string_view path, std::u16string_view windows_dir) {
    if (path.empty()) {
        return true;
    }
    std::u16string p(path);
    if (p.size() >= 4 && p.compare(0, 4, u"\\\\?\\") == 0) {
        p.erase(0, 4);
    }
    for (char16_t& c : p) {
        if (c == u'/') {
            c = u'\\';
        }
    }
    const std::u16string win = set_closing_separator(windows_dir, true);
    if (win.empty()) {
        return false;
    }
    // The closing backslash in each prefix keeps a sibling such as System32x from matching.
    if (begins_with_nocase(p, win + u"System32\\") || begins_with_nocase(p, win + u"SysWOW64\\")) {
        return true;
    }
    const std::u16string folder = folder_of(p);
    // The size test turns away the Windows directory itself written with its closing separator,
    // which names no image.
    return folder.size() < p.size() && equal_nocase(folder, win);
}

std::vector<VersionTranslation> version_lookup_order(const std::vector<VersionTranslation>& listed) {
    static const std::uint16_t kCodePages[] = {0x04B0, 0x04E4, 0x0000};
    constexpr std::uint16_t kUsEnglish = 0x0409;

    std::vector<VersionTranslation> order;
    // A linear search is enough: with 64 pairs at most, the order holds no more than 64 + 64 * 3 +
    // 3 = 259 entries.
    auto add = [&order](VersionTranslation t) {
        for (const VersionTranslation& have : order) {
            if (have == t) {
                return;
            }
        }
        order.push_back(t);
    };
    const std::size_t n = listed.size() < kMaxVersionTranslations ? listed.size() : kMaxVersionTranslations;
    for (std::size_t i = 0; i < n; ++i) {
        add(listed[i]);
    }
    for (std::size_t i = 0; i < n; ++i) {
        for (std::uint16_t cp : kCodePages) {
            add({listed[i].language, cp});
        }
    }
    // If 0409 with 04B0 is the sole listed pair, these three are already present and the order
    // stays 04B0, 04E4, 0000.
    for (std::uint16_t cp : kCodePages) {
        add({kUsEnglish, cp});
    }
    return order;
}

std::u16string version_table_name(VersionTranslation t) {
    static const char16_t kHex[] = u"0123456789ABCDEF";
    const std::uint32_t v = (static_cast<std::uint32_t>(t.language) << 16) | t.code_page;
    std::u16string out(8, u'0');
    for (int i = 0; i < 8; ++i) {
        // Fills from the right: i = 0 takes the lowest four bits into the last digit.
        out[static_cast<std::size_t>(7 - i)] = kHex[(v >> (4 * i)) & 0xF];
    }
    return out;
}

std::size_t items_within(std::int64_t offset_bytes, std::size_t count, std::size_t unit_bytes, std::size_t buffer_bytes) {
    if (offset_bytes < 0 || unit_bytes == 0 || static_cast<std::uint64_t>(offset_bytes) >= buffer_bytes) {
        return 0;
    }
    // Dividing the room avoids a count * unit_bytes that could overflow, and drops a partial last
    // item: 100 bytes, offset 91 and 2-byte units leave room for 4.
    const std::size_t room = (buffer_bytes - static_cast<std::size_t>(offset_bytes)) / unit_bytes;
    return count < room ? count : room;
}

}  // namespace quenby
