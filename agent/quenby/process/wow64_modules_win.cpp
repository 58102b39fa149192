// Module queries about 64-bit processes from the 32-bit library under WOW64.
//
// Why a helper program: a 32-bit process sees only the low 4 GiB of a 64-bit process, and the
// 64-bit loader's module list (and the PEB that leads to it) lies above them; the module
// snapshot refuses with ERROR_PARTIAL_COPY. The WOW64 calls that read 64-bit memory need the
// 64-bit PEB's address, which only NtWow64QueryInformationProcess64 gives, an undocumented call
// that wine does not even provide. A 64-bit program of ours uses the documented module snapshot
// as any 64-bit tool does, so it holds on every 64-bit Windows.
//
// The pipe: a named pipe with a random name, created with FILE_FLAG_FIRST_PIPE_INSTANCE (we fail
// rather than join a pipe someone else created under that name), one instance, remote clients
// refused, a DACL for SYSTEM and our own user only. We open its client end ourselves before the
// helper exists: with one instance, our open succeeding proves nobody else holds it, and once it
// is connected nobody else can connect. The helper receives that end by inheritance, limited to
// this one handle, and opens nothing by name; so whatever answers on the pipe is the program we
// started from our own folder, or nothing.
//
// Bounds: every read and write is overlapped and waited for with a deadline; a helper that
// misses it, answers out of turn or dies is terminated, the question answered cannot_tell, and
// the next question starts a new helper.
//
// Who answers: a process that may duplicate the helper's handles can copy the helper's end of
// the pipe, end the helper and answer in its place, and the pipe would not break, as the copy
// keeps it open. So the pipe is trusted only while the helper process we started runs: we hold
// its process handle, so its id cannot be reused, and we look at it before each question and
// after each answer; an answer read while or after it ended is dropped, unread by the caller,
// and a new helper (with a new pipe) asked instead. (The pipe itself cannot tell: its client end
// was opened by this process, so the pipe names this process as its client whoever holds the
// end now.)
#define _CRT_RAND_S
#include "agent/quenby/public/wow64_modules_win.h"

#include <sddl.h>
#include <stdlib.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "agent/win/path_win.h"

#include "agent/quenby/public/wow64_modules_proto.h"

#ifdef QUENBY_BUILD
#include "agent/quenby/log/log_rate_limit.h"
#include "agent/quenby/public/log_line.h"
#endif

namespace quenby::wow64 {
namespace {

namespace mh = quenby::modhelper;

constexpr wchar_t kHelperName[] = L"modhelper64.exe";
// A 64-bit program's first start under wine loads the 64-bit side of the prefix; on Windows it
// takes milliseconds. Only the first question waits for it.
constexpr DWORD kStartTimeoutMs = 5000;
// One module snapshot takes milliseconds; a helper this late is stuck.
constexpr DWORD kCallTimeoutMs = 1000;
// How long the helper's end is waited for once it was told to terminate.
constexpr DWORD kStopWaitMs = 1000;

bool self_is_wow64() {
    static const bool wow64 = [] {
        BOOL w = FALSE;
        return ::IsWow64Process(::GetCurrentProcess(), &w) && w;
    }();
    return wow64;
}

}  // namespace

// "D:P(A;;GA;;;SY)(A;;GA;;;<our user>)": protected, nothing inherited from the pipe's folder.
LocalMemory helper_pipe_security() {
    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) {
        return LocalMemory();
    }
    WinHandle owned_token(token);
    DWORD size = 0;
    ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    if (size == 0) {
        return LocalMemory();
    }
    std::vector<unsigned char> buf(size);
    if (!::GetTokenInformation(token, TokenUser, buf.data(), size, &size)) {
        return LocalMemory();
    }
    wchar_t* sid_text = nullptr;
    if (!::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid, &sid_text)) {
        return LocalMemory();
    }
    const LocalMemory sid_owner(sid_text);
    const std::wstring sddl = std::wstring(L"D:P(A;;GA;;;SY)(A;;GA;;;") + sid_text + L")";
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sd, nullptr)) {
        return LocalMemory();
    }
    return LocalMemory(sd);
}

namespace {

std::wstring random_pipe_name() {
    std::wstring name = L"\\\\.\\pipe\\quenby-modhelper-" + std::to_wstring(::GetCurrentProcessId());
    for (int i = 0; i < 4; ++i) {
        unsigned int r = 0;
        if (rand_s(&r) != 0) {
            return std::wstring();
        }
        wchar_t part[9];
        swprintf(part, 9, L"%08x", r);
        name += L'-';
        name += part;
    }
    return name;
}

// The folder of this DLL, without a closing separator; empty when it cannot be told.
std::wstring own_folder() {
    std::wstring folder = agent_win::module_folder(agent_win::module_of(reinterpret_cast<const void*>(&own_folder)));
    if (!folder.empty()) {
        folder.pop_back();
    }
    return folder;
}

DWORD remaining(DWORD deadline_tick) {
    const LONG left = static_cast<LONG>(deadline_tick - ::GetTickCount());
    return left > 0 ? static_cast<DWORD>(left) : 0;
}

}  // namespace

