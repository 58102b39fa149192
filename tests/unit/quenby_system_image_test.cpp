// The system-process rule (agent/quenby/process/system_image.h), by table.
#include <gtest/gtest.h>

#include <string>

#include "agent/quenby/process/system_image.h"
#include "quenby/hstring.h"

namespace {

std::u16string u16(const char* s) { return HString::from_utf8(s).to_u16(); }

TEST(SystemImage, SystemImageRule) {
    // The folder comes without a closing separator, so "C:\WindowsApps" starts with the same
    // characters. That case is false only if the rule wants a separator right after the folder.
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
    // The same folder with its closing separator must give the same answer, so a caller may pass
    // either form.
    EXPECT_TRUE(quenby::is_system_image_path(u16("C:\\Windows\\System32\\x.exe"), u"C:\\Windows\\"));
    // An empty Windows folder is a prefix of every path, yet it must not turn a path into a system
    // image. Only an empty path counts as one without looking at the folder.
    EXPECT_FALSE(quenby::is_system_image_path(u16("C:\\x.exe"), u""));
}

}  // namespace
