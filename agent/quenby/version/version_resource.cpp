#include "agent/quenby/version/version_resource.h"

#include <cstring>

#include "agent/quenby/version/version_buffer.h"
#include "agent/quenby/version/version_translation.h"
#include "agent/text/ascii_case.h"

namespace quenby {

namespace {

constexpr std::uint16_t kResourceTypeVersion = 16;  // RT_VERSION
constexpr std::uint16_t kVersionResourceId = 1;     // VS_VERSION_INFO
constexpr std::size_t kDirectoryBytes = 16;
constexpr std::size_t kDirectoryEntryBytes = 8;
constexpr std::size_t kDataEntryBytes = 16;
constexpr std::uint32_t kHighBit = 0x80000000u;
// A section table longer than this is not an image the loader would map.
constexpr std::size_t kMaxSections = 96;

std::uint16_t u16_at(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }
std::uint32_t u32_at(const unsigned char* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}
bool fits(std::size_t at, std::size_t bytes, std::size_t size) { return at <= size && bytes <= size - at; }
std::size_t align4(std::size_t n) { return (n + 3) & ~static_cast<std::size_t>(3); }

using agent_text::ascii_lower;

// One directory of the resource tree, checked to lie inside the bytes at hand.
struct Directory {
    std::size_t at = 0;
    std::size_t named = 0;
    std::size_t ids = 0;
};

// need_more when the directory or its entries reach past `size`.
VersionRead directory_at(const unsigned char* dir, std::size_t size, std::size_t at, Directory& out, std::size_t& need) {
    if (!fits(at, kDirectoryBytes, size)) {
        need = at + kDirectoryBytes;
        return VersionRead::need_more;
    }
    out.at = at;
    out.named = u16_at(dir + at + 12);
    out.ids = u16_at(dir + at + 14);
    const std::size_t end = at + kDirectoryBytes + (out.named + out.ids) * kDirectoryEntryBytes;
    if (end > size) {
        need = end;
        return VersionRead::need_more;
    }
    return VersionRead::found;
}

const unsigned char* entry_of(const unsigned char* dir, const Directory& d, std::size_t i) {
    return dir + d.at + kDirectoryBytes + i * kDirectoryEntryBytes;
}

// The id entry `id` by the loader's binary search over the sorted id entries; null when absent.
const unsigned char* find_id(const unsigned char* dir, const Directory& d, std::uint16_t id) {
    std::size_t lo = d.named;
    std::size_t hi = d.named + d.ids;  // one past the last
    while (lo < hi) {
        const std::size_t mid = lo + (hi - lo) / 2;
        const unsigned char* e = entry_of(dir, d, mid);
        const std::uint16_t have = static_cast<std::uint16_t>(u32_at(e) & 0xFFFF);
        if (have == id) {
            return e;
        }
        if (have > id) {
            hi = mid;
        } else {
            lo = mid + 1;
        }
    }
    return nullptr;
}

// The named entry "MUI": the image's strings are localised in a language file that only the
// system's reader looks at.
VersionRead has_mui_type(const unsigned char* dir, std::size_t size, const Directory& root, bool& found, std::size_t& need) {
    static const char16_t kMui[] = u"mui";
    found = false;
    for (std::size_t i = 0; i < root.named; ++i) {
        const std::uint32_t name = u32_at(entry_of(dir, root, i));
        const std::size_t at = name & ~kHighBit;
        if (!fits(at, 2, size)) {
            need = at + 2;
            return VersionRead::need_more;
        }
        const std::size_t chars = u16_at(dir + at);
        if (!fits(at + 2, chars * 2, size)) {
            need = at + 2 + chars * 2;
            return VersionRead::need_more;
        }
        if (chars != 3) {
            continue;
        }
        bool same = true;
        for (std::size_t c = 0; c < 3 && same; ++c) {
            same = ascii_lower(u16_at(dir + at + 2 + c * 2)) == kMui[c];
        }
        if (same) {
            found = true;
            return VersionRead::found;
        }
    }
    return VersionRead::found;
}

// A version block's header at `at`: lengths, type, where its key ends and its value and children
// start (each aligned to 4 bytes from the block's start, as the system aligns them).
struct Block {
    std::size_t at = 0;
    std::uint16_t length = 0;
    std::uint16_t value_length = 0;
    std::uint16_t type = 0;
    std::size_t key_chars = 0;
    std::size_t value_at = 0;
    std::size_t children_at = 0;
};

bool block_at(const unsigned char* buf, std::size_t size, std::size_t at, Block& out) {
    if (!fits(at, 6, size)) {
        return false;
    }
    out.at = at;
    out.length = u16_at(buf + at);
    out.value_length = u16_at(buf + at + 2);
    out.type = u16_at(buf + at + 4);
    std::size_t k = at + 6;
    out.key_chars = 0;
    for (;;) {
        if (!fits(k, 2, size)) {
            return false;  // a key without its NUL inside the buffer
        }
        if (u16_at(buf + k) == 0) {
            break;
        }
        k += 2;
        ++out.key_chars;
    }
    out.value_at = at + align4(k + 2 - at);
    out.children_at = out.value_at + align4(static_cast<std::size_t>(out.value_length) * (out.type ? 2 : 1));
    return true;
}

bool key_is(const unsigned char* buf, const Block& b, const char16_t* key, std::size_t chars) {
    if (b.key_chars != chars) {
        return false;
    }
    for (std::size_t i = 0; i < chars; ++i) {
        if (ascii_lower(u16_at(buf + b.at + 6 + i * 2)) != ascii_lower(key[i])) {
            return false;
        }
    }
    return true;
}

}  // namespace

VersionRead image_layout(const unsigned char* head, std::size_t size, ImageLayout& out) {
    out = ImageLayout();
    if (size < 64 || head[0] != 'M' || head[1] != 'Z') {
        return VersionRead::malformed;  // no image at all
    }
    const std::size_t pe = u32_at(head + 0x3C);
    if (fits(pe, 2, size) && (std::memcmp(head + pe, "NE", 2) == 0 || std::memcmp(head + pe, "LE", 2) == 0)) {
        return VersionRead::undecided;  // a 16-bit image: its resources have a layout of their own
    }
    if (!fits(pe, 24, size) || std::memcmp(head + pe, "PE\0\0", 4) != 0) {
        return VersionRead::malformed;  // headers past the first bytes, or no signature we know
    }
    const std::size_t sections = u16_at(head + pe + 6);
    const std::size_t optional_bytes = u16_at(head + pe + 20);
    const std::size_t opt = pe + 24;
    if (!fits(opt, optional_bytes, size) || optional_bytes < 2) {
        return VersionRead::malformed;
    }
    const std::uint16_t magic = u16_at(head + opt);
    std::size_t count_at = 0;
    if (magic == 0x10B) {
        count_at = 92;
    } else if (magic == 0x20B) {
        count_at = 108;
    } else {
        return VersionRead::malformed;
    }
    const std::size_t directory = count_at + 4 + 2 * 8;  // the third data directory: resources
    if (optional_bytes < directory + 8 || u32_at(head + opt + count_at) <= 2) {
        return VersionRead::malformed;
    }
    out.resource_rva = u32_at(head + opt + directory);
    if (out.resource_rva == 0) {
        return VersionRead::none;
    }
    const std::size_t table = opt + optional_bytes;
    if (sections > kMaxSections || !fits(table, sections * 40, size)) {
        return VersionRead::malformed;
    }
    for (std::size_t i = 0; i < sections; ++i) {
        const unsigned char* s = head + table + i * 40;
        out.sections.push_back({u32_at(s + 12), u32_at(s + 16), u32_at(s + 20)});
    }
    return VersionRead::found;
}

bool rva_to_file_offset(const ImageLayout& layout, std::uint32_t rva, std::uint32_t bytes, std::uint32_t& offset) {
    for (const ImageSection& s : layout.sections) {
        if (rva >= s.rva && rva - s.rva < s.raw_bytes) {
            const std::uint32_t into = rva - s.rva;
            if (bytes > s.raw_bytes - into) {
                return false;
            }
            const std::uint64_t at = static_cast<std::uint64_t>(s.file_offset) + into;
            if (at > 0xFFFFFFFFu) {
                return false;
            }
            offset = static_cast<std::uint32_t>(at);
            return true;
        }
    }
    return false;
}

namespace {

// From the root down by type, then name, to the directory of the languages; both steps lead to
// subdirectories.
VersionRead language_directory(const unsigned char* dir, std::size_t size, const Directory& root, bool mui,
                               Directory& level, std::size_t& need) {
    level = root;
    const std::uint16_t path[] = {kResourceTypeVersion, kVersionResourceId};
    for (std::uint16_t id : path) {
        const unsigned char* e = find_id(dir, level, id);
        if (e == nullptr) {
            // With a MUI type the version may be in the language file.
            return mui ? VersionRead::undecided : VersionRead::none;
        }
        const std::uint32_t to = u32_at(e + 4);
        if ((to & kHighBit) == 0) {
            return VersionRead::malformed;
        }
        Directory next;
        const VersionRead r = directory_at(dir, size, to & ~kHighBit, next, need);
        if (r != VersionRead::found) {
            return r;
        }
        if (next.at == level.at) {
            return VersionRead::malformed;  // a directory that names itself
        }
        level = next;
    }
    return VersionRead::found;
}

// Every language's data entry is checked, also where the system's reader is to choose: it is
// never handed an entry that points outside the directory.
VersionRead check_language_entries(const unsigned char* dir, std::size_t size, const Directory& level,
                                   std::size_t& need, std::vector<ResourceData>* languages) {
    for (std::size_t i = 0; i < level.named + level.ids; ++i) {
        const std::uint32_t to = u32_at(entry_of(dir, level, i) + 4);
        if ((to & kHighBit) != 0) {
            return VersionRead::malformed;
        }
        if (!fits(to, kDataEntryBytes, size)) {
            need = static_cast<std::size_t>(to) + kDataEntryBytes;
            return VersionRead::need_more;
        }
        if (languages != nullptr) {
            languages->push_back({u32_at(dir + to), u32_at(dir + to + 4)});
        }
    }
    return VersionRead::found;
}

// The language entry the loader would take, or null where its choice cannot be told here. The
// loader prefers languages by the user's settings; with one there is no choice.
const unsigned char* chosen_language(const unsigned char* dir, const Directory& level, std::uint32_t language) {
    if (level.named + level.ids == 1) {
        return entry_of(dir, level, 0);
    }
    if (language < kNoSingleLanguage && level.named == 0) {
        // Any language of the neutral primary language may come first in the loader's order.
        for (std::size_t i = 0; i < level.ids; ++i) {
            if ((u32_at(entry_of(dir, level, i)) & 0x3FF) == 0) {
                return nullptr;
            }
        }
        return find_id(dir, level, static_cast<std::uint16_t>(language));
    }
    return nullptr;
}

}  // namespace

VersionRead find_version_resource(const unsigned char* dir, std::size_t size, ResourceData& out, std::size_t& need,
                                  std::uint32_t language, std::vector<ResourceData>* languages) {
    if (languages != nullptr) {
        languages->clear();
    }
    Directory root;
    VersionRead r = directory_at(dir, size, 0, root, need);
    if (r != VersionRead::found) {
        return r;
    }
    bool mui = false;
    r = has_mui_type(dir, size, root, mui, need);
    if (r != VersionRead::found) {
        return r;
    }
    Directory level;
    r = language_directory(dir, size, root, mui, level, need);
    if (r != VersionRead::found) {
        return r;
    }
    if (level.named + level.ids == 0) {
        return mui ? VersionRead::undecided : VersionRead::none;
    }
    r = check_language_entries(dir, size, level, need, languages);
    if (r != VersionRead::found) {
        return r;
    }
    if (mui) {
        return VersionRead::undecided;
    }
    const unsigned char* chosen = chosen_language(dir, level, language);
    if (chosen == nullptr) {
        return VersionRead::undecided;
    }
    const std::uint32_t to = u32_at(chosen + 4);
    out.rva = u32_at(dir + to);
    out.size = u32_at(dir + to + 4);
    return VersionRead::found;
}

VersionBuffer version_buffer_for(std::uint32_t resource_size, std::uint16_t root_length, std::size_t first_bytes,
                                 std::size_t cap) {
    const std::size_t need = version_buffer_bytes(root_length, cap);
    if (need == 0) {
        return {};
    }
    VersionBuffer b;
    b.bytes = need <= first_bytes ? first_bytes : need;
    b.copied = resource_size < b.bytes ? resource_size : b.bytes;
    return b;
}

VersionRead finish_version_buffer(std::vector<unsigned char>& buffer) {
    if (buffer.size() < 6 || buffer[4] >= 0x20) {
        return VersionRead::undecided;
    }
    const std::size_t length = u16_at(buffer.data());
    if (length + 4 <= buffer.size()) {
        std::memcpy(buffer.data() + length, "FE2X", 4);
    }
    return VersionRead::found;
}

bool version_query(const unsigned char* buffer, std::size_t size, const std::u16string& sub_block, std::size_t& offset,
                   std::uint32_t& length) {
    Block b;
    if (!block_at(buffer, size, 0, b)) {
        return false;
    }
    std::size_t from = 0;
    while (from < sub_block.size()) {
        std::size_t to = sub_block.find(u'\\', from);
        if (to == std::u16string::npos) {
            to = sub_block.size();
        }
        if (to == from) {
            ++from;
            continue;
        }
        const char16_t* key = sub_block.data() + from;
        const std::size_t chars = to - from;
        bool found = false;
        const std::size_t end = b.at + b.length;
        for (std::size_t at = b.children_at; at < end;) {
            Block child;
            if (!block_at(buffer, size, at, child)) {
                break;
            }
            if (key_is(buffer, child, key, chars)) {
                b = child;
                found = true;
                break;
            }
            if (child.length == 0) {
                break;
            }
            at += align4(child.length);
        }
        if (!found) {
            return false;
        }
        from = to;
    }
    offset = b.value_at;
    length = b.value_length;
    return true;
}

VersionTexts version_texts(const unsigned char* buffer, std::size_t size, const VersionLookup& lookup) {
    static const char16_t* const kNames[kVersionTextCount] = {u"FileVersion",     u"ProductVersion", u"FileDescription",
                                                              u"ProductName",     u"CompanyName",    u"InternalName",
                                                              u"OriginalFilename"};
    std::vector<VersionTranslation> listed;
    std::int64_t at = 0;
    std::uint32_t len = 0;
    if (lookup(u"\\VarFileInfo\\Translation", at, len)) {
        const std::size_t pairs = items_within(at, len / 4, 4, size);
        for (std::size_t i = 0; i < pairs && i < kMaxVersionTranslations; ++i) {
            const unsigned char* p = buffer + at + i * 4;
            listed.push_back({u16_at(p), u16_at(p + 2)});
        }
    }
    std::vector<std::u16string> tables;
    for (const VersionTranslation& t : version_lookup_order(listed)) {
        tables.push_back(version_table_name(t));
    }
    VersionTexts out;
    // Field by field, the first table that holds a non-empty text wins: a resource may leave a
    // field empty in its main table and fill it in another.
    for (std::size_t i = 0; i < kVersionTextCount; ++i) {
        for (const std::u16string& table : tables) {
            std::u16string key = u"\\StringFileInfo\\" + table + u"\\" + kNames[i];
            if (!lookup(key, at, len) || len == 0) {
                continue;
            }
            const std::size_t chars = items_within(at, len, 2, size);
            std::u16string value;
            for (std::size_t n = 0; n < chars; ++n) {
                const char16_t c = u16_at(buffer + at + n * 2);
                if (c == 0) {
                    break;
                }
                value.push_back(c);
            }
            if (!value.empty()) {
                out[i] = value;
                break;
            }
        }
    }
    return out;
}

namespace {

// The resource directory's bytes as read from the file, from its start at file offset `at`.
struct DirectoryRead {
    std::uint32_t at = 0;
    std::vector<unsigned char> bytes;
    std::size_t have = 0;

