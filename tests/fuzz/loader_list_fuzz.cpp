// The loader-list walk over arbitrary memory of another process: the input's first byte sets the
// entry cap (so that small inputs reach it), the rest is that process's memory from kBase on,
// the PEB at its start. Whatever the links say, the walk reads each entry at most once and a
// name at most once per entry: it ends, and within the bound; read a page at a time, it answers
// the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "agent/quenby/public/loader_list.h"

namespace {
constexpr std::uint32_t kBase = 0x10000;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) {
        return 0;
    }
    const std::size_t cap = static_cast<std::size_t>(data[0]) + 1;
    const std::uint8_t* memory = data + 1;
    const std::size_t bytes = size - 1;
    std::size_t reads = 0;
    const quenby::ReadProcess read = [&](std::uint32_t at, void* to, std::size_t n) {
        ++reads;
        if (at < kBase || at - kBase > bytes || n > bytes - (at - kBase)) {
            return false;
        }
        std::memcpy(to, memory + (at - kBase), n);
        return true;
    };
    const std::vector<std::u16string> wanted{u"C:\\windows\\system32\\MorvinCore.dll", u"C:\\a.dll"};
    const auto equal = [](const std::u16string& a, const std::u16string& b) { return a == b; };
    const quenby::ModuleAnswer direct = quenby::find_in_loader_list32(read, kBase, wanted, equal, cap);
    // The PEB, the list head, and per entry walked its bytes and perhaps its name.
    const std::size_t logical = reads;
    if (logical > 2 + 2 * (cap + 1)) {
        std::abort();
    }
    // Read a page at a time, the same memory gives the same answer, each read costing at most
    // its two pages (each tried once) and the read as asked.
    reads = 0;
    quenby::PagedRead paged(read);
    const quenby::ModuleAnswer by_pages = quenby::find_in_loader_list32(
        [&](std::uint32_t at, void* to, std::size_t n) { return paged(at, to, n); }, kBase, wanted, equal, cap);
    if (by_pages != direct || reads > 3 * logical) {
        std::abort();
    }
    return 0;
}
