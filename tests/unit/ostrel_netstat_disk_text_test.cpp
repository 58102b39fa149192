// The portable halves of the network-statistics and disk-status libraries.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "agent/pelinor/tcp_table.h"
#include "agent/vantrel/disk_text.h"
#include "ostrel/ostrel.h"

namespace {

// Checks pure conversions on fixed inputs: raw address and port bytes to text and numbers, claimed
// table sizes to bounded ones, disk names to root and device paths, and gathered disk facts to a
// status text. The address texts are fed back into is_ip_port_in_vt, so the writer and the reader
// of addresses are held to the same forms. The disk tests work on plain structs, a DiskName filled
// by parsing and a DiskFacts turned into one line.
TEST(PelinorFormat, AddressTextsAreWhatTheRangeTestTakes) {
    const std::uint8_t v4[4] = {127, 0, 0, 1};
    EXPECT_EQ(pelinor::format_ipv4(v4).to_utf8(), "127.0.0.1");
    const std::uint8_t v4b[4] = {255, 0, 10, 200};
    EXPECT_EQ(pelinor::format_ipv4(v4b).to_utf8(), "255.0.10.200");

    struct Case {
        std::uint8_t b[16];
        const char* text;
    };
    // Bytes pair up into groups, high byte first, with leading zeros dropped: 0xAB 0xCD 0x00 0x0F
    // gives abcd:f. A run of zero groups must be at least two long to become ::.
    const Case cases[] = {
        {{0}, "::"},
        {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, "::1"},
        {{0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff}, "fe80::ff"},
        {{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1}, "2001:db8:0:1::1"},       // longest run
        {{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1}, "2001:db8::1:0:0:1"},     // first of equals
        {{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1}, "2001:db8:0:1:1:1:1:1"},  // single zero kept
        {{0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, "1::"},
        {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 0, 0, 9}, "::ffff:10.0.0.9"},
        {{0xAB, 0xCD, 0, 0x0F, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x12, 0x34}, "abcd:f::1234"},
    };
    for (const Case& c : cases) {
        const HString text = pelinor::format_ipv6(c.b);
        EXPECT_EQ(text.to_utf8(), c.text);
        // Every text the snapshot writes is one that the range test reads back as that address.
        HList<HIPPortFromTo_Local> ranges;
        HIPPortFromTo_Local r;
        r.ip_from = HString::from_utf8(c.text);
        // Equal ends make the range one address wide, so a text read as a neighbouring address
        // would fail.
        r.ip_to = r.ip_from;
        r.port_from = 1;
        r.port_to = 65535;
        ranges.push_back(r);
        EXPECT_TRUE(is_ip_port_in_vt(ranges, text, 80)) << c.text;
    }
}

TEST(PelinorFormat, PortsAndTableBounds) {
    // The port is the first two bytes, high one first: 0x1f * 256 + 0x90 = 7936 + 144 = 8080.
    const std::uint8_t field[4] = {0x1f, 0x90, 0xaa, 0xbb};  // 8080 in network order; high bytes are junk
    EXPECT_EQ(pelinor::port_from_table_field(field), 8080);
    const std::uint8_t max[4] = {0xff, 0xff, 0, 0};
    EXPECT_EQ(pelinor::port_from_table_field(max), 65535);

    EXPECT_EQ(pelinor::next_table_size(100), 100 + pelinor::kTableSlackBytes);
    // Growth stops at the maximum instead of adding the slack, and a request above the maximum
    // gives 0.
    EXPECT_EQ(pelinor::next_table_size(pelinor::kMaxTableBytes), pelinor::kMaxTableBytes);
    EXPECT_EQ(pelinor::next_table_size(pelinor::kMaxTableBytes + 1), 0u);

    // rows_in_table(claimed, written, header, row)
    EXPECT_EQ(pelinor::rows_in_table(3, 4 + 3 * 24, 4, 24), 3u);
    // 99 bytes less the 4 of the header leave 95, which holds 3 whole rows of 24; the last 23
    // bytes are one short of a fourth.
    EXPECT_EQ(pelinor::rows_in_table(1000, 4 + 3 * 24 + 23, 4, 24), 3u);  // the header lies: what fits
    EXPECT_EQ(pelinor::rows_in_table(0xFFFFFFFFu, 4, 4, 24), 0u);
    // With fewer bytes than the header the count must be 0; an unsigned 2 - 4 would wrap to a huge
    // number of rows.
    EXPECT_EQ(pelinor::rows_in_table(5, 2, 4, 24), 0u);
    EXPECT_EQ(pelinor::rows_in_table(5, 100, 4, 0), 0u);
}

TEST(VantrelDiskName, OnlyDriveLettersAndVolumeGuidPaths) {
    struct Case {
        const char* name;
        const char* root;  // "" when refused
        const char* device;
    };
    // An accepted name is normalised: the drive letter goes to upper case and volume becomes
    // Volume, while the GUID digits keep their case. The root gets a final backslash and the
    // device path none, whichever way the name was written. Anything beyond that one backslash is
    // refused, so a path below the root cannot pass as a disk.
    const Case cases[] = {
        {"C:", "C:\\", "\\\\.\\C:"},
        {"c:\\", "C:\\", "\\\\.\\C:"},
        {"\\\\?\\Volume{01234567-89ab-cdef-0123-456789ABCDEF}\\", "\\\\?\\Volume{01234567-89ab-cdef-0123-456789ABCDEF}\\",
         "\\\\?\\Volume{01234567-89ab-cdef-0123-456789ABCDEF}"},
        {"\\\\?\\volume{01234567-89ab-cdef-0123-456789abcdef}", "\\\\?\\Volume{01234567-89ab-cdef-0123-456789abcdef}\\",
         "\\\\?\\Volume{01234567-89ab-cdef-0123-456789abcdef}"},
        {"", "", ""},
        {"C", "", ""},
        {"C:/", "", ""},
        {"C:\\Windows", "", ""},
        {"C:\\..\\", "", ""},
        {"1:", "", ""},
        {" C:", "", ""},
        {"CC:", "", ""},
        {"\\\\.\\C:", "", ""},
        {"\\\\server\\share\\", "", ""},
        {"\\\\?\\Volume{01234567-89ab-cdef-0123-456789abcdef}\\..\\x", "", ""},
        {"\\\\?\\Volume{01234567-89ab-cdef-0123-456789abcdeg}\\", "", ""},
        {"\\\\?\\Volume{0123456789ab-cdef-0123-456789abcdef-}\\", "", ""},
        {"\\\\?\\Volume{01234567-89ab-cdef-0123-456789abcdef}\\\\", "", ""},
        {"\\\\?\\GLOBALROOT\\Device\\Harddisk0", "", ""},
        {"CON", "", ""},
    };
    for (const Case& c : cases) {
        vantrel::DiskName n;
        const bool ok = vantrel::parse_disk_name(HString::from_utf8(c.name).to_u16(), n);
        // An empty root in the table stands for a refusal, and then n is not looked at.
        EXPECT_EQ(ok, *c.root != '\0') << c.name;
        if (ok) {
            EXPECT_EQ(HString::from_u16(n.root).to_utf8(), c.root) << c.name;
            EXPECT_EQ(HString::from_u16(n.device).to_utf8(), c.device) << c.name;
        }
    }
}

TEST(VantrelDiskText, StatusTexts) {
    vantrel::DiskFacts full;
    full.root = u"C:\\";
    full.drive_type = 3;
    full.have_space = true;
    full.total_bytes = 53687091200ull;  // 50 GiB
    full.free_bytes = 1288490189ull;    // just over 1.2 GiB
    full.have_volume_info = true;
    // The line break must come out as ?, so that the status stays on one line.
    full.label = u"Sys\ntem";
    full.file_system = u"NTFS";
    full.have_device_number = true;
    full.disk_number = 0;
    full.partition_number = 2;
    // Each row changes one thing of `full` (or describes a bare drive) and gives the whole text.
    const std::string space = "size 53687091200 bytes (50.0 GiB), free 1288490189 bytes (1.2 GiB)";
    const std::string tail = ", label \"Sys?tem\", file system NTFS, physical disk 0, partition 2";
    struct Case {
        const char* name;
        std::function<void(vantrel::DiskFacts&)> change;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"everything known", nullptr, "C:\\ fixed disk, " + space + tail},
        {"an empty file system name", [](vantrel::DiskFacts& f) { f.file_system.clear(); },
         "C:\\ fixed disk, " + space + ", label \"Sys?tem\", file system unknown, physical disk 0, partition 2"},
        {"a known disk, not a partition",
         [](vantrel::DiskFacts& f) {
             f.disk_number = 1;
             // This value means no partition, and the text then leaves that part out.
             f.partition_number = 0xFFFFFFFFu;
         },
         "C:\\ fixed disk, " + space + ", label \"Sys?tem\", file system NTFS, physical disk 1"},
        {"a removable drive without a medium",
         [](vantrel::DiskFacts& f) {
             // Starting from empty facts clears the have flags, so the label and file system parts
             // vanish and the size and physical disk parts say that nothing is known.
             f = vantrel::DiskFacts();
             f.root = u"E:\\";
             f.drive_type = 2;
         },
         "E:\\ removable disk, no medium or size unavailable, physical disk unknown"},
    };
    for (const Case& c : cases) {
        vantrel::DiskFacts f = full;
        // An empty std::function throws when called, so the row without a change skips it.
        if (c.change) c.change(f);
        EXPECT_EQ(vantrel::describe_disk(f).to_utf8(), c.text) << c.name;
    }
    const std::pair<unsigned, const char*> types[] = {
        {2, "removable disk"}, {3, "fixed disk"},           {4, "network drive"},        {5, "optical drive"},
        {6, "RAM disk"},       {7, "disk of unknown type"}, {0, "disk of unknown type"},
    };
    for (const auto& t : types) {
        vantrel::DiskFacts f = full;
        f.drive_type = t.first;
        EXPECT_EQ(vantrel::describe_disk(f).to_utf8(), std::string("C:\\ ") + t.second + ", " + space + tail)
            << "drive type " << t.first;
    }
    EXPECT_EQ(vantrel::describe_missing(u"Q:").to_utf8(), "disk \"Q:\" does not exist");
    EXPECT_NE(vantrel::describe_refused(u"C:\\..").to_utf8().find("refused"), std::string::npos);
    // A refused name is shortened in the message, so 5000 characters cannot flood it.
    EXPECT_LT(vantrel::describe_refused(std::u16string(5000, u'x')).length(), 200u);

    EXPECT_EQ(vantrel::human_size(0), u"0 bytes");
    EXPECT_EQ(vantrel::human_size(1023), u"1023 bytes");
    EXPECT_EQ(vantrel::human_size(1024), u"1.0 KiB");
    EXPECT_EQ(vantrel::human_size(1536), u"1.5 KiB");
    // The one decimal is cut off, not rounded: one byte below 1 TiB is 1023.999... GiB and must
    // not read 1024.0 GiB. Likewise the largest 64-bit value, just under 16 EiB, gives 15.9.
    EXPECT_EQ(vantrel::human_size((1ull << 40) - 1), u"1023.9 GiB");
    EXPECT_EQ(vantrel::human_size(~0ull), u"15.9 EiB");
}

}  // namespace
