// Process queries on Win32: one system snapshot for the process list (with each process's
// creation time), a toolhelp snapshot for a parent; everything about one process through one
// quenby::Process (process_win.h), opened for the call and let go at its end. The image path of
// a process that the last list shows is read once and then served from that list's table, as
// long as the lists show the process (same id, same creation time).
#include <windows.h>
#include <tlhelp32.h>
#include <winternl.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "agent/quenby/process/process_list.h"
#include "agent/quenby/process/process_win.h"
#include "agent/quenby/process/system_image.h"
#include "agent/quenby/public/fault_point.h"
#include "agent/quenby/public/loader_list_win.h"
#include "agent/quenby/public/wow64_modules_win.h"
#include "agent/win/grow_buffer.h"
#include "agent/win/handle_win.h"
#include "agent/win/path_win.h"
#include "quenby/henvironment.h"
#include "quenby/hprocess.h"

namespace {

// Tries for one process list: the list can outgrow the buffer between two tries when processes
// start in a burst; each try asks for what the system said it needs, and at least twice as much.
constexpr int kProcessListTries = 8;
constexpr LONG kStatusInfoLengthMismatch = static_cast<LONG>(0xC0000004);  // STATUS_INFO_LENGTH_MISMATCH

// Size of the buffer for the next list, learnt from the last one, so that a list usually takes
// one call. Only a size: the list itself is read afresh every time.
std::atomic<std::size_t> g_process_list_bytes{quenby::process_list_bytes(48 * 1024)};

using QuerySystemInformation = LONG(WINAPI*)(SYSTEM_INFORMATION_CLASS, PVOID, ULONG, PULONG);

QuerySystemInformation query_system_information() {
    static const auto query = reinterpret_cast<QuerySystemInformation>(
        reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "NtQuerySystemInformation")));
    return query;
}

// Exit code of a process that KillProcessByPID ends: not 0, so a parent that waits for it sees a
// failure rather than a normal end.
constexpr UINT kTerminatedExitCode = 1;

// Calls `visit` for every process entry of one fresh snapshot, until it returns false.
// Returns false when no snapshot could be taken.
template <class Visit>
bool walk_processes(Visit visit) {
    WinFileHandle snap(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    if (!snap) {
        return false;
    }
    PROCESSENTRY32W pe{};
    pe.dwSize = sizeof(pe);
    std::size_t seen = 0;
    for (BOOL ok = ::Process32FirstW(snap.get(), &pe); ok && seen < quenby::kMaxSnapshotEntries;
         ok = ::Process32NextW(snap.get(), &pe), ++seen) {
        if (!visit(pe)) {
            break;
        }
    }
    return true;
}

// ".", ".." and '/' resolved without touching the disk; a path that is not a shape the system
// understands is judged as given.
std::u16string full_path_of(const HString& path) {
    const std::wstring full = agent_win::full_path(path.wc_str());
    return std::u16string(full.begin(), full.end());
}

// On 64-bit Windows a 32-bit process that asks for "System32\X.dll" is redirected to
// "SysWOW64\X.dll", and that is the path its module list shows. So when we run under WOW64 the
// SysWOW64 form of a System32 path names the same module. Empty when there is no such form.
HString wow64_equivalent(const HString& module_path) {
    BOOL wow64 = FALSE;
    if (!::IsWow64Process(::GetCurrentProcess(), &wow64) || !wow64) {
        return HString();
    }
    wchar_t sys[MAX_PATH + 1];
    wchar_t wow[MAX_PATH + 1];
    const UINT ns = ::GetSystemDirectoryW(sys, MAX_PATH);
    const UINT nw = ::GetSystemWow64DirectoryW(wow, MAX_PATH);
    if (ns == 0 || ns >= MAX_PATH || nw == 0 || nw >= MAX_PATH) {
        return HString();
    }
    HString system_dir(sys, ns);
    system_dir << L"\\";
    if (!module_path.is_begin_by(system_dir, false)) {
        return HString();
    }
    HString out(wow, nw);
    out << L"\\" << HString(module_path.wc_str() + system_dir.length(), module_path.length() - system_dir.length());
    return out;
}

// What the library knows about the processes of the last list (see ProcessTable): never a
// handle, only ids, creation times and paths.
struct KnownProcesses {
    std::mutex lock;
    quenby::ProcessTable table;
};

KnownProcesses& known() {
    static KnownProcesses* k = new KnownProcesses;  // never destroyed: a thread may still ask at exit
    return *k;
}

}  // namespace

