#include "agent/quenby/version/version_buffer.h"

namespace quenby {

std::size_t version_buffer_bytes(std::uint16_t root_length, std::size_t cap) {
    if (root_length == 0) {
        return 0;
    }
    const std::size_t want = static_cast<std::size_t>(root_length) * 4 + 4;
    return want < cap ? want : cap;
}

std::size_t items_within(std::int64_t offset_bytes, std::size_t count, std::size_t unit_bytes, std::size_t buffer_bytes) {
    if (offset_bytes < 0 || unit_bytes == 0 || static_cast<std::uint64_t>(offset_bytes) >= buffer_bytes) {
        return 0;
    }
    const std::size_t room = (buffer_bytes - static_cast<std::size_t>(offset_bytes)) / unit_bytes;
    return count < room ? count : room;
}

}  // namespace quenby