    // Copies `n` bytes from file offset `offset` when this read holds them all.
    bool copy(std::uint32_t offset, std::size_t n, unsigned char* to) const {
        if (offset < at || offset - at > have || n > have - (offset - at)) {
            return false;
        }
        std::memcpy(to, bytes.data() + (offset - at), n);
        return true;
    }
};

// Reads the directory, and more of it while the walk asks for more; need_more never comes back.
VersionRead read_resource_directory(const ReadAt& read, std::uint32_t language, DirectoryRead& dir,
                                    ResourceData& data, std::vector<ResourceData>& languages) {
    // The directory lies at the start of the resource data; most of the time the version block
    // is within the first read too.
    dir.bytes.assign(kFirstResourceBytes, 0);
    dir.have = read(dir.at, dir.bytes.size(), dir.bytes.data());
    for (;;) {
        std::size_t need = 0;
        const VersionRead r = find_version_resource(dir.bytes.data(), dir.have, data, need, language, &languages);
        if (r != VersionRead::need_more) {
            return r;
        }
        if (need <= dir.have || dir.have < dir.bytes.size() || need > kMaxResourceDirectoryBytes) {
            return VersionRead::malformed;  // the file ends first, or the walk does not converge
        }
        dir.bytes.assign(need < 2 * dir.have ? 2 * dir.have : need, 0);
        dir.have = read(dir.at, dir.bytes.size(), dir.bytes.data());
    }
}

// Each language's data lies wholly inside one section's raw data, as a linker writes it;
// anything else is no resource of this image, whichever reader was to read it.
bool languages_within_sections(const ImageLayout& layout, const std::vector<ResourceData>& languages) {
    for (const ResourceData& d : languages) {
        std::uint32_t ignored = 0;
        if (d.size != 0 && !rva_to_file_offset(layout, d.rva, d.size, ignored)) {
            return false;
        }
    }
    return true;
}

// The version block's own length, its first two bytes; from the directory's read when it holds them.
VersionRead read_root_length(const ReadAt& read, const ImageLayout& layout, const DirectoryRead& dir,
                             const ResourceData& data, std::uint16_t& length) {
    std::uint32_t blob_at = 0;
    if (data.size < 2 || !rva_to_file_offset(layout, data.rva, 2, blob_at)) {
        return VersionRead::malformed;
    }
    unsigned char length_bytes[2] = {0, 0};
    if (!dir.copy(blob_at, 2, length_bytes) && read(blob_at, 2, length_bytes) != 2) {
        return VersionRead::malformed;
    }
    length = u16_at(length_bytes);
    return VersionRead::found;
}

// The block's first `vb.copied` bytes into a buffer of `vb.bytes`, as the system copies them.
VersionRead copy_version_block(const ReadAt& read, const ImageLayout& layout, const DirectoryRead& dir,
                               const ResourceData& data, const VersionBuffer& vb, std::vector<unsigned char>& buffer) {
    std::uint32_t blob_at = 0;
    if (!rva_to_file_offset(layout, data.rva, static_cast<std::uint32_t>(vb.copied), blob_at)) {
        return VersionRead::malformed;
    }
    buffer.assign(vb.bytes, 0);
    if (!dir.copy(blob_at, vb.copied, buffer.data()) && read(blob_at, vb.copied, buffer.data()) != vb.copied) {
        buffer.clear();
        return VersionRead::malformed;  // the file is shorter than its headers say
    }
    return VersionRead::found;
}

}  // namespace

VersionRead read_version_buffer(const ReadAt& read, std::vector<unsigned char>& buffer, std::uint32_t language) {
    buffer.clear();
    std::vector<unsigned char> head(kImageHeadBytes);
    const std::size_t head_bytes = read(0, head.size(), head.data());
    ImageLayout layout;
    VersionRead r = image_layout(head.data(), head_bytes, layout);
    if (r != VersionRead::found) {
        return r;
    }
    DirectoryRead dir;
    if (!rva_to_file_offset(layout, layout.resource_rva, kDirectoryBytes, dir.at)) {
        return VersionRead::malformed;
    }
    ResourceData data;
    std::vector<ResourceData> languages;
    r = read_resource_directory(read, language, dir, data, languages);
    if (!languages_within_sections(layout, languages)) {
        return VersionRead::malformed;
    }
    if (r != VersionRead::found) {
        return r;
    }
    if (data.size == 0) {
        return VersionRead::none;  // the system copies nothing, and an empty block is no resource
    }
    std::uint16_t root_length = 0;
    r = read_root_length(read, layout, dir, data, root_length);
    if (r != VersionRead::found) {
        return r;
    }
    const VersionBuffer vb =
        version_buffer_for(data.size, root_length, kFirstVersionBufferBytes, kMaxVersionBufferBytes);
    if (vb.bytes == 0) {
        return VersionRead::none;
    }
    r = copy_version_block(read, layout, dir, data, vb, buffer);
    if (r != VersionRead::found) {
        return r;
    }
    r = finish_version_buffer(buffer);
    if (r != VersionRead::found) {
        buffer.clear();
    }
    return r;
}

VersionTexts version_texts_of_buffer(const std::vector<unsigned char>& buffer) {
    return version_texts(buffer.data(), buffer.size(), [&](const std::u16string& key, std::int64_t& o, std::uint32_t& l) {
        std::size_t at = 0;
        if (!version_query(buffer.data(), buffer.size(), key, at, l)) {
            return false;
        }
        o = static_cast<std::int64_t>(at);
        return true;
    });
}

VersionRead version_texts_of_image(const unsigned char* file, std::size_t size, VersionTexts& out) {
    out = VersionTexts();
    std::vector<unsigned char> buffer;
    const VersionRead r = read_version_buffer(
        [&](std::uint32_t offset, std::size_t bytes, unsigned char* to) -> std::size_t {
            if (offset >= size) {
                return 0;
            }
            const std::size_t n = bytes < size - offset ? bytes : size - offset;
            std::memcpy(to, file + offset, n);
            return n;
        },
        buffer);
    if (r == VersionRead::found) {
        out = version_texts_of_buffer(buffer);
    }
    return r;
}

}  // namespace quenby