// One system snapshot per list, the one that EnumProcesses and the toolhelp snapshot are made
// from. EnumProcesses fills a guessed buffer and starts again twice as large when it was too
// small, reading every process's counters each time; a toolhelp walk maps and unmaps its snapshot
// for every entry, which under wine costs two server round trips per process.
int HProcess::get_process_list(HList<std::uint32_t>& pids) {
    QUENBY_FAULT_POINT("HProcess::get_process_list");
    const QuerySystemInformation query = query_system_information();
    if (query == nullptr) {
        return -1;
    }
    std::vector<unsigned char> buf(g_process_list_bytes.load(std::memory_order_relaxed));
    for (int attempt = 0; attempt < kProcessListTries; ++attempt) {
        ULONG used = 0;
        const LONG status = query(SystemProcessInformation, buf.data(), static_cast<ULONG>(buf.size()), &used);
        if (status == kStatusInfoLengthMismatch) {
            const std::size_t next =
                agent_win::grow_buffer(buf.size(), quenby::process_list_bytes(used), quenby::kMaxProcessListBytes);
            if (next == 0) {
                return -1;
            }
            buf.assign(next, 0);
            continue;
        }
        if (status < 0) {
            return -1;
        }
        const std::size_t bytes = used != 0 && used < buf.size() ? used : buf.size();
        std::vector<quenby::ListedProcess> listed;
        quenby::processes_in(buf.data(), bytes, offsetof(SYSTEM_PROCESS_INFORMATION, UniqueProcessId), sizeof(HANDLE),
                             offsetof(SYSTEM_PROCESS_INFORMATION, CreateTime), listed);
        for (const quenby::ListedProcess& p : listed) {
            pids.push_back(p.id);
        }
        g_process_list_bytes.store(quenby::process_list_bytes(bytes), std::memory_order_relaxed);
        std::lock_guard<std::mutex> guard(known().lock);
        known().table.listed(listed);
        return 0;
    }
    return -1;
}

HString HProcess::GetFullPathNameByPID(std::uint32_t pid) {
    if (pid == 0) {
        return HString();  // the idle process has no image, and OpenProcess(0) means no process
    }
    {
        std::u16string kept;
        std::lock_guard<std::mutex> guard(known().lock);
        if (known().table.kept_path(pid, kept)) {
            return HString::from_u16(kept);
        }
    }
    const quenby::Process process(pid, quenby::Process::kQuery);
    if (!process) {
        return HString();  // gone, or access refused
    }
    std::uint64_t created = 0;
    bool ended = false;
    const bool timed = process.times(created, ended);
    // A process that has ended lives on as long as anyone holds a handle to it (its parent, say):
    // it has no path, as it runs no program any more.
    const std::wstring path = ended ? std::wstring() : process.image_path();
    if (timed) {
        std::lock_guard<std::mutex> guard(known().lock);
        known().table.path_read(pid, created, std::u16string(path.begin(), path.end()));
    }
    return HString(path.data(), path.size());
}

bool HProcess::is_system_process(const HString& image_path) {
    if (!image_path.not_empty()) {
        return true;
    }
    const HString windows = HEnvironment::GetWindowsDir(false);
    return quenby::is_system_image_path(full_path_of(image_path), windows.to_u16());
}

