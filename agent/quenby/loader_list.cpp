#include "loader_list.h"

namespace quenby {

namespace {

std::uint32_t u32_at(const unsigned char* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

bool plausible(std::uint32_t address) { return address != 0 && address % 4 == 0; }

}  // namespace

LoaderEntry32 loader_entry32(const unsigned char* bytes) {
    LoaderEntry32 e;
    e.next = u32_at(bytes);
    e.previous = u32_at(bytes + 4);
    e.base = u32_at(bytes + kEntryDllBase32);
    e.name_bytes = static_cast<std::uint16_t>(bytes[kEntryFullName32] | bytes[kEntryFullName32 + 1] << 8);
    e.name = u32_at(bytes + kEntryFullName32 + 4);
    return e;
}

bool name_length_matches(std::uint16_t name_bytes, const std::vector<std::u16string>& wanted) {
    if (name_bytes % 2 != 0) {
        return false;
    }
    for (const std::u16string& w : wanted) {
        if (!w.empty() && w.size() == name_bytes / 2u) {
            return true;
        }
    }
    return false;
}

LoaderAnswer find_in_loader_list32(const ReadProcess& read, std::uint32_t peb, const std::vector<std::u16string>& wanted,
                                   const std::function<bool(const std::u16string&, const std::u16string&)>& equal) {
    unsigned char head[8];
    if (!plausible(peb) || !read(peb + kPebImageBase32, head, 8)) {
        return LoaderAnswer::kUndecided;
    }
    const std::uint32_t image = u32_at(head);
    const std::uint32_t ldr = u32_at(head + 4);
    if (!plausible(ldr) || ldr > 0xFFFFFFFFu - kLdrLoadOrderHead32) {
        return LoaderAnswer::kUndecided;  // not yet set up: a process that is only starting
    }
    const std::uint32_t list = ldr + kLdrLoadOrderHead32;
    if (!read(list, head, 8)) {
        return LoaderAnswer::kUndecided;
    }
    // From the tail: each entry's Blink leads on, and its Flink must name the node we came from.
    // A matching name counts only once the walk is back at the head: an entry that is linked
    // one way only (into the Blink chain, say) is no module of the process.
    std::uint32_t came_from = list;
    std::uint32_t at = u32_at(head + 4);
    bool image_seen = false;
    bool found = false;
    unsigned char bytes[kEntryBytes32];
    std::u16string name;
    for (std::size_t walked = 0; walked <= kMaxLoaderEntries; ++walked) {
        if (at == list) {
            // Back at the head: complete only if the list's first entry was the image itself.
            if (!image_seen || u32_at(head) != came_from) {
                return LoaderAnswer::kUndecided;
            }
            return found ? LoaderAnswer::kLoaded : LoaderAnswer::kNotLoaded;
        }
        if (!plausible(at) || !read(at, bytes, sizeof bytes)) {
            return LoaderAnswer::kUndecided;
        }
        const LoaderEntry32 e = loader_entry32(bytes);
        if (e.next != came_from) {
            return LoaderAnswer::kUndecided;  // the list changed under us, or was never one
        }
        if (!found && name_length_matches(e.name_bytes, wanted) && e.name != 0) {
            name.assign(e.name_bytes / 2, u'\0');
            if (!read(e.name, &name[0], e.name_bytes)) {
                return LoaderAnswer::kUndecided;
            }
            for (const std::u16string& w : wanted) {
                found = found || (w.size() == name.size() && equal(name, w));
            }
        }
        image_seen = e.previous == list && e.base == image;
        came_from = at;
        at = e.previous;
    }
    return LoaderAnswer::kUndecided;  // a list longer than any process has: not one to trust
}

}  // namespace quenby
