#include "agent/quenby/public/loader_list.h"

#include <algorithm>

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

bool walk_loader_list32(const ReadProcess& read, std::uint32_t peb, const VisitEntry& visit, std::size_t max_entries) {
    unsigned char head[8];
    if (!plausible(peb) || !read(peb + kPebImageBase32, head, 8)) {
        return false;
    }
    const std::uint32_t image = u32_at(head);
    const std::uint32_t ldr = u32_at(head + 4);
    if (!plausible(ldr) || ldr > 0xFFFFFFFFu - kLdrLoadOrderHead32) {
        return false;  // not yet set up: a process that is only starting
    }
    const std::uint32_t list = ldr + kLdrLoadOrderHead32;
    if (!read(list, head, 8)) {
        return false;
    }
    // From the tail: each entry's Blink leads on, and its Flink must name the node we came from.
    std::uint32_t came_from = list;
    std::uint32_t at = u32_at(head + 4);
    bool image_seen = false;
    unsigned char bytes[kEntryBytes32];
    for (std::size_t walked = 0; walked <= max_entries; ++walked) {
        if (at == list) {
            // Back at the head: complete only if the list's first entry was the image itself.
            return image_seen && u32_at(head) == came_from;
        }
        if (!plausible(at) || !read(at, bytes, sizeof bytes)) {
            return false;
        }
        const LoaderEntry32 e = loader_entry32(bytes);
        if (e.next != came_from || !visit(e)) {
            return false;  // the list changed under us, or was never one
        }
        image_seen = e.previous == list && e.base == image;
        came_from = at;
        at = e.previous;
    }
    return false;  // a list longer than any process has: not one to trust
}

ModuleAnswer find_in_loader_list32(const ReadProcess& read, std::uint32_t peb, const std::vector<std::u16string>& wanted,
                                   const std::function<bool(const std::u16string&, const std::u16string&)>& equal,
                                   std::size_t max_entries) {
    // A matching name counts only once the walk is back at the head: an entry that is linked
    // one way only (into the Blink chain, say) is no module of the process.
    bool found = false;
    std::u16string name;
    const bool complete = walk_loader_list32(
        read, peb,
        [&](const LoaderEntry32& e) {
            if (found || !name_length_matches(e.name_bytes, wanted) || e.name == 0) {
                return true;
            }
            name.assign(e.name_bytes / 2, u'\0');
            if (!read(e.name, &name[0], e.name_bytes)) {
                return false;
            }
            for (const std::u16string& w : wanted) {
                found = found || (w.size() == name.size() && equal(name, w));
            }
            return true;
        },
        max_entries);
    if (!complete) {
        return ModuleAnswer::cannot_tell;
    }
    return found ? ModuleAnswer::loaded : ModuleAnswer::not_loaded;
}

bool loader_list_names32(const ReadProcess& read, std::uint32_t peb, std::vector<std::u16string>& names,
                         std::size_t max_entries) {
    names.clear();
    std::u16string name;
    const bool complete = walk_loader_list32(
        read, peb,
        [&](const LoaderEntry32& e) {
            if (e.name == 0 || e.name_bytes == 0 || e.name_bytes % 2 != 0) {
                return true;  // no name to read
            }
            name.assign(e.name_bytes / 2, u'\0');
            if (!read(e.name, &name[0], e.name_bytes)) {
                return false;
            }
            names.push_back(name);
            return true;
        },
        max_entries);
    if (!complete) {
        names.clear();
    }
    return complete;
}

const unsigned char* PagedRead::page(std::uint32_t base) {
    for (const Page& p : pages_) {
        if (p.base == base) {
            return p.bytes.data();
        }
    }
    if (std::find(unreadable_.begin(), unreadable_.end(), base) != unreadable_.end() ||
        pages_.size() >= kPagedReadPages) {
        return nullptr;  // read as asked: the page does not read whole, or one walk keeps no more
    }
    std::vector<unsigned char> bytes(kPageBytes);
    if (!read_(base, bytes.data(), bytes.size())) {
        unreadable_.push_back(base);
        return nullptr;
    }
    // The bytes' storage stays where it is when pages_ grows: a page handed out stays valid.
    pages_.push_back(Page{base, std::move(bytes)});
    return pages_.back().bytes.data();
}

bool PagedRead::operator()(std::uint32_t address, void* to, std::size_t bytes) {
    if (bytes == 0 || bytes > kPageBytes || address > 0xFFFFFFFFu - (bytes - 1)) {
        return read_(address, to, bytes);  // nothing to page, or more than two pages, or past the end
    }
    const std::uint32_t first = address & ~(kPageBytes - 1);
    const std::uint32_t last = (address + static_cast<std::uint32_t>(bytes - 1)) & ~(kPageBytes - 1);
    const unsigned char* const a = page(first);
    const unsigned char* const b = last == first ? a : (a != nullptr ? page(last) : nullptr);
    if (a == nullptr || b == nullptr) {
        return read_(address, to, bytes);
    }
    auto* out = static_cast<unsigned char*>(to);
    const std::size_t in_first = std::min<std::size_t>(bytes, kPageBytes - (address - first));
    std::copy(a + (address - first), a + (address - first) + in_first, out);
    std::copy(b, b + (bytes - in_first), out + in_first);
    return true;
}

}  // namespace quenby
