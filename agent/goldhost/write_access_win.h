// Who besides the machine's administrators may change the files goldhost trusts. A plug-in, a
// policy file or a log folder that an ordinary user can write lets that user replace the code the
// agent runs, the rules it applies, or the evidence it keeps.
#pragma once

#include <string>
#include <vector>

namespace gold_host {

struct WriteAccess {
    bool read = false;                 // false: the security descriptor could not be read
    std::wstring error;                // why not, when read is false
    std::vector<std::wstring> others;  // the principals, by name, that may write other than the trusted ones
};

// Reads the owner and DACL of `path` (a file or folder) and names every principal other than
// SYSTEM, Administrators and TrustedInstaller that an allow ACE gives a write-type right (write
// or append data, add files, delete, delete children, change permissions or owner, generic
// write or all). An OWNER RIGHTS ACE counts for the owner, so it is trusted when the owner is one
// of the three. Inherit-only ACEs do not apply to the object itself and are skipped; a missing
// DACL admits everyone. Deny ACEs are not weighed against allow ACEs, so the report errs towards
// warning. The owner's implicit right to change the DACL is not reported.
WriteAccess who_else_may_write(const std::wstring& path);

// The same judgement on an owner SID and a DACL (an ACL*, null for none) already in memory.
std::vector<std::wstring> who_else_may_write(void* owner_sid, const void* dacl);

// Every file besides the plug-in whose code the agent runs: the four libraries, the runtime DLLs
// and modhelper64.exe beside the plug-in (those that exist), and every module this process has
// loaded from outside the Windows folder (goldhost.exe and the copies beside it). A replaced one
// is as good as a replaced plug-in: modhelper64.exe, say, answers every 64-bit question.
std::vector<std::wstring> files_the_agent_runs(const std::wstring& plugin);

// The files beside goldhost or beside the plug-in that bear the name of a system DLL which the
// libraries load from the system folder only (agent_win::kSystemOnlyDlls): planted there, such a
// file ran inside the agent while the libraries imported those DLLs by name, and it still runs in
// any program of that folder that does.
std::vector<std::wstring> planted_system_dlls(const std::wstring& plugin);
// goldhost's start-up check: one console warning for each of the plug-in, the folder it is
// loaded from, each of files_the_agent_runs, the policy file (when there is one) and the log
// folder that someone else may write, naming who; and one for each planted_system_dlls.
void warn_if_writable_by_others(const std::wstring& plugin, const std::wstring& policy, const std::wstring& log_dir);

}  // namespace gold_host