bool is_native64_target(std::uint32_t pid) {
    if (!self_is_wow64() || pid == 0) {
        return false;
    }
    WinHandle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
    BOOL target_wow64 = TRUE;
    if (!process || !::IsWow64Process(process.get(), &target_wow64)) {
        return false;
    }
    // On 64-bit Windows every process that is not under WOW64 is a native 64-bit one.
    return !target_wow64;
}

namespace {

#ifdef QUENBY_BUILD
// The library's log hears of each helper found ended under its pipe, a few a minute at most: a
// program that ends the helper over and over must not push the log's evidence out. (Only in
// the DLL: our programs that compile the helper's client in have their own log, or none.)
void log_helper_ended(std::uint32_t pid) {
    static std::mutex lock;
    static LogRateLimiter limiter(5, 60u * 1000u);
    std::uint64_t held_back = 0;
    {
        const std::lock_guard<std::mutex> held(lock);
        if (!limiter.admit(::GetTickCount64(), held_back)) {
            return;
        }
    }
    log_line(kLogWarn, L"HProcess", __LINE__,
             HString(L"the 64-bit module helper (pid ") + HString(static_cast<unsigned int>(pid)) +
                 HString(L") ended while its pipe was still open; what comes on that pipe is not believed, and a new "
                         L"helper is started") +
                 HString::from_u16(held_back_note(held_back)));
}
#endif

ModuleHelper& shared_helper() {
    static ModuleHelper helper([] {
        const std::wstring folder = own_folder();
        ModuleHelper::Options options{folder.empty() ? std::wstring() : folder + L"\\" + kHelperName, L"",
                                      kStartTimeoutMs, kCallTimeoutMs};
#ifdef QUENBY_BUILD
        options.helper_ended = &log_helper_ended;
#endif
        return options;
    }());
    return helper;
}

ModuleAnswer answer_of(std::uint32_t answer) {
    switch (answer) {
        case mh::kLoaded: return ModuleAnswer::loaded;
        case mh::kNotLoaded: return ModuleAnswer::not_loaded;
        default: return ModuleAnswer::cannot_tell;
    }
}

}  // namespace

ModuleAnswer is_loaded_in_native64(std::uint32_t pid, const std::wstring& module_path) {
    return shared_helper().ask(pid, module_path);
}

ModuleAnswer loaded_from_in_native64(std::uint32_t pid, const std::wstring& name, std::vector<std::wstring>& paths) {
    return shared_helper().where(pid, name, paths);
}

ModuleHelper::ModuleHelper(Options options) : options_(std::move(options)) {}

// Runs at library unload too, under the loader lock: close, never wait. The helper sees its
// pipe break and ends by itself.
ModuleHelper::~ModuleHelper() {
    if (process_) {
        ::TerminateProcess(process_.get(), 0);
    }
}

std::uint32_t ModuleHelper::helper_pid() {
    std::lock_guard<std::mutex> lock(mutex_);
    return helper_pid_;
}

unsigned ModuleHelper::starts() {
    std::lock_guard<std::mutex> lock(mutex_);
    return starts_;
}

void ModuleHelper::stop_locked() {
    pipe_.reset();
    if (process_) {
        ::TerminateProcess(process_.get(), 1);
        ::WaitForSingleObject(process_.get(), kStopWaitMs);
    }
    process_.reset();
    helper_pid_ = 0;
}

namespace {

// The server end: first instance of its name, one instance, no remote clients.
WinFileHandle create_helper_pipe(const std::wstring& name, SECURITY_ATTRIBUTES& sa) {
    return WinFileHandle(::CreateNamedPipeW(name.c_str(),
                                            PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
                                            PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1,
                                            64 * 1024, 64 * 1024, 0, &sa));
}

// Our own open of the client end, the one the helper inherits.
WinFileHandle open_helper_client(const std::wstring& name, SECURITY_ATTRIBUTES& sa) {
    return WinFileHandle(::CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, &sa, OPEN_EXISTING,
                                       SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr));
}

// The client is in already; this only completes the server's side of the connection.
bool complete_connection(HANDLE server, HANDLE event) {
    OVERLAPPED ov{};
    ov.hEvent = event;
    if (!::ConnectNamedPipe(server, &ov) && ::GetLastError() != ERROR_PIPE_CONNECTED) {
        ::CancelIoEx(server, &ov);
        DWORD ignored = 0;
        ::GetOverlappedResult(server, &ov, &ignored, TRUE);
        return false;
    }
    return true;
}

