// Path shapes (agent/text/path.h), by table, for both string types the agent uses.
#include <gtest/gtest.h>

#include <string>

#include "agent/text/path.h"

namespace {

std::u16string u16(const char* s) { return std::u16string(s, s + std::char_traits<char>::length(s)); }
std::wstring wide(const char* s) { return std::wstring(s, s + std::char_traits<char>::length(s)); }

TEST(AgentTextPath, ClosingSeparator) {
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
        {"C:", false, "C:\\"},  // "C:" alone would be the current folder of drive C
        {"\\", false, "\\"},    // the root of the current drive stays a root
        {"//", true, "\\"},
        {"\\\\server\\share\\", false, "\\\\server\\share"},
        {"", true, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.dir) + (c.with ? " with" : " without"));
        EXPECT_EQ(agent_text::set_closing_separator(u16(c.dir), c.with), u16(c.want));
        EXPECT_EQ(agent_text::set_closing_separator(wide(c.dir), c.with), wide(c.want));
    }
}

TEST(AgentTextPath, FolderOf) {
    struct Case {
        const char* path;
        const char* want;
    };
    const Case cases[] = {
        {"C:\\a\\b.exe", "C:\\a\\"},
        {"C:/a/b.exe", "C:/a/"},
        {"C:\\b.exe", "C:\\"},
        {"b.exe", ""},
        {"", ""},
        {"C:\\a\\", "C:\\a\\"},
        {"\\b.exe", "\\"},
        {"\\\\server\\share\\x.dll", "\\\\server\\share\\"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(agent_text::folder_of(u16(c.path)), u16(c.want));
        EXPECT_EQ(agent_text::folder_of(wide(c.path)), wide(c.want));
    }
}

}  // namespace
