// The pure rules behind the foundation library's environment, process and version-resource
// calls on Win32, by table.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "agent/quenby/sysinfo_rules.h"
#include "agent/win/grow_buffer.h"
#include "quenby/hstring.h"

namespace {

std::string u8(const std::u16string& s) { return HString::from_u16(s).to_utf8(); }
std::u16string u16(const char* s) { return HString::from_utf8(s).to_u16(); }

TEST(SysinfoRules, ClosingSeparator) {
    struct Case {
        const char* dir;
        bool with;
        const char* want;
    };
    const Case cases[] = {
        {"C:\\windows", false, "C:\\windows"},
        {"C:\\windows", true, "C:\\windows\\"},
        {"C:\\windows\\", false, "C:\\windows"},
        {"C:\\windows\\", true, "C:\\windows\\"},
        {"C:\\windows\\\\", true, "C:\\windows\\"},
        {"C:\\windows/", false, "C:\\windows"},
        {"C:\\", false, "C:\\"},  // a drive root keeps its separator
        {"C:\\", true, "C:\\"},
        {"", true, ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(u8(quenby::set_closing_separator(u16(c.dir), c.with)), c.want) << c.dir << " " << c.with;
    }
}

TEST(SysinfoRules, FolderOf) {
    struct Case {
        const char* path;
        const char* want;
    };
    const Case cases[] = {
        {"C:\\a\\b.exe", "C:\\a\\"}, {"C:/a/b.exe", "C:/a/"}, {"C:\\b.exe", "C:\\"}, {"b.exe", ""}, {"", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(u8(quenby::folder_of(u16(c.path))), c.want) << c.path;
    }
}

TEST(SysinfoRules, BufferGrowthIsBoundedAndAlwaysProgresses) {
    struct Case {
        std::size_t current, needed, cap, want;
    };
    const Case cases[] = {
        {260, 0, 32768, 520},       {260, 1000, 32768, 1000},  // the size the call asked for, when larger
        {20000, 0, 32768, 32768},                              // doubling capped
        {260, 40000, 32768, 32768},                            // a request beyond the cap gets the cap, not more
        {32768, 0, 32768, 0},                                  // at the cap: give up
        {40000, 0, 32768, 0},       {0, 0, 32768, 1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(agent_win::grow_buffer(c.current, c.needed, c.cap), c.want) << c.current << "/" << c.needed;
    }
    // A loop that keeps growing ends within a few steps.
    std::size_t n = 1, steps = 0;
    while ((n = agent_win::grow_buffer(n, 0, 32768)) != 0 && steps < 100) {
        ++steps;
        if (n == 32768) break;
    }
    EXPECT_LT(steps, 20u);
}

TEST(SysinfoRules, SystemImageRule) {
    const std::u16string win = u"C:\\Windows";
    struct Case {
        const char* path;
        bool want;
    };
    const Case cases[] = {
        {"", true},  // no image file
        {"C:\\Windows\\System32\\svchost.exe", true},
        {"c:\\windows\\system32\\wbem\\wmiprvse.exe", true},  // deeper, other case
        {"C:\\Windows\\SysWOW64\\cmd.exe", true},
        {"C:\\Windows\\explorer.exe", true},  // directly in the Windows folder
        {"\\\\?\\C:\\Windows\\System32\\lsass.exe", true},
        {"C:/Windows/System32/svchost.exe", true},
        {"C:\\Windows\\Temp\\dropper.exe", false},  // other Windows subfolders are not
        {"C:\\Windows", false},
        {"C:\\Windows\\", false},
        {"C:\\WindowsApps\\x.exe", false},  // a look-alike prefix
        {"C:\\Windows\\System32x\\x.exe", false},
        {"D:\\Windows\\System32\\x.exe", false},
        {"C:\\Program Files\\App\\app.exe", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(quenby::is_system_image_path(u16(c.path), win), c.want) << c.path;
    }
    EXPECT_TRUE(quenby::is_system_image_path(u16("C:\\Windows\\System32\\x.exe"), u"C:\\Windows\\"));
    EXPECT_FALSE(quenby::is_system_image_path(u16("C:\\x.exe"), u""));
}

TEST(SysinfoRules, VersionLookupOrder) {
    using T = quenby::VersionTranslation;
    auto names = [](const std::vector<T>& listed) {
        std::vector<std::string> out;
        for (const T& t : quenby::version_lookup_order(listed)) {
            out.push_back(u8(quenby::version_table_name(t)));
        }
        return out;
    };
    EXPECT_EQ(names({}), (std::vector<std::string>{"040904B0", "040904E4", "04090000"}));
    EXPECT_EQ(names({{0x0409, 0x04B0}}), (std::vector<std::string>{"040904B0", "040904E4", "04090000"}));
    EXPECT_EQ(names({{0x0407, 0x04E4}, {0x040C, 0x04B0}}),
              (std::vector<std::string>{"040704E4", "040C04B0", "040704B0", "04070000", "040C04E4", "040C0000", "040904B0",
                                        "040904E4", "04090000"}));
    EXPECT_EQ(u8(quenby::version_table_name({0xABCD, 0x00EF})), "ABCD00EF");

    std::vector<T> flood(1000, T{0x0409, 0x04B0});
    for (std::size_t i = 0; i < flood.size(); ++i) {
        flood[i].code_page = static_cast<std::uint16_t>(i);
    }
    // A resource that lists a thousand pairs costs at most the cap's worth of lookups.
    EXPECT_LE(quenby::version_lookup_order(flood).size(), quenby::kMaxVersionTranslations * 4 + 3);
}

TEST(SysinfoRules, ItemsWithinBuffer) {
    struct Case {
        std::int64_t offset;
        std::size_t count, unit, buffer, want;
    };
    const Case cases[] = {
        {0, 4, 2, 100, 4},   {92, 4, 2, 100, 4},  // ends exactly at the end
        {94, 4, 2, 100, 3},                       // runs past the end: cut
        {99, 1, 2, 100, 0},                       // half a unit left
        {100, 1, 2, 100, 0},                      // starts at the end
        {200, 1, 2, 100, 0}, {-2, 1, 2, 100, 0},  // before the buffer
        {0, 0, 2, 100, 0},   {0, 1, 0, 100, 0},  {0, static_cast<std::size_t>(-1), 4, 100, 25},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(quenby::items_within(c.offset, c.count, c.unit, c.buffer), c.want) << c.offset << "+" << c.count;
    }
}

// A system process list as the system lays it out: entries chained by their first 32 bits, the
// id at `id_offset`; `gaps` are the bytes each entry takes (threads and names follow its fixed part).
std::vector<unsigned char> process_list(const std::vector<std::uint32_t>& ids, const std::vector<std::uint32_t>& gaps,
                                        std::size_t id_offset, std::size_t id_bytes) {
    std::vector<unsigned char> out;
    for (std::size_t i = 0; i < ids.size(); ++i) {
        const std::size_t at = out.size();
        out.resize(at + gaps[i], 0xCC);
        const std::uint32_t next = i + 1 < ids.size() ? gaps[i] : 0;
        std::memcpy(&out[at], &next, 4);
        const std::uint64_t id = ids[i];
        std::memcpy(&out[at + id_offset], &id, id_bytes);
    }
    return out;
}

TEST(SysinfoRules, ProcessIdsFromTheSystemList) {
    struct Case {
        const char* what;
        std::vector<std::uint32_t> ids, gaps;
        std::size_t id_offset, id_bytes;
        std::ptrdiff_t cut;  // bytes taken off the end of the buffer
        std::vector<std::uint32_t> want;
    };
    const Case cases[] = {
        {"32-bit layout", {0, 4, 1200}, {184, 312, 248}, 68, 4, 0, {0, 4, 1200}},
        {"64-bit layout", {0, 4, 70000}, {256, 400, 256}, 80, 8, 0, {0, 4, 70000}},
        {"one entry", {42}, {184}, 68, 4, 0, {42}},
        {"last entry cut inside its id", {1, 2, 3}, {184, 184, 184}, 68, 4, 184 - 70, {1, 2}},
        {"last entry ends just after its id", {1, 2, 3}, {184, 184, 184}, 68, 4, 184 - 72, {1, 2, 3}},
        {"id field wider than the rest", {5}, {8}, 4, 4, 0, {5}},
        {"empty buffer", {}, {}, 68, 4, 0, {}},
    };
    for (const Case& c : cases) {
        std::vector<unsigned char> buf = process_list(c.ids, c.gaps, c.id_offset, c.id_bytes);
        std::vector<std::uint32_t> got;
        quenby::process_ids_in(buf.data(), buf.size() - static_cast<std::size_t>(c.cut), c.id_offset, c.id_bytes, got);
        EXPECT_EQ(got, c.want) << c.what;
    }

    // Offsets that point past the end, or wrap, end the walk after the entry that holds them.
    std::vector<unsigned char> buf = process_list({7, 8}, {184, 184}, 68, 4);
    for (std::uint32_t bad : {0xFFFFFFFFu, 369u, 1000u}) {
        std::memcpy(&buf[0], &bad, 4);
        std::vector<std::uint32_t> got;
        quenby::process_ids_in(buf.data(), buf.size(), 68, 4, got);
        EXPECT_EQ(got, std::vector<std::uint32_t>{7}) << bad;
    }
    // An id field that cannot lie inside the buffer, and widths other than a pointer's, read nothing.
    std::vector<std::uint32_t> got;
    quenby::process_ids_in(buf.data(), buf.size(), buf.size(), 4, got);
    quenby::process_ids_in(buf.data(), buf.size(), 68, 2, got);
    quenby::process_ids_in(nullptr, 100, 68, 4, got);
    EXPECT_TRUE(got.empty());
}

TEST(SysinfoRules, ProcessListBufferForTheNextList) {
    struct Case {
        std::size_t last, want;
    };
    const Case cases[] = {
        {0, 16384},
        {100000, 141384},
        {quenby::kMaxProcessListBytes - 10, quenby::kMaxProcessListBytes},
        {quenby::kMaxProcessListBytes * 2, quenby::kMaxProcessListBytes},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(quenby::process_list_bytes(c.last), c.want) << c.last;
    }
}

TEST(SysinfoRules, VersionBufferFromBlockLength) {
    struct Case {
        std::uint16_t root;
        std::size_t cap, want;
    };
    const Case cases[] = {
        {0, 262144, 0},                                // nothing was copied
        {1, 262144, 8},          {900, 262144, 3604},  // an ordinary program's block
        {4095, 262144, 16384},                         // still fits the first read's buffer of 16 KiB + 4
        {65535, 262144, 262144},                       // the largest block: exactly the cap
        {65535, 100000, 100000},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(quenby::version_buffer_bytes(c.root, c.cap), c.want) << c.root;
    }
}

}  // namespace
