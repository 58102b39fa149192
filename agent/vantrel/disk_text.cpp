/*
 * Recognises the two accepted spellings of a disk name and words the status line for a disk.
 * parse_disk_name comes first and yields a root that ends in a backslash and a device path that
 * does not; the caller queries the system with them and collects the answers in a DiskFacts, which
 * describe_disk turns into text. A name that does not parse goes to describe_refused, a disk that
 * is not there to describe_missing. Nothing here calls the system or keeps state.
 */
#include "agent/vantrel/disk_text.h"

#include "agent/text/ascii_case.h"
#include "agent/text/decimal.h"

namespace vantrel {

namespace {

using agent_text::decimal;

using View = std::u16string_view;

// Long enough for any accepted name (a volume GUID path is 49 characters).
constexpr std::size_t kQuoteChars = 64;

bool is_hex(char16_t c) { return (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F'); }

bool is_letter(char16_t c) { return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z'); }

char16_t upper(char16_t c) { return (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - u'a' + u'A') : c; }

// 8-4-4-4-12 hex digits.
bool is_guid(View g) {
    if (g.size() != 36) return false;
    for (std::size_t i = 0; i < g.size(); ++i) {
        const bool dash_here = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash_here ? g[i] != u'-' : !is_hex(g[i])) return false;
    }
    return true;
}

// Units below 0x20 become '?', so a CR or LF in a name or label cannot split the message. Text
// over 64 units is cut and gets "..." before the closing quote.
std::u16string quoted(View v) {
    std::u16string out = u"\"";
    for (std::size_t i = 0; i < v.size() && i < kQuoteChars; ++i) out += v[i] < 0x20 ? u'?' : v[i];
    if (v.size() > kQuoteChars) out += u"...";
    return out + u"\"";
}

}  // namespace

bool parse_disk_name(std::u16string_view text, DiskName& out) {
    // The size is tested before any character is read. "c:" and "c:\" both give the root "C:\" and
    // the device "\\.\C:".
    if ((text.size() == 2 || text.size() == 3) && is_letter(text[0]) && text[1] == u':' &&
        (text.size() == 2 || text[2] == u'\\')) {
        const char16_t letter = upper(text[0]);
        out.root = std::u16string{letter, u':', u'\\'};
        out.device = std::u16string(u"\\\\.\\") + letter + u":";
        return true;
    }
    const View prefix = u"\\\\?\\Volume{";
    if (agent_text::starts_with_ascii_ci(text, prefix)) {
        View rest = text.substr(prefix.size());
        if (!rest.empty() && rest.back() == u'\\') rest.remove_suffix(1);
        // 37 is the 36 characters of the GUID plus the closing brace; an optional final backslash
        // is already gone.
        if (rest.size() == 37 && rest.back() == u'}' && is_guid(rest.substr(0, 36))) {
            // The prefix is written out anew, so its letter case is the same however it was typed,
            // while the GUID digits keep theirs.
            out.device = std::u16string(u"\\\\?\\Volume{") + std::u16string(rest);
            out.root = out.device + u"\\";
            return true;
        }
    }
    // out has not been written to when parsing fails.
    return false;
}

// The cases are the values of GetDriveTypeW. Its 0 and 1 would land in the default, but
// ts_disk_status returns before describing those.
const char16_t* drive_type_name(unsigned drive_type) {
    switch (drive_type) {
        case 2: return u"removable disk";
        case 3: return u"fixed disk";
        case 4: return u"network drive";
        case 5: return u"optical drive";
        case 6: return u"RAM disk";
        default: return u"disk of unknown type";
    }
}

// Units step by 1024 and the tenth is cut, not rounded: 1536 has whole 1 and rest 512, and 5120 >>
// 10 is 5, so "1.5 KiB"; 2047 gives "1.9 KiB".
std::u16string human_size(std::uint64_t bytes) {
    static const char16_t* const units[] = {u"bytes", u"KiB", u"MiB", u"GiB", u"TiB", u"PiB", u"EiB"};
    // Stopping at 6 keeps the index inside units and the shift at 60 or less; a shift by 70 would
    // be undefined for a 64-bit value.
    int unit = 0;
    while (unit < 6 && (bytes >> (10 * (unit + 1))) != 0) ++unit;
    if (unit == 0) return decimal(bytes) + u" bytes";
    const int shift = 10 * unit;
    const std::uint64_t whole = bytes >> shift;
    const std::uint64_t rest = bytes & ((std::uint64_t{1} << shift) - 1);
    // rest < 2^60, so rest * 10 cannot overflow.
    const std::uint64_t tenth = (rest * 10) >> shift;
    return decimal(whole) + u"." + decimal(tenth) + u" " + units[unit];
}

HString describe_disk(const DiskFacts& f) {
    std::u16string t = f.root + u" " + drive_type_name(f.drive_type);
    // Each group of facts has its own flag, so a query that failed costs only its own part of the
    // line.
    if (f.have_space) {
        t += u", size " + decimal(f.total_bytes) + u" bytes (" + human_size(f.total_bytes) + u"), free " +
             decimal(f.free_bytes) + u" bytes (" + human_size(f.free_bytes) + u")";
    } else {
        t += u", no medium or size unavailable";
    }
    if (f.have_volume_info) {
        t += u", label " + quoted(f.label) + u", file system " + (f.file_system.empty() ? u"unknown" : f.file_system);
    }
    if (f.have_device_number) {
        t += u", physical disk " + decimal(f.disk_number);
        if (f.partition_number != 0xFFFFFFFFu) t += u", partition " + decimal(f.partition_number);
    } else {
        t += u", physical disk unknown";
    }
    return HString::from_u16(t);
}

HString describe_missing(std::u16string_view name) {
    return HString::from_u16(u"disk " + quoted(name) + u" does not exist");
}

HString describe_refused(std::u16string_view name) {
    return HString::from_u16(u"disk name " + quoted(name) +
                             u" refused: give a drive letter (C:) or a volume path (\\\\?\\Volume{GUID}\\)");
}

}  // namespace vantrel
