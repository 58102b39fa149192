// The whole-file read (agent/win/file.h) as the native build has it (file_std.cpp), the stand-in
// every portable reader of the unit tests goes through: each state, both oversize rules, and the
// path given in UTF-16 with '\' separators; and what the shared part asks of an open file.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>

#include "agent/win/file.h"

namespace {

using State = agent_win::FileRead::State;

class WholeFileRead : public ::testing::Test {
protected:
    void SetUp() override {
        path_ = ::testing::TempDir() + "gold_file_" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    }
    void TearDown() override { std::remove(path_.c_str()); }

    void write(const std::string& bytes) { std::ofstream(path_, std::ios::binary) << bytes; }
    std::wstring wide() const { return std::wstring(path_.begin(), path_.end()); }

    std::string path_;
};

TEST_F(WholeFileRead, EachStateAndBothOversizeRules) {
    struct Case {
        const char* what;
        std::string content;  // empty with `exists` false: no file
        bool exists;
        std::uint64_t max_bytes;
        agent_win::Oversize oversize;
        State state;
        std::string bytes;
        std::uint64_t size;
    };
    const std::string big(100000, 'x');
    const Case cases[] = {
        {"read", "a=1\n", true, 100, agent_win::Oversize::refuse, State::read, "a=1\n", 0},
        {"empty file", "", true, 100, agent_win::Oversize::refuse, State::read, "", 0},
        {"exactly the bound", "12345", true, 5, agent_win::Oversize::refuse, State::read, "12345", 0},
        {"one byte over: refused", "123456", true, 5, agent_win::Oversize::refuse, State::too_large, "", 6},
        {"over: cut", "123456", true, 5, agent_win::Oversize::cut, State::read, "12345", 0},
        {"larger than one chunk", big, true, big.size(), agent_win::Oversize::refuse, State::read, big, 0},
        {"missing", "", false, 100, agent_win::Oversize::refuse, State::missing, "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::remove(path_.c_str());
        if (c.exists) write(c.content);
        const agent_win::FileRead r = agent_win::read_whole_file(wide(), c.max_bytes, c.oversize);
        EXPECT_EQ(r.state, c.state);
        EXPECT_EQ(r.bytes, c.bytes);
        EXPECT_EQ(r.size, c.size);
        if (c.state == State::too_large) {
            EXPECT_NE(r.write_time, 0u);
        }
    }
}

TEST_F(WholeFileRead, FolderIsUnreadableAndMissingFolderIsMissing) {
    EXPECT_EQ(agent_win::read_whole_file(std::wstring(L"/"), 100).state, State::unreadable);
    EXPECT_EQ(agent_win::read_whole_file(wide() + L".none/x.ini", 100).state, State::missing);
}

TEST_F(WholeFileRead, Utf16PathWithBackslashes) {
    write("k=v\n");
    std::u16string path(path_.begin(), path_.end());
    for (char16_t& c : path) {
        if (c == u'/') c = u'\\';
    }
    const agent_win::FileRead r = agent_win::read_whole_file(path, 100);
    EXPECT_EQ(r.state, State::read);
    EXPECT_EQ(r.bytes, "k=v\n");
}

// What the read asks of the file once it is open, counted on a file of a given size: a file that
// fits in one chunk costs one read and no size query; a larger one is judged by its size after
// its first chunk, so that a huge file is refused without being read through.
TEST(OpenFileRead, ReadsOnceWhenTheFileFitsInAChunkAndAsksTheSizeOnlyAfterAFullOne) {
    struct Case {
        const char* what;
        std::uint64_t file_bytes;
        std::uint64_t max_bytes;
        agent_win::Oversize oversize;
        State state;
        int reads;
        int size_queries;
    };
    constexpr std::uint64_t kChunk = 64 * 1024;
    const Case cases[] = {
        {"small file", 150, 1 << 20, agent_win::Oversize::refuse, State::read, 1, 0},
        {"empty file", 0, 1 << 20, agent_win::Oversize::refuse, State::read, 1, 0},
        {"two and a half chunks", 5 * kChunk / 2, 1 << 20, agent_win::Oversize::refuse, State::read, 3, 1},
        {"exactly one chunk", kChunk, 1 << 20, agent_win::Oversize::refuse, State::read, 2, 1},
        {"a gigabyte against a 1 MiB bound", 1ull << 30, 1 << 20, agent_win::Oversize::refuse, State::too_large, 1, 1},
        {"a gigabyte, cut at 1 MiB", 1ull << 30, 1 << 20, agent_win::Oversize::cut, State::read, 16, 1},
        {"one byte over a small bound", 6, 5, agent_win::Oversize::refuse, State::too_large, 1, 1},
        {"one byte over a bound of four chunks", 4 * kChunk + 1, 4 * kChunk, agent_win::Oversize::refuse, State::too_large,
         1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::uint64_t at = 0;
        int reads = 0, size_queries = 0;
        const agent_win::FileRead r = agent_win::read_open_file(
            c.max_bytes, c.oversize,
            [&](std::uint64_t& found, unsigned long&) {
                ++size_queries;
                found = c.file_bytes;
                return true;
            },
            [&](char* to, std::size_t bytes, unsigned long&) -> long long {
                ++reads;
                const std::uint64_t n = std::min<std::uint64_t>(bytes, c.file_bytes - at);
                std::fill(to, to + n, 'x');
                at += n;
                return static_cast<long long>(n);
            },
            [] { return std::uint64_t{1}; });
        EXPECT_EQ(r.state, c.state);
        EXPECT_EQ(reads, c.reads);
        EXPECT_EQ(size_queries, c.size_queries);
        if (c.state == State::read) {
            EXPECT_EQ(r.bytes.size(), std::min(c.file_bytes, c.max_bytes));
        } else {
            EXPECT_EQ(r.size, c.file_bytes);
        }
    }
}

// A file that does not hold still, or a read that fails part-way: the size it reports is not
// what it holds, the size query fails, or a chunk's read fails. Nothing read before a failure
// is handed out, and a file that grew past the bound after its size was asked is refused.
TEST(OpenFileRead, AFileThatChangesOrFailsWhileItIsRead) {
    constexpr std::uint64_t kChunk = 64 * 1024;
    constexpr std::uint64_t kBound = 4 * kChunk;
    struct Case {
        const char* what;
        std::uint64_t holds;     // bytes the reads find
        std::uint64_t reported;  // what the size query says
        bool size_fails;
        int failing_read;  // the read (from 1) that fails, 0: none
        agent_win::Oversize oversize;
        State state;
        std::uint64_t bytes;  // read: how many; too_large: the size given
    };
    const Case cases[] = {
        {"grew past the bound after the size query", 6 * kChunk, 2 * kChunk, false, 0, agent_win::Oversize::refuse,
         State::too_large, kBound + 1},
        {"grew to one byte past the bound", kBound + 1, 2 * kChunk, false, 0, agent_win::Oversize::refuse, State::too_large,
         kBound + 1},
        {"grew to the bound", kBound, 2 * kChunk, false, 0, agent_win::Oversize::refuse, State::read, kBound},
        {"grew past the bound, cut", 6 * kChunk, 2 * kChunk, false, 0, agent_win::Oversize::cut, State::read, kBound},
        {"shrank after the size query", kChunk + 10, 3 * kChunk, false, 0, agent_win::Oversize::refuse, State::read,
         kChunk + 10},
        {"the size query fails", 2 * kChunk, 2 * kChunk, true, 0, agent_win::Oversize::refuse, State::unreadable, 0},
        {"the first read fails", 100, 100, false, 1, agent_win::Oversize::refuse, State::unreadable, 0},
        {"the third read fails", 3 * kChunk, 3 * kChunk, false, 3, agent_win::Oversize::refuse, State::unreadable, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::uint64_t at = 0;
        int reads = 0;
        const agent_win::FileRead r = agent_win::read_open_file(
            kBound, c.oversize,
            [&](std::uint64_t& found, unsigned long& error) {
                found = c.reported;
                if (c.size_fails) error = 5;
                return !c.size_fails;
            },
            [&](char* to, std::size_t bytes, unsigned long& error) -> long long {
                if (++reads == c.failing_read) {
                    error = 23;
                    return -1;
                }
                const std::uint64_t n = std::min<std::uint64_t>(bytes, c.holds - at);
                std::fill(to, to + n, 'x');
                at += n;
                return static_cast<long long>(n);
            },
            [] { return std::uint64_t{1}; });
        EXPECT_EQ(r.state, c.state);
        if (c.state == State::too_large) {
            EXPECT_EQ(r.size, c.bytes);
            EXPECT_TRUE(r.bytes.empty());
        } else {
            EXPECT_EQ(r.bytes.size(), c.bytes);
        }
        if (c.state == State::unreadable) {
            EXPECT_EQ(r.error, c.size_fails ? 5u : 23u);
        }
    }
}

}  // namespace
