// Buffer sizes and bounds of a version resource: the buffer its root block needs, and how many
// items of a length read from it lie inside the buffer. Portable (version_resource.cpp and
// version_file_win.cpp read the resource).
#pragma once

#include <cstddef>
#include <cstdint>

namespace quenby {

// The buffer that a version resource whose root block declares `root_length` bytes needs,
// as GetFileVersionInfoSizeW would size it: four times the block and 4 bytes (room for the
// converted copies of a 16-bit block; a 32-bit one needs twice the block and 4). At most `cap`;
// 0 when the length is 0 (no resource was copied).
std::size_t version_buffer_bytes(std::uint16_t root_length, std::size_t cap);

// How many of `count` items of `unit_bytes` each, starting `offset_bytes` into a buffer of
// `buffer_bytes`, lie inside the buffer. 0 when the start lies outside (negative or at the end).
std::size_t items_within(std::int64_t offset_bytes, std::size_t count, std::size_t unit_bytes, std::size_t buffer_bytes);

}  // namespace quenby