bool HProcess::is_load_dll_by_pid(std::uint32_t pid, const HString& module_path) {
    if (pid == 0 || !module_path.not_empty()) {
        return false;
    }
    if (quenby::wow64::is_native64_target(pid)) {
        // Only "loaded" is a yes; "cannot tell" is the same no as an unreadable list below.
        return quenby::wow64::is_loaded_in_native64(pid, std::wstring(module_path.wc_str(), module_path.length())) ==
               quenby::ModuleAnswer::loaded;
    }
    const HString redirected = wow64_equivalent(module_path);
    // A target of our own bitness: its loader list, read directly, a few tries at most. A list
    // that does not link up in them is no proof of the core module: not loaded. (No toolhelp
    // walk after it: that follows the process's links without a bound, and a process closed
    // to our memory reads is closed to its snapshot too.)
    std::vector<std::u16string> wanted{module_path.to_u16()};
    if (redirected.not_empty()) {
        wanted.push_back(redirected.to_u16());
    }
    const auto equal = [](const std::u16string& a, const std::u16string& b) {
        return HString::from_u16(a).is_equal(HString::from_u16(b), false);
    };
    const quenby::Process process(pid, quenby::Process::kReadMemory);
    if (!process) {
        return false;
    }
    // Where the PEB of a process of the last list lies is kept (the system's answer, fixed for
    // the process's life), which spares that question. A walk from the kept address that does
    // not link up (the id changed hands since the list, say) is no answer: the system is asked,
    // in what is left of the one time budget of the question.
    const DWORD start = ::GetTickCount();
    std::uint32_t kept = 0;
    bool has_kept = false;
    {
        std::lock_guard<std::mutex> guard(known().lock);
        has_kept = known().table.kept_peb(pid, kept);
    }
    if (has_kept) {
        const quenby::PebQuery kept_peb = [kept](void*, std::uint32_t& peb) {
            peb = kept;
            return true;
        };
        const quenby::ModuleAnswer answer = process.loaded(wanted, equal, 1, kept_peb, quenby::kLoaderListBudgetMs);
        if (answer != quenby::ModuleAnswer::cannot_tell) {
            return answer == quenby::ModuleAnswer::loaded;
        }
    }
    const DWORD spent = ::GetTickCount() - start;
    if (spent >= quenby::kLoaderListBudgetMs) {
        return false;
    }
    const quenby::PebQuery asked_peb = [pid](void* handle, std::uint32_t& peb) {
        if (!quenby::system_peb(handle, peb)) {
            return false;
        }
        std::lock_guard<std::mutex> guard(known().lock);
        known().table.peb_read(pid, peb);
        return true;
    };
    return process.loaded(wanted, equal, quenby::kLoaderListTries, asked_peb, quenby::kLoaderListBudgetMs - spent) ==
           quenby::ModuleAnswer::loaded;
}

int HProcess::KillProcessByPID(std::uint32_t pid) {
    if (pid == 0) {
        return KILL_OPEN_FAILED;
    }
    std::uint64_t expected = 0;
    bool known_id = false;
    {
        std::lock_guard<std::mutex> guard(known().lock);
        known_id = known().table.expected_created(pid, expected);
    }
    // The handle that terminates tells which process it holds: the one whose path was read, or
    // another that took its id since, which is left alone. An id nothing was read about names
    // the process that has it now.
    const quenby::Process process(pid, known_id ? quenby::Process::kTerminate | quenby::Process::kQuery
                                                : quenby::Process::kTerminate);
    if (!process) {
        return KILL_OPEN_FAILED;
    }
    std::uint64_t created = 0;
    bool ended = false;
    if (known_id && (!process.times(created, ended) || created != expected)) {
        return KILL_OTHER_PROCESS;
    }
    return process.terminate(kTerminatedExitCode) ? KILL_OK : KILL_TERMINATE_FAILED;
}

int HProcess::get_parent_pid(std::uint32_t pid, std::uint32_t& parent) {
    bool found = false;
    walk_processes([&](const PROCESSENTRY32W& pe) {
        if (pe.th32ProcessID != pid) {
            return true;
        }
        parent = pe.th32ParentProcessID;
        found = true;
        return false;
    });
    return found ? 0 : -1;
}
