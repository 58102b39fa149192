/*
 * Walks a chain of variable-sized process entries to collect their ids, and sizes the buffer for
 * the next such list. The walk trusts no offset until it is checked against the bytes left.
 */
#include "agent/quenby/process_list.h"

#include <algorithm>
#include <cstring>

namespace quenby {

void process_ids_in(const unsigned char* data, std::size_t bytes, std::size_t id_offset, std::size_t id_bytes,
                    std::vector<std::uint32_t>& out) {
    if (data == nullptr || (id_bytes != 4 && id_bytes != 8) || id_offset > bytes) {
        return;
    }
    const std::size_t entry = std::max(sizeof(std::uint32_t), id_offset + id_bytes);  // what one entry must hold
    std::size_t at = 0;
    // at never passes bytes, since next is checked before it is added, so the subtraction cannot
    // wrap.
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
    // Returning early also keeps the sum below from overflowing.
    if (last_bytes >= kMaxProcessListBytes) {
        return kMaxProcessListBytes;
    }
    // After a list of 1,048,576 bytes this asks for 1,327,104.
    const std::size_t want = last_bytes + last_bytes / 4 + 16 * 1024;
    return want < kMaxProcessListBytes ? want : kMaxProcessListBytes;
}

}  // namespace quenby