// An attribute list of one attribute in `storage`; null when it cannot be made.
LPPROC_THREAD_ATTRIBUTE_LIST new_attribute_list(std::vector<unsigned char>& storage) {
    SIZE_T list_size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &list_size);
    storage.assign(list_size, 0);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
    if (list_size == 0 || !::InitializeProcThreadAttributeList(list, 1, 0, &list_size)) {
        return nullptr;
    }
    return list;
}

// Starts the helper with `inherit` as the one handle it inherits (`inherit` must outlive
// `list`); the handle is inheritable only for the moment of the start.
bool start_helper_process(const ModuleHelper::Options& options, HANDLE& inherit, LPPROC_THREAD_ATTRIBUTE_LIST list,
                          ProcessInformation& pi) {
    const bool listed = ::UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, &inherit, sizeof(inherit),
                                                    nullptr, nullptr) != FALSE;
    std::wstring cmd = L"\"" + options.exe + L"\" --pipe " +
                       std::to_wstring(static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(inherit)));
    if (!options.extra_args.empty()) {
        cmd += L" " + options.extra_args;
    }
    STARTUPINFOEXW si{};
    si.StartupInfo.cb = sizeof(si);
    si.lpAttributeList = list;
    BOOL started = FALSE;
    if (listed && ::SetHandleInformation(inherit, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT)) {
        started = ::CreateProcessW(options.exe.c_str(), &cmd[0], nullptr, nullptr, TRUE,
                                   CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT, nullptr, nullptr, &si.StartupInfo,
                                   pi.receive());
        ::SetHandleInformation(inherit, HANDLE_FLAG_INHERIT, 0);
    }
    return started != FALSE;
}

bool hello_is_from(const mh::Hello& hello, DWORD pid) {
    return hello.magic == mh::kMagic && hello.version == mh::kVersion && hello.pid == pid;
}

}  // namespace

