// Who may write a file, read from its DACL as goldhost does at start, for files whose DACLs are
// set here; and goldhost's console warning about a plug-in and a helper beside it that Everyone
// may write.
#include <windows.h>

#include <aclapi.h>
#include <sddl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "agent/goldhost/write_access_win.h"
#include "agent/win/handle_win.h"
#include "win_test_support.h"

namespace {

using win_test::exe_dir;

// This program's scratch folder, with a closing backslash; removed with everything in it when
// the program ends, whatever the tests' outcome.
std::wstring scratch() {
    static const win_test::ScratchDir dir(L"write_access_test");
    return dir.path() + L"\\";
}

struct Sid {
    explicit Sid(WELL_KNOWN_SID_TYPE type) {
        DWORD size = sizeof(bytes);
        ok = ::CreateWellKnownSid(type, nullptr, bytes, &size) != FALSE;
    }
    PSID get() { return bytes; }
    std::wstring name() {
        wchar_t n[256], d[256];
        DWORD nl = 256, dl = 256;
        SID_NAME_USE use;
        if (!::LookupAccountSidW(nullptr, bytes, n, &nl, d, &dl, &use)) {
            wchar_t* text = nullptr;  // an account without a name shows as its SID
            if (!::ConvertSidToStringSidW(bytes, &text)) return L"?";
            const LocalMemory owner(text);
            return std::wstring(text);
        }
        return dl > 0 && d[0] != 0 ? std::wstring(d) + L"\\" + n : std::wstring(n);
    }
    BYTE bytes[SECURITY_MAX_SID_SIZE];
    bool ok = false;
};

void make_file(const std::wstring& name) {
    WinFileHandle(::CreateFileW((scratch() + name).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr));
}

struct Ace {
    WELL_KNOWN_SID_TYPE who;
    ACCESS_MASK rights;
    DWORD flags;
};

// SYSTEM and Administrators full control plus `extra`, as an ACL in `bytes`.
PACL make_acl(std::vector<BYTE>& bytes, const std::vector<Ace>& extra) {
    std::vector<Ace> aces = {{WinLocalSystemSid, FILE_ALL_ACCESS, 0}, {WinBuiltinAdministratorsSid, FILE_ALL_ACCESS, 0}};
    aces.insert(aces.end(), extra.begin(), extra.end());
    bytes.assign(4096, 0);
    PACL acl = reinterpret_cast<PACL>(bytes.data());
    if (!::InitializeAcl(acl, static_cast<DWORD>(bytes.size()), ACL_REVISION)) return nullptr;
    for (const Ace& a : aces) {
        Sid sid(a.who);
        if (!sid.ok || !::AddAccessAllowedAceEx(acl, ACL_REVISION, a.flags, a.rights, sid.get())) return nullptr;
    }
    return acl;
}

TEST(WriteAccess, NamesEveryoneElseWithAWriteTypeRightOnTheObject) {
    struct Case {
        const char* what;
        std::vector<Ace> extra;
        WELL_KNOWN_SID_TYPE named;  // WinNullSid: nobody else
        WELL_KNOWN_SID_TYPE owner = WinBuiltinAdministratorsSid;
    };
    const Case cases[] = {
        {"SYSTEM and Administrators only", {}, WinNullSid},
        {"Everyone may write", {{WinWorldSid, FILE_WRITE_DATA, 0}}, WinWorldSid},
        {"Everyone may read and run", {{WinWorldSid, FILE_GENERIC_READ | FILE_GENERIC_EXECUTE, 0}}, WinNullSid},
        {"Users may append (add subfolders)", {{WinBuiltinUsersSid, FILE_APPEND_DATA, 0}}, WinBuiltinUsersSid},
        {"Users may delete", {{WinBuiltinUsersSid, DELETE, 0}}, WinBuiltinUsersSid},
        {"Users may delete what the folder holds", {{WinBuiltinUsersSid, FILE_DELETE_CHILD, 0}}, WinBuiltinUsersSid},
        {"Users may change the permissions", {{WinBuiltinUsersSid, WRITE_DAC, 0}}, WinBuiltinUsersSid},
        {"Users may take ownership", {{WinBuiltinUsersSid, WRITE_OWNER, 0}}, WinBuiltinUsersSid},
        {"Authenticated Users: Modify, as under C:\\",
         {{WinAuthenticatedUserSid, FILE_GENERIC_WRITE | FILE_GENERIC_READ | DELETE, 0}},
         WinAuthenticatedUserSid},
        {"generic write for Everyone", {{WinWorldSid, GENERIC_WRITE, 0}}, WinWorldSid},
        {"generic all for Everyone", {{WinWorldSid, GENERIC_ALL, 0}}, WinWorldSid},
        {"only attributes and extended attributes", {{WinWorldSid, FILE_WRITE_ATTRIBUTES | FILE_WRITE_EA, 0}}, WinNullSid},
        {"Everyone full control, inherit-only",
         {{WinWorldSid, FILE_ALL_ACCESS, INHERIT_ONLY_ACE | OBJECT_INHERIT_ACE}},
         WinNullSid},
        {"Everyone full control, inherited onto the object", {{WinWorldSid, FILE_ALL_ACCESS, INHERITED_ACE}}, WinWorldSid},
        {"CREATOR OWNER on the object itself", {{WinCreatorOwnerSid, FILE_ALL_ACCESS, 0}}, WinNullSid},
        {"OWNER RIGHTS, owned by Administrators", {{WinCreatorOwnerRightsSid, FILE_ALL_ACCESS, 0}}, WinNullSid},
        {"OWNER RIGHTS, owned by Users",
         {{WinCreatorOwnerRightsSid, FILE_ALL_ACCESS, 0}},
         WinCreatorOwnerRightsSid,
         WinBuiltinUsersSid},
        {"owned by SYSTEM, TrustedInstaller-free", {}, WinNullSid, WinLocalSystemSid},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<BYTE> bytes;
        PACL acl = make_acl(bytes, c.extra);
        ASSERT_NE(acl, nullptr);
        Sid owner(c.owner);
        const std::vector<std::wstring> others = gold_host::who_else_may_write(owner.get(), acl);
        if (c.named == WinNullSid) {
            EXPECT_TRUE(others.empty()) << std::string(others[0].begin(), others[0].end());
        } else {
            ASSERT_EQ(others.size(), 1u);
            EXPECT_EQ(others[0], Sid(c.named).name());
        }
    }
    Sid admins(WinBuiltinAdministratorsSid);
    EXPECT_EQ(gold_host::who_else_may_write(admins.get(), nullptr), std::vector<std::wstring>{L"Everyone (no access list)"});
    // Two ACEs for one principal name it once.
    std::vector<BYTE> bytes;
    PACL twice = make_acl(bytes, {{WinWorldSid, FILE_WRITE_DATA, 0}, {WinWorldSid, DELETE, 0}});
    EXPECT_EQ(gold_host::who_else_may_write(admins.get(), twice).size(), 1u);

    const gold_host::WriteAccess missing = gold_host::who_else_may_write(scratch() + L"no-such-file");
    EXPECT_FALSE(missing.read);
    EXPECT_FALSE(missing.error.empty());
}

// Lets Everyone write the file, read back as goldhost reads it. Wine keeps file permissions as
// the Unix mode: the file's Unix owner always holds an ACE, and Everyone's rights are the
// "other" bits, so only the Everyone part of a DACL survives there.
bool let_everyone_write(const std::wstring& path) {
    std::vector<BYTE> bytes;
    PACL acl = make_acl(bytes, {{WinWorldSid, FILE_GENERIC_WRITE | FILE_GENERIC_READ, 0}});
    return acl != nullptr && ::SetNamedSecurityInfoW(const_cast<wchar_t*>(path.c_str()), SE_FILE_OBJECT,
                                                     DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                                                     nullptr, nullptr, acl, nullptr) == ERROR_SUCCESS;
}

bool same_path(const std::wstring& a, const std::wstring& b) {
    return ::CompareStringOrdinal(a.c_str(), -1, b.c_str(), -1, TRUE) == CSTR_EQUAL;
}

bool under_windows_folder(const std::wstring& path) {
    wchar_t dir[MAX_PATH + 1];
    const UINT n = ::GetSystemWindowsDirectoryW(dir, MAX_PATH);
    const std::wstring prefix = std::wstring(dir, n) + L"\\";
    return path.size() > prefix.size() && same_path(path.substr(0, prefix.size()), prefix);
}

// The files whose code the agent runs besides the plug-in: in the plug-in's folder exactly the
// libraries and the helper that are there, never the plug-in itself (whatever its name), each
// file once (also where this program's own modules lie beside the plug-in), and nothing from the
// Windows folder.
TEST(WriteAccess, TheAgentsFilesAreEachListedOnceNeverThePlugInOrTheSystems) {
    struct Case {
        const char* what;
        std::wstring folder;               // with a closing backslash
        std::wstring plugin;               // its name, in the folder
        std::vector<std::wstring> there;   // files made in the folder (the plug-in among them when it exists)
        std::vector<std::wstring> listed;  // those of them listed
    };
    const std::vector<std::wstring> all = {L"Quenby.dll", L"Ostrel.dll", L"Pelinor.dll", L"Vantrel.dll", L"modhelper64.exe"};
    std::vector<std::wstring> all_and_more = all;
    all_and_more.insert(all_and_more.end(), {L"tovi.dll", L"other.dll", L"notes.txt"});
    const Case cases[] = {
        {"beside the libraries and the helper", scratch() + L"agent_all\\", L"tovi.dll", all_and_more, all},
        {"named as one of the libraries",
         scratch() + L"agent_named\\",
         L"Quenby.dll",
         {L"Quenby.dll", L"Ostrel.dll"},
         {L"Ostrel.dll"}},
        {"alone", scratch() + L"agent_alone\\", L"tovi.dll", {L"tovi.dll"}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(::CreateDirectoryW(c.folder.c_str(), nullptr));
        for (const std::wstring& f : c.there) {
            WinFileHandle(::CreateFileW((c.folder + f).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr));
        }
        const std::vector<std::wstring> files = gold_host::files_the_agent_runs(c.folder + c.plugin);
        std::vector<std::wstring> in_folder;
        for (std::size_t i = 0; i < files.size(); ++i) {
            const std::string u8(files[i].begin(), files[i].end());
            EXPECT_FALSE(same_path(files[i], c.folder + c.plugin)) << "the plug-in is listed";
            EXPECT_FALSE(under_windows_folder(files[i])) << u8;
            for (std::size_t j = 0; j < i; ++j) EXPECT_FALSE(same_path(files[i], files[j])) << "listed twice: " << u8;
            if (files[i].size() > c.folder.size() && same_path(files[i].substr(0, c.folder.size()), c.folder)) {
                in_folder.push_back(files[i].substr(c.folder.size()));
            }
        }
        EXPECT_EQ(in_folder, c.listed);
    }
    // This program's own folder holds the libraries it runs: each is listed once.
    const std::vector<std::wstring> own = gold_host::files_the_agent_runs(exe_dir() + L"no_such_plugin.dll");
    for (std::size_t i = 0; i < own.size(); ++i) {
        for (std::size_t j = 0; j < i; ++j) {
            EXPECT_FALSE(same_path(own[i], own[j])) << "listed twice: " << std::string(own[i].begin(), own[i].end());
        }
    }
    EXPECT_NE(std::find_if(own.begin(), own.end(),
                           [](const std::wstring& f) { return same_path(f, exe_dir() + L"Quenby.dll"); }),
              own.end());
}

TEST(WriteAccess, GoldhostWarnsOnItsConsoleAboutAPlugInEveryoneMayWrite) {
    // The plug-in (not even a DLL: goldhost stops at loading it, after the check) lets Everyone
    // write; the policy file beside it does not.
    const std::wstring dir = scratch() + L"install";
    ::CreateDirectoryW(dir.c_str(), nullptr);
    const std::wstring logs = dir + L"\\log";
    ::CreateDirectoryW(logs.c_str(), nullptr);
    const std::wstring plugin = dir + L"\\plugin.dll";
    const std::wstring policy = dir + L"\\policy.ini";
    make_file(L"install\\plugin.dll");
    make_file(L"install\\policy.ini");
    ASSERT_TRUE(let_everyone_write(plugin));
    // The 64-bit helper beside it, which Quenby would start: replaced, it answers every question
    // about a 64-bit program.
    const std::wstring helper = dir + L"\\modhelper64.exe";
    make_file(L"install\\modhelper64.exe");
    ASSERT_TRUE(let_everyone_write(helper));

    const std::wstring err_file = scratch() + L"goldhost.err";
    SECURITY_ATTRIBUTES sa{sizeof(sa), nullptr, TRUE};
    WinFileHandle err(::CreateFileW(err_file.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &sa, CREATE_ALWAYS, 0, nullptr));
    ASSERT_TRUE(err);
    const std::wstring args = L"--plugin \"" + plugin + L"\" --policy \"" + policy + L"\" --log-dir \"" + logs +
                              L"\" --run-seconds 1";
    win_test::ChildOptions options;
    options.output = err.get();
    const win_test::ChildProcess goldhost(exe_dir() + L"goldhost.exe", args, options);
    ASSERT_TRUE(goldhost.started());
    const DWORD code = goldhost.wait_exit(30000);
    ASSERT_NE(code, static_cast<DWORD>(STILL_ACTIVE)) << "goldhost did not end";
    err.reset();
    EXPECT_EQ(code, 3u) << "a file that is no DLL cannot be loaded";

    const std::string text = win_test::read_file(err_file);
    const std::string plugin_u8(plugin.begin(), plugin.end());  // the scratch path is ASCII
    const std::string policy_u8(policy.begin(), policy.end());
    const std::wstring everyone_w = Sid(WinWorldSid).name();
    const std::string everyone(everyone_w.begin(), everyone_w.end());
    const std::string warning = "goldhost: warning: the plug-in " + plugin_u8 +
                                " can be written by others than SYSTEM and Administrators: ";
    const std::size_t at = text.find(warning);
    ASSERT_NE(at, std::string::npos) << text;
    const std::string line = text.substr(at, text.find('\n', at) - at);
    EXPECT_NE(line.find(everyone), std::string::npos) << line;
    EXPECT_LT(at, text.find("cannot load the plug-in")) << "the warning comes before the plug-in is loaded";
    const std::string helper_u8(helper.begin(), helper.end());
    const std::size_t helper_at = text.find("goldhost: warning: the agent's file " + helper_u8 +
                                            " can be written by others than SYSTEM and Administrators: ");
    ASSERT_NE(helper_at, std::string::npos) << text;
    const std::string helper_line = text.substr(helper_at, text.find('\n', helper_at) - helper_at);
    EXPECT_NE(helper_line.find(everyone), std::string::npos) << helper_line;
    EXPECT_LT(helper_at, text.find("cannot load the plug-in"));
    // One warning for each file at most, the plug-in's once, none for a file of the Windows folder.
    std::vector<std::string> warned;
    const std::string prefix = "goldhost: warning: ";
    for (std::size_t w = text.find(prefix); w != std::string::npos; w = text.find(prefix, w + 1)) {
        const std::size_t end = text.find(" can be written by others than", w);
        if (end == std::string::npos) continue;
        warned.push_back(text.substr(w + prefix.size(), end - w - prefix.size()));
    }
    for (std::size_t i = 0; i < warned.size(); ++i) {
        for (std::size_t j = 0; j < i; ++j) EXPECT_NE(warned[i], warned[j]) << "warned twice";
        const std::size_t path_at = warned[i].find(":\\");
        if (path_at != std::string::npos && path_at > 0) {
            const std::string path = warned[i].substr(path_at - 1);
            EXPECT_FALSE(under_windows_folder(std::wstring(path.begin(), path.end()))) << warned[i];
        }
    }
    EXPECT_EQ(std::count(warned.begin(), warned.end(), "the plug-in " + plugin_u8), 1);
    // Whatever else may write the policy file here, Everyone may not.
    const std::size_t policy_at = text.find("the policy file " + policy_u8);
    if (policy_at != std::string::npos) {
        const std::string policy_line = text.substr(policy_at, text.find('\n', policy_at) - policy_at);
        EXPECT_EQ(policy_line.find(everyone), std::string::npos) << policy_line;
    }
}

}  // namespace
