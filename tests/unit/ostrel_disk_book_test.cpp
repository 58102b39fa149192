// The disk book of the data-centre library's disk manager (agent/ostrel/disk_book.h).
#include <gtest/gtest.h>

#include "agent/ostrel/disk_book.h"

namespace {

TEST(OstrelDiskBook, RecordsBoundedSizesPerDisk) {
    ostrel::DiskSizeBook book;
    EXPECT_EQ(book.record(HString(L"G:"), 1024), ostrel::DiskSizeBook::recorded);
    EXPECT_EQ(book.record(HString(L"g:"), 2048), ostrel::DiskSizeBook::recorded);  // same disk
    EXPECT_EQ(book.size_of(HString(L"G:")), 2048);
    EXPECT_EQ(book.count(), 1u);
    EXPECT_EQ(book.record(HString(L"G:"), 0), ostrel::DiskSizeBook::bad_value);
    EXPECT_EQ(book.record(HString(L"G:"), -5), ostrel::DiskSizeBook::bad_value);
    EXPECT_EQ(book.size_of(HString(L"G:")), 2048);  // a refused request changes nothing
    EXPECT_EQ(book.record(HString(), 5), ostrel::DiskSizeBook::bad_name);
    EXPECT_EQ(book.record(HString::from_utf8(std::string(261, 'x')), 5), ostrel::DiskSizeBook::bad_name);
    EXPECT_EQ(book.record(HString::from_utf8(std::string(260, 'x')), 5), ostrel::DiskSizeBook::recorded);
    for (int i = 0; book.count() < ostrel::DiskSizeBook::kMaxDisks; ++i) {
        ASSERT_EQ(book.record(HString(i, 10), 1), ostrel::DiskSizeBook::recorded);
    }
    EXPECT_EQ(book.record(HString(L"new"), 1), ostrel::DiskSizeBook::full);
    EXPECT_EQ(book.record(HString(L"G:"), 4096), ostrel::DiskSizeBook::recorded);  // known names still update
    EXPECT_EQ(book.size_of(HString(L"unknown")), 0);
}

}  // namespace