bool ModuleHelper::start_locked() {
    if (options_.exe.empty()) {
        return false;
    }
    if (!event_) {
        event_.reset(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
        if (!event_) {
            return false;
        }
    }
    const LocalMemory sd = helper_pipe_security();
    const std::wstring name = random_pipe_name();
    if (!sd || name.empty()) {
        return false;
    }
    SECURITY_ATTRIBUTES sa{sizeof(sa), sd.get(), FALSE};
    WinFileHandle server = create_helper_pipe(name, sa);
    if (!server) {
        return false;
    }
    WinFileHandle client = open_helper_client(name, sa);
    if (!client) {
        return false;  // someone else got there first, or the pipe is not what we made
    }
    if (!complete_connection(server.get(), event_.get())) {
        return false;
    }

    // Handed to the helper alone: another thread's CreateProcess can at most catch it in the
    // moment it is inheritable.
    std::vector<unsigned char> list_buf;
    const LPPROC_THREAD_ATTRIBUTE_LIST list = new_attribute_list(list_buf);
    if (list == nullptr) {
        return false;
    }
    const ScopeGuard delete_list([list] { ::DeleteProcThreadAttributeList(list); });
    HANDLE inherit = client.get();
    ProcessInformation pi;
    if (!start_helper_process(options_, inherit, list, pi)) {
        return false;
    }
    process_ = pi.take_process();
    helper_pid_ = pi.pid();
    ++starts_;
    client.reset();  // from now on only the helper holds that end: its death breaks the pipe
    pipe_ = std::move(server);

    mh::Hello hello{};
    if (!transfer_locked(false, &hello, sizeof hello, ::GetTickCount() + options_.start_timeout_ms) ||
        !hello_is_from(hello, pi.pid())) {
        stop_locked();
        return false;
    }
    return true;
}

bool ModuleHelper::transfer_locked(bool write, void* buf, DWORD size, DWORD deadline_tick) {
    auto* p = static_cast<unsigned char*>(buf);
    while (size > 0) {
        OVERLAPPED ov{};
        ov.hEvent = event_.get();
        ::ResetEvent(event_.get());
        const BOOL ok = write ? ::WriteFile(pipe_.get(), p, size, nullptr, &ov)
                              : ::ReadFile(pipe_.get(), p, size, nullptr, &ov);
        if (!ok && ::GetLastError() != ERROR_IO_PENDING) {
            return false;  // broken pipe: the helper is gone
        }
        DWORD done = 0;
        if (::WaitForSingleObject(event_.get(), remaining(deadline_tick)) != WAIT_OBJECT_0) {
            ::CancelIoEx(pipe_.get(), &ov);
            ::GetOverlappedResult(pipe_.get(), &ov, &done, TRUE);  // the buffer is ours again
            return false;
        }
        if (!::GetOverlappedResult(pipe_.get(), &ov, &done, FALSE) || done == 0) {
            return false;
        }
        p += done;
        size -= done;
    }
    return true;
}

bool ModuleHelper::question_locked(std::uint32_t magic, std::uint32_t pid, const std::wstring& text,
                                   std::uint32_t& answer, DWORD deadline_tick) {
    mh::Request req{magic, ++seq_, pid, static_cast<std::uint32_t>(text.size())};
    std::vector<unsigned char> out(sizeof req + text.size() * sizeof(wchar_t));
    std::memcpy(out.data(), &req, sizeof req);
    std::memcpy(out.data() + sizeof req, text.data(), text.size() * sizeof(wchar_t));
    mh::Reply reply{};
    if (!transfer_locked(true, out.data(), static_cast<DWORD>(out.size()), deadline_tick) ||
        !transfer_locked(false, &reply, sizeof reply, deadline_tick) || reply.magic != magic || reply.seq != req.seq ||
        reply.answer > mh::kCannotTell) {
        stop_locked();
        return false;
    }
    answer = reply.answer;
    return true;
}

bool ModuleHelper::helper_still_runs_locked() {
    if (process_ && ::WaitForSingleObject(process_.get(), 0) == WAIT_TIMEOUT) {
        return true;
    }
    const std::uint32_t ended = helper_pid_;
    stop_locked();
    if (options_.helper_ended != nullptr) {
        options_.helper_ended(ended);
    }
    return false;
}

bool ModuleHelper::running_helper_locked() {
    if (pipe_ && !helper_still_runs_locked()) {
        return start_locked();
    }
    return pipe_ || start_locked();
}

ModuleAnswer ModuleHelper::answer_from_running_helper_locked(const std::function<bool(std::uint32_t&)>& question) {
    // A second round only when the helper was found ended after its answer: the new one is asked.
    for (int round = 0; round < 2; ++round) {
        if (!running_helper_locked()) {
            return ModuleAnswer::cannot_tell;
        }
        std::uint32_t answer = mh::kCannotTell;
        if (!question(answer)) {
            return ModuleAnswer::cannot_tell;
        }
        if (helper_still_runs_locked()) {
            return answer_of(answer);
        }
    }
    return ModuleAnswer::cannot_tell;
}

ModuleAnswer ModuleHelper::ask(std::uint32_t pid, const std::wstring& module_path) {
    if (pid == 0 || module_path.empty() || module_path.size() > mh::kMaxPathChars) {
        return ModuleAnswer::cannot_tell;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    return answer_from_running_helper_locked([&](std::uint32_t& answer) {
        return question_locked(mh::kMagic, pid, module_path, answer, ::GetTickCount() + options_.call_timeout_ms);
    });
}

ModuleAnswer ModuleHelper::where(std::uint32_t pid, const std::wstring& name, std::vector<std::wstring>& paths) {
    paths.clear();
    if (pid == 0 || name.empty() || name.size() > mh::kMaxPathChars) {
        return ModuleAnswer::cannot_tell;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    const ModuleAnswer answer = answer_from_running_helper_locked([&](std::uint32_t& a) {
        paths.clear();  // nothing of an answer that was not taken
        return where_locked(pid, name, a, paths);
    });
    if (answer == ModuleAnswer::cannot_tell) {
        paths.clear();
    }
    return answer;
}

bool ModuleHelper::where_locked(std::uint32_t pid, const std::wstring& name, std::uint32_t& answer,
                                std::vector<std::wstring>& paths) {
    const DWORD deadline = ::GetTickCount() + options_.call_timeout_ms;
    if (!question_locked(mh::kWhereMagic, pid, name, answer, deadline)) {
        return false;
    }
    // The paths, bounded in number and length: a helper that sends more is stopped.
    for (bool more = answer == mh::kLoaded; more;) {
        mh::PathHead head{};
        if (paths.size() >= mh::kMaxWherePaths || !transfer_locked(false, &head, sizeof head, deadline) ||
            head.path_chars == 0 || head.path_chars > MAX_PATH || head.more > 1) {
            stop_locked();
            paths.clear();
            return false;
        }
        std::wstring path(head.path_chars, L'\0');
        if (!transfer_locked(false, &path[0], head.path_chars * sizeof(wchar_t), deadline)) {
            stop_locked();
            paths.clear();
            return false;
        }
        paths.push_back(std::move(path));
        more = head.more == 1;
    }
    return true;
}

}  // namespace quenby::wow64
