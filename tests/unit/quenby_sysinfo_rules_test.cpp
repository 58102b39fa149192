// The pure rules behind the foundation library's environment, process and version-resource
// calls on Win32, by table.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/quenby/sysinfo_rules.h"
#include "quenby/hstring.h"

namespace {

std::string u8(const std::u16string& s) { return HString::from_u16(s).to_utf8(); }
std::u16string u16(const char* s) { return HString::from_utf8(s).to_u16(); }

TEST(SysinfoRules, ClosingSeparator) {
    struct Case { const char* dir; bool with; const char* want; };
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
    struct Case { const char* path; const char* want; };
    const Case cases[] = {
        {"C:\\a\\b.exe", "C:\\a\\"}, {"C:/a/b.exe", "C:/a/"}, {"C:\\b.exe", "C:\\"}, {"b.exe", ""}, {"", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(u8(quenby::folder_of(u16(c.path))), c.want) << c.path;
    }
}

TEST(SysinfoRules, BufferGrowthIsBoundedAndAlwaysProgresses) {
    struct Case { std::size_t current, needed, cap, want; };
    const Case cases[] = {
        {260, 0, 32768, 520},
        {260, 1000, 32768, 1000},      // the size the call asked for, when larger
        {20000, 0, 32768, 32768},      // doubling capped
        {260, 40000, 32768, 32768},    // a request beyond the cap gets the cap, not more
        {32768, 0, 32768, 0},          // at the cap: give up
        {40000, 0, 32768, 0},
        {0, 0, 32768, 1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(quenby::grow_buffer(c.current, c.needed, c.cap), c.want) << c.current << "/" << c.needed;
    }
    // A loop that keeps growing ends within a few steps.
    std::size_t n = 1, steps = 0;
    while ((n = quenby::grow_buffer(n, 0, 32768)) != 0 && steps < 100) {
        ++steps;
        if (n == 32768) break;
    }
    EXPECT_LT(steps, 20u);
}

TEST(SysinfoRules, SystemImageRule) {
    const std::u16string win = u"C:\\Windows";
    struct Case { const char* path; bool want; };
    const Case cases[] = {
        {"", true},                                              // no image file
        {"C:\\Windows\\System32\\svchost.exe", true},
        {"c:\\windows\\system32\\wbem\\wmiprvse.exe", true},     // deeper, other case
        {"C:\\Windows\\SysWOW64\\cmd.exe", true},
        {"C:\\Windows\\explorer.exe", true},                     // directly in the Windows folder
        {"\\\\?\\C:\\Windows\\System32\\lsass.exe", true},
        {"C:/Windows/System32/svchost.exe", true},
        {"C:\\Windows\\Temp\\dropper.exe", false},               // other Windows subfolders are not
        {"C:\\Windows", false},
        {"C:\\Windows\\", false},
        {"C:\\WindowsApps\\x.exe", false},                       // a look-alike prefix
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
              (std::vector<std::string>{"040704E4", "040C04B0", "040704B0", "04070000", "040C04E4", "040C0000",
                                        "040904B0", "040904E4", "04090000"}));
    EXPECT_EQ(u8(quenby::version_table_name({0xABCD, 0x00EF})), "ABCD00EF");

    std::vector<T> flood(1000, T{0x0409, 0x04B0});
    for (std::size_t i = 0; i < flood.size(); ++i) {
        flood[i].code_page = static_cast<std::uint16_t>(i);
    }
    // A resource that lists a thousand pairs costs at most the cap's worth of lookups.
    EXPECT_LE(quenby::version_lookup_order(flood).size(), quenby::kMaxVersionTranslations * 4 + 3);
}

TEST(SysinfoRules, ItemsWithinBuffer) {
    struct Case { std::int64_t offset; std::size_t count, unit, buffer, want; };
    const Case cases[] = {
        {0, 4, 2, 100, 4},
        {92, 4, 2, 100, 4},     // ends exactly at the end
        {94, 4, 2, 100, 3},     // runs past the end: cut
        {99, 1, 2, 100, 0},     // half a unit left
        {100, 1, 2, 100, 0},    // starts at the end
        {200, 1, 2, 100, 0},
        {-2, 1, 2, 100, 0},     // before the buffer
        {0, 0, 2, 100, 0},
        {0, 1, 0, 100, 0},
        {0, static_cast<std::size_t>(-1), 4, 100, 25},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(quenby::items_within(c.offset, c.count, c.unit, c.buffer), c.want) << c.offset << "+" << c.count;
    }
}

TEST(SysinfoRules, ProcessListBuffer) {
    struct Written { std::size_t bytes, capacity, want; };
    const Written written[] = {
        {0, 100, 0},
        {40, 100, 10},
        {42, 100, 10},      // a stray partial id is not an id
        {400, 100, 100},    // a full buffer: the list may be cut short
        {4000, 100, 100},   // more than the buffer holds is never believed
        {40, 0, 0},
    };
    for (const Written& c : written) {
        EXPECT_EQ(quenby::ids_written(c.bytes, c.capacity), c.want) << c.bytes << "/" << c.capacity;
    }
    struct Next { std::size_t last, want; };
    const Next next[] = {
        {0, 64},
        {100, 189},
        {300, 439},
        {quenby::kMaxSnapshotEntries - 10, quenby::kMaxSnapshotEntries},
        {quenby::kMaxSnapshotEntries * 2, quenby::kMaxSnapshotEntries},
    };
    for (const Next& c : next) {
        EXPECT_EQ(quenby::process_list_capacity(c.last), c.want) << c.last;
        // The next list of the same size fits without a second call.
        EXPECT_TRUE(quenby::process_list_capacity(c.last) > c.last || c.last >= quenby::kMaxSnapshotEntries);
    }
}

TEST(SysinfoRules, VersionBufferFromBlockLength) {
    struct Case { std::uint16_t root; std::size_t cap, want; };
    const Case cases[] = {
        {0, 262144, 0},            // nothing was copied
        {1, 262144, 8},
        {900, 262144, 3604},       // an ordinary program's block
        {4095, 262144, 16384},     // still fits the first read's buffer of 16 KiB + 4
        {65535, 262144, 262144},   // the largest block: exactly the cap
        {65535, 100000, 100000},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(quenby::version_buffer_bytes(c.root, c.cap), c.want) << c.root;
    }
}

}  // namespace
