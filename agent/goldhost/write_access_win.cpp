#include <windows.h>

#include <aclapi.h>
#include <sddl.h>
#include <tlhelp32.h>

#include <cwchar>

#include "agent/cli/console_win.h"
#include "agent/goldhost/write_access_win.h"
#include "agent/text/path.h"
#include "agent/win/handle_win.h"
#include "agent/win/path_win.h"
#include "agent/win/system_dll_win.h"

namespace gold_host {

namespace {

// Rights that let a principal change what is in the object, remove it, or give itself more.
constexpr ACCESS_MASK kWriteRights = FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_DELETE_CHILD | DELETE | WRITE_DAC |
                                     WRITE_OWNER | GENERIC_WRITE | GENERIC_ALL;

// NT SERVICE\TrustedInstaller, which owns the system's own files.
constexpr wchar_t kTrustedInstallerSid[] = L"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464";

bool is_well_known(PSID sid, WELL_KNOWN_SID_TYPE type) { return ::IsWellKnownSid(sid, type) != FALSE; }

bool is_trusted(PSID sid) {
    if (is_well_known(sid, WinLocalSystemSid) || is_well_known(sid, WinBuiltinAdministratorsSid)) {
        return true;
    }
    PSID ti = nullptr;
    if (!::ConvertStringSidToSidW(kTrustedInstallerSid, &ti)) {
        return false;
    }
    const LocalMemory owner(ti);
    return ::EqualSid(sid, ti) != FALSE;
}

std::wstring name_of(PSID sid) {
    wchar_t name[256], domain[256];
    DWORD name_len = 256, domain_len = 256;
    SID_NAME_USE use;
    if (::LookupAccountSidW(nullptr, sid, name, &name_len, domain, &domain_len, &use)) {
        return domain_len > 0 && domain[0] != 0 ? std::wstring(domain) + L"\\" + name : std::wstring(name);
    }
    wchar_t* text = nullptr;
    if (::ConvertSidToStringSidW(sid, &text)) {
        const LocalMemory owner(text);
        return text;
    }
    return L"(unknown account)";
}

void add_once(std::vector<std::wstring>& names, const std::wstring& n) {
    for (const std::wstring& have : names) {
        if (have == n) return;
    }
    names.push_back(n);
}

void warn(const wchar_t* what, const std::wstring& path) {
    const WriteAccess a = who_else_may_write(path);
    if (!a.read) {
        gold_cli::err_line(L"goldhost: warning: cannot check who may write " + std::wstring(what) + L" " + path + L": " +
                           a.error);
        return;
    }
    if (a.others.empty()) {
        return;
    }
    std::wstring who;
    for (const std::wstring& n : a.others) {
        who += (who.empty() ? L"" : L", ") + n;
    }
    gold_cli::err_line(L"goldhost: warning: " + std::wstring(what) + L" " + path +
                       L" can be written by others than SYSTEM and Administrators: " + who);
}

}  // namespace

std::vector<std::wstring> who_else_may_write(void* owner_sid, const void* dacl_bytes) {
    const PSID owner = owner_sid;
    const ACL* dacl = static_cast<const ACL*>(dacl_bytes);
    std::vector<std::wstring> others;
    if (dacl == nullptr) {
        others.push_back(L"Everyone (no access list)");
        return others;
    }
    const bool owner_trusted = owner != nullptr && is_trusted(owner);
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
        ACE_HEADER* ace = nullptr;
        if (!::GetAce(const_cast<ACL*>(dacl), i, reinterpret_cast<void**>(&ace)) ||
            (ace->AceFlags & INHERIT_ONLY_ACE) != 0) {
            continue;
        }
        if (ace->AceType != ACCESS_ALLOWED_ACE_TYPE && ace->AceType != ACCESS_ALLOWED_CALLBACK_ACE_TYPE) {
            continue;
        }
        // Both types share the layout up to the SID.
        const ACCESS_ALLOWED_ACE* allow = reinterpret_cast<const ACCESS_ALLOWED_ACE*>(ace);
        PSID sid = const_cast<DWORD*>(&allow->SidStart);
        if ((allow->Mask & kWriteRights) == 0 || is_trusted(sid)) {
            continue;
        }
        // OWNER RIGHTS stands for the owner; CREATOR OWNER only ever matters to inheritance.
        if (is_well_known(sid, WinCreatorOwnerSid) || (is_well_known(sid, WinCreatorOwnerRightsSid) && owner_trusted)) {
            continue;
        }
        add_once(others, name_of(sid));
    }
    return others;
}

WriteAccess who_else_may_write(const std::wstring& path) {
    WriteAccess out;
    PSID owner = nullptr;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    const DWORD rc = ::GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT,
                                             OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner, nullptr, &dacl,
                                             nullptr, &sd);
    if (rc != ERROR_SUCCESS) {
        out.error = gold_cli::error_text(rc);
        return out;
    }
    const LocalMemory sd_owner(sd);
    out.read = true;
    out.others = who_else_may_write(owner, dacl);
    return out;
}

