// The portable half of the disk-status library (agent/vantrel/disk_text.h): which disk names it
// takes and the status texts.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "agent/vantrel/disk_text.h"

namespace {

// An accepted name yields two spellings: the root with a trailing backslash, which names the root
// directory, and the device without it, which is how Windows opens the volume itself.
TEST(VantrelDiskName, OnlyDriveLettersAndVolumeGuidPaths) {
    struct Case {
        const char* name;
        const char* root;  // "" when refused
        const char* device;
    };
    // Drive letters come out in upper case and the word "Volume" in one fixed spelling, while the
    // GUID digits keep their case. The refused rows include text after the root, a digit that is
    // not hexadecimal, misplaced hyphens and a doubled final backslash.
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
        // An empty expected root marks a refusal; the output is compared just for accepted names.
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
    // The tenths are cut, not rounded, and 1.2 GiB is 1288490188.8 bytes, so one byte less would
    // print as 1.1.
    full.free_bytes = 1288490189ull;    // just over 1.2 GiB
    full.have_volume_info = true;
    // The line break must come out as "?", so that a label cannot split the status text into two
    // lines.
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
             // This value stands for no partition, and the text then ends after the disk number.
             f.partition_number = 0xFFFFFFFFu;
         },
         "C:\\ fixed disk, " + space + ", label \"Sys?tem\", file system NTFS, physical disk 1"},
        {"a removable drive without a medium",
         [](vantrel::DiskFacts& f) {
             // Starting from default facts clears the flags set in `full`, so the text has to
             // report size and disk as unknown instead of printing zeros.
             f = vantrel::DiskFacts();
             f.root = u"E:\\";
             f.drive_type = 2;
         },
         "E:\\ removable disk, no medium or size unavailable, physical disk unknown"},
    };
    for (const Case& c : cases) {
        vantrel::DiskFacts f = full;
        // The first row has no change, and calling an empty std::function would throw.
        if (c.change) c.change(f);
        EXPECT_EQ(vantrel::describe_disk(f).to_utf8(), c.text) << c.name;
    }
    // The numbers are those of the Windows GetDriveType call. Both 0 and a value beyond the known
    // ones fall back to the unknown type.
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
    // The message must not grow with the refused name: 5000 characters in, fewer than 200 out.
    EXPECT_LT(vantrel::describe_refused(std::u16string(5000, u'x')).length(), 200u);

    EXPECT_EQ(vantrel::human_size(0), u"0 bytes");
    EXPECT_EQ(vantrel::human_size(1023), u"1023 bytes");
    EXPECT_EQ(vantrel::human_size(1024), u"1.0 KiB");
    EXPECT_EQ(vantrel::human_size(1536), u"1.5 KiB");
    // One byte short of 1 TiB is 1023.999 GiB. Cutting after one digit keeps it at 1023.9, where
    // rounding would print 1024.0 GiB, a number that belongs to the next unit.
    EXPECT_EQ(vantrel::human_size((1ull << 40) - 1), u"1023.9 GiB");
    // The largest 64-bit value still finds a unit, just under 16 EiB.
    EXPECT_EQ(vantrel::human_size(~0ull), u"15.9 EiB");
}

}  // namespace
