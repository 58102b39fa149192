// The fake host's own folders: whatever a test does to the script, the real folder behind the
// fake Windows directory goes with the next reset, and a scratch folder with its object.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "fakehost.h"

namespace {

using fakehost::Host;

// On Windows a path built from narrow text is not read as UTF-8, so the wide text is used there;
// elsewhere the UTF-8 bytes are the path.
std::filesystem::path native(const HString& path) {
#if defined(_WIN32)
    return std::filesystem::path(std::wstring(path.wc_str()));
#else
    return std::filesystem::path(path.to_utf8());
#endif
}

TEST(FakeHostFolders, ResetRemovesThePreviousWindowsFolderWhateverTheTestDidToIt) {
    struct Case {
        const char* what;
        std::function<void(Host&)> change;
    };
    const std::vector<Case> cases = {
        {"left as it was", [](Host&) {}},
        {"emptied (a test of a missing Windows folder)", [](Host& h) { h.windows_dir = HString(); }},
        {"pointed elsewhere", [](Host& h) { h.windows_dir = HString(L"C:\\Windows"); }},
    };
    Host& host = Host::get();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        host.reset();
        // Copied before the change runs, since two of the cases overwrite windows_dir and the real
        // folder could no longer be found through it. For the same reason, reset cannot rely on
        // that field to know what to remove.
        const std::filesystem::path folder = native(host.windows_dir);
        host.write_windows_file("DornikGloConfigSys.arc", "[Main]\r\nShort=a.exe\r\n");
        // Without this, the check that the folder is gone could pass for one that never existed.
        ASSERT_TRUE(std::filesystem::is_directory(folder));
        c.change(host);
        host.reset();
        EXPECT_FALSE(std::filesystem::exists(folder));
        EXPECT_TRUE(std::filesystem::is_directory(native(host.windows_dir)));
    }
}

TEST(FakeHostFolders, AScratchFolderGoesWithItsContents) {
    std::filesystem::path folder;
    {
        const fakehost::ScratchFolder scratch;
        folder = native(scratch.path());
        std::filesystem::create_directory(folder / "sub");
        // The temporary stream closes at the end of this statement, so no open handle hinders the
        // removal. The nested file makes the folder's removal have to be recursive.
        std::ofstream(folder / "sub" / "file.txt") << "left by a test";
        ASSERT_TRUE(std::filesystem::exists(folder / "sub" / "file.txt"));
    }
    EXPECT_FALSE(std::filesystem::exists(folder));
}

}  // namespace