namespace {

bool same_path(const std::wstring& a, const std::wstring& b) {
    return ::CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(), static_cast<int>(b.size()), TRUE) ==
           CSTR_EQUAL;
}

bool under_windows_folder(const std::wstring& path) {
    wchar_t dir[MAX_PATH + 1];
    const UINT n = ::GetSystemWindowsDirectoryW(dir, MAX_PATH);
    if (n == 0 || n >= MAX_PATH) {
        return false;
    }
    const std::wstring prefix = std::wstring(dir, n) + L"\\";
    return path.size() > prefix.size() && same_path(path.substr(0, prefix.size()), prefix);
}

// The modules this process has loaded from outside the Windows folder (its own image, the
// runtime DLLs and the libraries it imports): all of them run with the agent's rights.
std::vector<std::wstring> own_modules() {
    std::vector<std::wstring> out;
    WinFileHandle snap(::CreateToolhelp32Snapshot(TH32CS_SNAPMODULE, 0));
    if (!snap) {
        return out;
    }
    MODULEENTRY32W me{};
    me.dwSize = sizeof(me);
    for (BOOL ok = ::Module32FirstW(snap.get(), &me); ok; ok = ::Module32NextW(snap.get(), &me)) {
        const std::wstring path(me.szExePath, ::wcsnlen(me.szExePath, MAX_PATH));
        if (!path.empty() && !under_windows_folder(path)) {
            out.push_back(path);
        }
    }
    return out;
}

std::wstring name_of_file(const std::wstring& path) {
    const std::size_t cut = path.find_last_of(L"\\/");
    return cut == std::wstring::npos ? path : path.substr(cut + 1);
}

}  // namespace

std::vector<std::wstring> files_the_agent_runs(const std::wstring& plugin) {
    // Beside the plug-in: the libraries it imports (found in its folder first), the 64-bit
    // helper Quenby starts from there, and the runtime DLLs, whose names are those this
    // process loaded its own copies under.
    std::vector<std::wstring> names{L"Quenby.dll", L"Ostrel.dll", L"Pelinor.dll", L"Vantrel.dll", L"modhelper64.exe"};
    const std::vector<std::wstring> loaded = own_modules();
    for (const std::wstring& m : loaded) {
        names.push_back(name_of_file(m));
    }
    std::vector<std::wstring> files;
    const auto add = [&files](const std::wstring& path) {
        for (const std::wstring& have : files) {
            if (same_path(have, path)) return;
        }
        files.push_back(path);
    };
    const std::wstring folder = agent_text::set_closing_separator(agent_text::folder_of(plugin), true);
    for (const std::wstring& n : names) {
        const std::wstring path = folder + n;
        if (!same_path(path, plugin) && ::GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES) {
            add(path);
        }
    }
    for (const std::wstring& m : loaded) {
        add(m);
    }
    return files;
}

std::vector<std::wstring> planted_system_dlls(const std::wstring& plugin) {
    // goldhost's folder (module_folder ends in a separator) and the plug-in's, once each.
    std::vector<std::wstring> folders{agent_win::module_folder(nullptr)};
    const std::wstring plugin_folder = agent_text::set_closing_separator(agent_text::folder_of(plugin), true);
    if (folders[0].empty() || !same_path(folders[0], plugin_folder)) {
        folders.push_back(plugin_folder);
    }
    std::vector<std::wstring> found;
    for (const std::wstring& folder : folders) {
        if (folder.empty()) continue;
        for (const wchar_t* name : agent_win::kSystemOnlyDlls) {
            const std::wstring path = folder + name;
            if (::GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES) {
                found.push_back(path);
            }
        }
    }
    return found;
}

void warn_if_writable_by_others(const std::wstring& plugin, const std::wstring& policy, const std::wstring& log_dir) {
    warn(L"the plug-in", plugin);
    // The folder as Windows writes it, without the closing separator but a drive root with it
    // ("C:\", not "C:", which is the current folder of drive C); "." for a bare file name.
    const std::wstring folder = agent_text::folder_of(plugin);
    warn(L"the plug-in's folder", folder.empty() ? std::wstring(L".") : agent_text::set_closing_separator(folder, false));
    for (const std::wstring& file : files_the_agent_runs(plugin)) {
        warn(L"the agent's file", file);
    }
    if (::GetFileAttributesW(policy.c_str()) != INVALID_FILE_ATTRIBUTES) {
        warn(L"the policy file", policy);
    }
    warn(L"the log folder", log_dir);
    for (const std::wstring& file : planted_system_dlls(plugin)) {
        gold_cli::err_line(L"goldhost: warning: " + file +
                           L" has the name of a system DLL: the agent's libraries take theirs from the system folder "
                           L"only, but a program of that folder that imports it by name runs this file");
    }
}

}  // namespace gold_host
