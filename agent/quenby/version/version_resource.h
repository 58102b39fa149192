// The version resource of an image file, read from the file's bytes: where the resources lie
// (PE headers and section table), the RT_VERSION entry (resource directory walk), and the texts
// of the VS_VERSIONINFO block (a path lookup as VerQueryValueW makes it). Every offset and length
// comes from an arbitrary file and is checked against the bytes at hand before it is used.
//
// The reader answers what it can answer exactly as GetFileVersionInfoW would. What it cannot by
// design (16-bit images, a localised MUI image, a choice between several languages that the
// user's settings make) is `undecided`, and the caller asks the system. A file that is no
// well-formed image, or whose version data lies outside it, is `malformed`: the caller takes it
// for an image without a version resource and hands it to no other reader.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "quenby/api.h"

namespace quenby {

enum class VersionRead {
    found,      // the step found what it looked for
    none,       // the image certainly has no version resource
    undecided,  // only the system's own reader can tell
    need_more,   // the resource directory reaches past the bytes given: read `need` bytes
    malformed,  // no well-formed image, or its version data lies outside it: no version resource
};

struct ImageSection {
    std::uint32_t rva = 0;
    std::uint32_t raw_bytes = 0;
    std::uint32_t file_offset = 0;
};

struct ImageLayout {
    std::uint32_t resource_rva = 0;
    std::vector<ImageSection> sections;
};

// Bytes of the file's start that hold the headers and section table of any ordinary image.
constexpr std::size_t kImageHeadBytes = 4096;
// The most of a resource directory that is read; a real one is a few KiB.
constexpr std::size_t kMaxResourceDirectoryBytes = 1024 * 1024;

// The layout from the file's first bytes. found with the resource directory's RVA; none when
// the image has no resource directory; undecided for a 16-bit image; malformed for anything
// else but a well-formed PE image.
QUENBY_API VersionRead image_layout(const unsigned char* head, std::size_t size, ImageLayout& out);

// The file offset of `bytes` bytes at `rva`, as the loader maps a data file: inside one section's
// raw data. False when they are not all there.
QUENBY_API bool rva_to_file_offset(const ImageLayout& layout, std::uint32_t rva, std::uint32_t bytes, std::uint32_t& offset);

struct ResourceData {
    std::uint32_t rva = 0;
    std::uint32_t size = 0;
};

// No language that every language setting of this user and thread agrees on.
constexpr std::uint32_t kNoSingleLanguage = 0x10000;

// The RT_VERSION resource with id 1 in the resource directory whose first `size` bytes are `dir`.
// need_more sets `need` to the byte count the walk must have. Of several languages the loader
// picks by the user's and the thread's settings; the one choice made here is the language that
// all of those settings name (`language`, when the resource has it and no neutral one).
// `languages` (when given) receives every language's data entry once the walk reached them, also
// when the answer is undecided: the caller checks them against the image before anyone reads them.
QUENBY_API VersionRead find_version_resource(const unsigned char* dir, std::size_t size, ResourceData& out, std::size_t& need,
                                  std::uint32_t language = kNoSingleLanguage,
                                  std::vector<ResourceData>* languages = nullptr);

// The buffer GetFileVersionInfoW would fill from a resource of `resource_size` bytes whose first
// bytes are `first` (at least 2 of them, or all there are): its size, and the number of resource
// bytes copied into it. The first try has room for `first_bytes`; the root block's length decides
// whether a larger one is needed (version_buffer_bytes, capped at `cap`). 0 when the block is empty.
struct VersionBuffer {
    std::size_t bytes = 0;
    std::size_t copied = 0;
};
QUENBY_API VersionBuffer version_buffer_for(std::uint32_t resource_size, std::uint16_t root_length, std::size_t first_bytes,
                                 std::size_t cap);

// Completes a buffer that holds the copied resource bytes and zeros: the marker GetFileVersionInfoW
// writes after the block. undecided for a 16-bit block (an ANSI layout the system converts).
QUENBY_API VersionRead finish_version_buffer(std::vector<unsigned char>& buffer);

// The value of `sub_block` ("\\VarFileInfo\\Translation", "\\StringFileInfo\\040904B0\\FileVersion")
// in a 32-bit version block, found as VerQueryValueW finds it: component by component, the first
// child whose key matches in any case. `offset` is the value's start in the buffer, `length` the
// block's value length (characters for a text, bytes otherwise). Nothing outside the buffer is read.
QUENBY_API bool version_query(const unsigned char* buffer, std::size_t size, const std::u16string& sub_block, std::size_t& offset,
                   std::uint32_t& length);

// The seven texts that the version reader reports, in its order: file version, product version,
// file description, product name, company name, internal name, original file name.
constexpr std::size_t kVersionTextCount = 7;
using VersionTexts = std::array<std::u16string, kVersionTextCount>;

// A lookup of a value in a version buffer: its offset in the buffer and its length as above.
using VersionLookup = std::function<bool(const std::u16string& sub_block, std::int64_t& offset, std::uint32_t& length)>;

// The texts of a version buffer of `size` bytes: the translation table, then field by field the
// first string table in the lookup order that holds a non-empty text; each cut at its NUL and at
// the buffer's end.
QUENBY_API VersionTexts version_texts(const unsigned char* buffer, std::size_t size, const VersionLookup& lookup);

// Reads up to `bytes` bytes at `offset` of the file into `to`; returns how many it read (fewer
// at the file's end, 0 on failure).
using ReadAt = std::function<std::size_t(std::uint32_t offset, std::size_t bytes, unsigned char* to)>;

// The first buffer GetFileVersionInfoW is given by our reader, and the most any block needs.
constexpr std::size_t kFirstVersionBufferBytes = 16 * 1024 + 4;
constexpr std::size_t kMaxVersionBufferBytes = 256 * 1024;
// The first read of the resource data: the directory and, in an ordinary image, the block.
constexpr std::size_t kFirstResourceBytes = 32 * 1024;

// The buffer GetFileVersionInfoW would fill for the image that `read` reads, by a few plain reads:
// headers, the resource directory, the block (often within the directory's read). found with
// the buffer; none when the image has no version resource; undecided when only the system can
// tell; malformed when the image or its version data is not well-formed.
QUENBY_API VersionRead read_version_buffer(const ReadAt& read, std::vector<unsigned char>& buffer,
                                std::uint32_t language = kNoSingleLanguage);

// The texts of a buffer that read_version_buffer filled.
QUENBY_API VersionTexts version_texts_of_buffer(const std::vector<unsigned char>& buffer);

// All of the above over a whole file in memory, as the fuzz target and the tests use it.
QUENBY_API VersionRead version_texts_of_image(const unsigned char* file, std::size_t size, VersionTexts& out);

}  // namespace quenby
