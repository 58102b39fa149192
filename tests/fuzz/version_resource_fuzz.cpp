// The plain version reader over arbitrary file content: PE headers, the resource directory walk,
// the version block's lookups; and the same bytes taken as a version block on their own.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "agent/quenby/version/version_resource.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    quenby::VersionTexts texts;
    quenby::version_texts_of_image(data, size, texts);
    std::vector<unsigned char> block(data, data + size);
    if (quenby::finish_version_buffer(block) == quenby::VersionRead::found) {
        quenby::version_texts_of_buffer(block);
    }
    return 0;
}
