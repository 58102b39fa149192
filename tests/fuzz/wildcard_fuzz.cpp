// The wildcard matcher with hostile patterns: the first byte splits the input into pattern and
// text. It must answer in bounded time and never read outside either string.
#include <cstddef>
#include <cstdint>
#include <string>

#include "quenby/hstring.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::size_t cut = data[0] % size;
    const std::string in(reinterpret_cast<const char*>(data) + 1, size - 1);
    const HString pattern = HString::from_utf8(in.substr(0, cut));
    const HString text = HString::from_utf8(in.substr(cut));
    const bool loose = pattern.is_match_me(text, false);
    const bool strict = pattern.is_match_me(text, true);
    if (strict && !loose) __builtin_trap();                         // a case-sensitive match is also a case-insensitive one
    if (!text.is_match_me(text, true)) __builtin_trap();            // any text, read as a pattern, matches itself
    if (!HString(L"*").is_match_me(text, false)) __builtin_trap();  // a lone star matches everything
    pattern.get_short_name();
    return 0;
}
