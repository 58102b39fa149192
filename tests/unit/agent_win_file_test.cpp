// The whole-file read (agent/win/file.h) as the native build has it (file_std.cpp), the stand-in
// every portable reader of the unit tests goes through: each state, both oversize rules, and the
// path given in UTF-16 with '\' separators.
#include <gtest/gtest.h>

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

}  // namespace
