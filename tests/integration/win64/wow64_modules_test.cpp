// The core-module question about 64-bit processes, asked by 32-bit code under WOW64, in the
// build's 64-bit wine prefix: through HProcess (Quenby.dll and the real helper beside it) for
// 64-bit and 32-bit targets, and through the helper client (compiled in) with helpers that die,
// hang or lie. The targets are the end-to-end sample programs, 64-bit (../e2e64) and 32-bit
// (../e2e); the prefix's System32 holds the 64-bit core module, its SysWOW64 the 32-bit one.
#include <windows.h>
#include <aclapi.h>
#include <tlhelp32.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <cwctype>
#include <string>
#include <vector>

#include "agent/win/handle_win.h"
#include "agent/quenby/public/loader_list_win.h"
#include "agent/quenby/public/wow64_modules_win.h"
#include "agent/quenby/public/wow64_modules_proto.h"
#include "quenby/quenby.h"
#include "win_test_support.h"

namespace {

using quenby::ModuleAnswer;
using quenby::wow64::ModuleHelper;

using win_test::exe_dir;

std::wstring system_core() {
    wchar_t dir[MAX_PATH];
    const UINT n = ::GetSystemDirectoryW(dir, MAX_PATH);
    return std::wstring(dir, n) + L"\\MorvinCore.dll";
}

// This program's scratch folder (no closing backslash): the samples' ready reports go here. Removed
// with everything in it when the program ends, whatever the tests' outcome.
std::wstring scratch() {
    static const win_test::ScratchDir dir(L"wow64_modules_test");
    return dir.path();
}

// A sample program, started and waited for until it reported that it is ready; terminated when
// it goes out of scope.
class Sample {
public:
    Sample(const std::wstring& exe, const std::wstring& tag, const std::wstring& args = L"") {
        ready_ = scratch() + L"\\" + tag + L".started";
        const std::wstring& ready = ready_;
        ::DeleteFileW(ready.c_str());
        const std::wstring command_args = L"--out \"" + scratch() + L"\" --tag " + tag + L" --life-ms 60000 " + args;
        process_ = win_test::ChildProcess(exe, command_args);
        if (!process_.started()) {
            ADD_FAILURE() << "cannot start " << std::string(exe.begin(), exe.end()) << ": " << process_.start_error();
            return;
        }
        pid_ = process_.pid();
        for (int i = 0; i < 400 && ::GetFileAttributesW(ready.c_str()) == INVALID_FILE_ATTRIBUTES; ++i) {
            if (process_.wait_exit(50) != STILL_ACTIVE) {
                ADD_FAILURE() << "sample " << std::string(tag.begin(), tag.end()) << " ended early";
                pid_ = 0;
                return;
            }
        }
    }
    std::uint32_t pid() const { return pid_; }
    // What the sample wrote into its ready report (TAG.started).
    std::string report() const { return win_test::read_file(ready_); }

private:
    std::wstring ready_;
    win_test::ChildProcess process_;
    std::uint32_t pid_ = 0;
};

// "..", as the folders below are written, resolved: the form in which Windows names an image.
std::wstring full(const std::wstring& path) {
    wchar_t buf[MAX_PATH * 4];
    const DWORD n = ::GetFullPathNameW(path.c_str(), MAX_PATH * 4, buf, nullptr);
    return std::wstring(buf, n);
}

const std::wstring kSamples64 = full(exe_dir() + L"..\\e2e64\\");
const std::wstring kSamples32 = full(exe_dir() + L"..\\e2e\\");

ModuleHelper::Options helper_options(const std::wstring& mode = L"") {
    const std::wstring exe = mode.empty() ? exe_dir() + L"modhelper64.exe"
                                          : exe_dir() + L"..\\win64\\bin\\modhelper64_bad.exe";
    // A misbehaving helper gets a short start: the silent one uses all of it.
    return ModuleHelper::Options{exe, mode, mode.empty() ? 5000u : 1000u, 300};
}

TEST(Wow64Modules, RunsWhereTheTestsAssume) {
    BOOL wow64 = FALSE;
    ASSERT_TRUE(::IsWow64Process(::GetCurrentProcess(), &wow64));
    ASSERT_TRUE(wow64) << "this test needs a 64-bit prefix (scripts/wine-run64)";
}

// What makes the helper necessary: a 32-bit module snapshot of a 64-bit process fails, and the
// old path took that failure for "not loaded". If this ever passes, the helper is still right.
TEST(Wow64Modules, OwnSnapshotOfA64BitProcessFails) {
    Sample s(kSamples64 + L"e2e64_ctl_core.exe", L"snap", L"--load-core");
    ASSERT_NE(s.pid(), 0u);
    WinFileHandle snap(::CreateToolhelp32Snapshot(TH32CS_SNAPMODULE | TH32CS_SNAPMODULE32, s.pid()));
    const DWORD error = ::GetLastError();
    EXPECT_FALSE(snap);
    // Windows says ERROR_PARTIAL_COPY; wine 8 says ERROR_NOACCESS.
    EXPECT_TRUE(error == ERROR_PARTIAL_COPY || error == ERROR_NOACCESS) << error;
}

// Through the library, as the watchdog asks: each kind of program, both bitnesses.
TEST(Wow64Modules, IsLoadDllByPidJudgesBothBitnesses) {
    struct Case {
        const wchar_t* folder_kind;
        const wchar_t* exe;
        const wchar_t* args;
        bool native64;
        bool loaded;
    };
    const Case cases[] = {
        {L"64", L"e2e64_ctl_core.exe", L"--load-core", true, true},
        {L"64", L"e2e64_ctl_nodll.exe", L"", true, false},
        {L"64", L"e2e64_ctl_stray.exe", L"--load-local-core", true, false},  // same name, own folder
        {L"32", L"e2e_ctl_core.exe", L"--load-core", false, true},           // shown as SysWOW64
        {L"32", L"e2e_ctl_nodll.exe", L"", false, false},
    };
    const HString core(system_core().c_str());
    int n = 0;
    for (const Case& c : cases) {
        const std::wstring folder = std::wstring(c.folder_kind) == L"64" ? kSamples64 : kSamples32;
        Sample s(folder + c.exe, L"case" + std::to_wstring(n++), c.args);
        ASSERT_NE(s.pid(), 0u);
        SCOPED_TRACE(std::string(c.exe, c.exe + wcslen(c.exe)));
        EXPECT_EQ(quenby::wow64::is_native64_target(s.pid()), c.native64);
        EXPECT_EQ(HProcess::is_load_dll_by_pid(s.pid(), core), c.loaded);
        // The image path as the 32-bit library reads it, for the path rules and version reads.
        EXPECT_TRUE(HProcess::GetFullPathNameByPID(s.pid()).is_equal(HString((folder + c.exe).c_str()), false));
        if (std::wstring(c.exe) == L"e2e64_ctl_stray.exe") {
            // The helper does see the stray module, under its own path.
            EXPECT_TRUE(HProcess::is_load_dll_by_pid(s.pid(), HString((kSamples64 + L"MorvinCore.dll").c_str())));
        }
    }
    EXPECT_FALSE(HProcess::is_load_dll_by_pid(0x7ffffff0u, core));  // no such process
}

// The 32-bit loader-list reader reads only processes of its own bitness: about a 64-bit process
// (whose loader list it cannot see) it never answers, whatever it would read; about a 32-bit
// process under WOW64 it does.
TEST(Wow64Modules, TheLoaderListReaderAnswersForItsOwnBitnessOnly) {
    const std::wstring core = system_core();
    const std::vector<std::u16string> wanted{std::u16string(core.begin(), core.end())};
    const auto equal = [](const std::u16string& a, const std::u16string& b) {
        return HString::from_u16(a).is_equal(HString::from_u16(b), false);
    };
    struct Case {
        std::wstring exe;
        const wchar_t* args;
        bool own_bitness;
        // The reader is told the PEB address that the sample reports (peb=) in place of the
        // system's answer, which under wine is no address at all for a 64-bit target.
        bool reported_peb;
    };
    const Case cases[] = {
        {kSamples64 + L"e2e64_ctl_core.exe", L"--load-core", false, false},
        {kSamples64 + L"e2e64_ctl_nodll.exe", L"", false, false},
        {kSamples32 + L"e2e_ctl_nodll.exe", L"", true, false},
        // A 64-bit program that shows a 32-bit reader a complete list naming the core module
        // where that reader would look: only the bitness check keeps it from answering "loaded".
        {kSamples64 + L"e2e64_ctl_nodll.exe", L"--tamper-loader forge32", false, true},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.exe.begin(), c.exe.end()));
        Sample s(c.exe, L"bitness" + std::to_wstring(n++), c.args);
        ASSERT_NE(s.pid(), 0u);
        quenby::ModuleAnswer a = quenby::ModuleAnswer::cannot_tell;
        if (c.reported_peb) {
            const std::string report = s.report();
            const std::size_t at = report.find("peb=0x");
            ASSERT_NE(at, std::string::npos) << report;
            const unsigned long long peb = std::strtoull(report.c_str() + at + 6, nullptr, 16);
            ASSERT_NE(peb, 0ull) << report;
            // Where the sample forged the list: its PEB address cut to 32 bits, as a 32-bit reader holds it.
            const quenby::PebQuery reported = [peb](void*, std::uint32_t& out) {
                out = static_cast<std::uint32_t>(peb);
                return true;
            };
            a = quenby::loaded_in_loader_list(s.pid(), wanted, equal, 1, reported);
        } else {
            a = quenby::loaded_in_loader_list(s.pid(), wanted, equal);
        }
        if (c.own_bitness) {
            EXPECT_EQ(a, quenby::ModuleAnswer::not_loaded);
        } else {
            EXPECT_EQ(a, quenby::ModuleAnswer::cannot_tell);
        }
    }
}

TEST(Wow64Modules, HelperThatDiedIsReplacedOnTheNextQuestion) {
    Sample s(kSamples64 + L"e2e64_ctl_core.exe", L"restart", L"--load-core");
    ModuleHelper helper(helper_options());
    ASSERT_EQ(helper.ask(s.pid(), system_core()), ModuleAnswer::loaded);
    const std::uint32_t first = helper.helper_pid();
    ASSERT_NE(first, 0u);
    WinHandle h(::OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, first));
    ASSERT_TRUE(h);
    ::TerminateProcess(h.get(), 9);
    ::WaitForSingleObject(h.get(), 5000);
    // The death shows on the next question: answered "cannot tell", or by a new helper.
    ModuleAnswer a = helper.ask(s.pid(), system_core());
    if (a == ModuleAnswer::cannot_tell) {
        a = helper.ask(s.pid(), system_core());
    }
    EXPECT_EQ(a, ModuleAnswer::loaded);
    EXPECT_EQ(helper.starts(), 2u);
    EXPECT_NE(helper.helper_pid(), first);
    EXPECT_EQ(helper.ask(s.pid(), L"C:\\windows\\system32\\NotLoaded.dll"), ModuleAnswer::not_loaded);
}

// A program that may duplicate the helper's handles copies the helper's end of the pipe, ends
// the helper and answers "loaded" to every question (attack_impostor). The pipe stays open through
// the copy, so the library used to ask the impostor, and a 64-bit program without the core
// module was left alone. Now the helper's end is seen first and a new helper is asked.
TEST(Wow64Modules, AnImpostorOnTheHelpersPipeIsNeverBelieved) {
    Sample s(kSamples64 + L"e2e64_ctl_nodll.exe", L"impostor");
    ASSERT_NE(s.pid(), 0u);
    ModuleHelper helper(helper_options());
    ASSERT_EQ(helper.ask(s.pid(), system_core()), ModuleAnswer::not_loaded);
    const std::uint32_t first = helper.helper_pid();
    ASSERT_NE(first, 0u);
    const std::wstring ready = scratch() + L"\\impostor.txt";
    ::DeleteFileW(ready.c_str());
    win_test::ChildProcess impostor(exe_dir() + L"attack_impostor.exe", std::to_wstring(first) + L" \"" + ready + L"\"");
    ASSERT_TRUE(impostor.started());
    for (int i = 0; i < 600 && win_test::read_file(ready).rfind("ready", 0) != 0; ++i) {
        ASSERT_EQ(impostor.wait_exit(50), static_cast<DWORD>(STILL_ACTIVE)) << "the impostor found no pipe to copy";
    }
    ASSERT_EQ(win_test::read_file(ready).rfind("ready", 0), 0u) << "the impostor did not get ready";

    struct Case {
        const char* what;
        std::wstring module;
    };
    const Case cases[] = {
        {"the core module, which the program never loads", system_core()},
        {"a module nobody loads", L"C:\\windows\\system32\\NotLoaded.dll"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(helper.ask(s.pid(), c.module), ModuleAnswer::not_loaded);
    }
    std::vector<std::wstring> paths;
    EXPECT_EQ(helper.where(s.pid(), L"MorvinCore.dll", paths), ModuleAnswer::not_loaded);
    EXPECT_TRUE(paths.empty());
    EXPECT_EQ(helper.starts(), 2u) << "a new helper answers";
    EXPECT_NE(helper.helper_pid(), first);
    // Nothing was asked of the impostor; its copy of the old pipe broke when the library let go.
    EXPECT_EQ(win_test::read_file(ready).find("asked"), std::string::npos) << win_test::read_file(ready);
    EXPECT_NE(impostor.wait_exit(30000), static_cast<DWORD>(STILL_ACTIVE));
}

// A helper that never answers, answers out of turn, lies or dies: "cannot tell" within the
// bounds, the helper terminated, and a new one started for the next question.
TEST(Wow64Modules, MisbehavingHelperGivesCannotTellInBoundedTime) {
    Sample s(kSamples64 + L"e2e64_ctl_core.exe", L"bad", L"--load-core");
    for (const wchar_t* mode : {L"silent", L"wrong-pid", L"hang", L"exit", L"garbage", L"liar", L"bad-magic"}) {
        SCOPED_TRACE(std::string(mode, mode + wcslen(mode)));
        ModuleHelper helper(helper_options(mode));
        for (int round = 1; round <= 2; ++round) {
            const DWORD t0 = ::GetTickCount();
            EXPECT_EQ(helper.ask(s.pid(), system_core()), ModuleAnswer::cannot_tell);
            // Start (1 s at most) plus one call (0.3 s) plus the stop wait, with slack for wine.
            EXPECT_LT(::GetTickCount() - t0, 4000u);
            EXPECT_EQ(helper.helper_pid(), 0u) << "a helper that failed is not kept";
            EXPECT_EQ(helper.starts(), static_cast<unsigned>(round));
        }
    }
}

namespace mh = quenby::modhelper;

// Where modules of a name are loaded from, as the helper lists them: the whole file name in any
// case, never a name it begins with; and a list longer, or a path longer, than a reply may have
// is no answer.
TEST(Wow64Modules, WhereAModuleIsLoadedFromIsBoundedAndNamedWhole) {
    Sample s(kSamples64 + L"e2e64_ctl_core.exe", L"where", L"--load-core");
    ASSERT_NE(s.pid(), 0u);
    struct Case {
        const char* what;
        const wchar_t* helper;  // the misbehaving helper's mode; empty: the real helper
        std::wstring name;
        ModuleAnswer want;
        std::size_t paths;
    };
    const Case cases[] = {
        {"the core module", L"", L"MorvinCore.dll", ModuleAnswer::loaded, 1},
        {"in any case", L"", L"morvincore.DLL", ModuleAnswer::loaded, 1},
        {"a longer name that begins with it", L"", L"MorvinCore.dll.x", ModuleAnswer::not_loaded, 0},
        {"a name it begins with", L"", L"MorvinCore.dl", ModuleAnswer::not_loaded, 0},
        {"as many paths as a reply may have", L"paths-16", L"MorvinCore.dll", ModuleAnswer::loaded, mh::kMaxWherePaths},
        {"one path more", L"paths-17", L"MorvinCore.dll", ModuleAnswer::cannot_tell, 0},
        {"a path longer than MAX_PATH", L"path-261", L"MorvinCore.dll", ModuleAnswer::cannot_tell, 0},
        {"an empty path", L"path-0", L"MorvinCore.dll", ModuleAnswer::cannot_tell, 0},
        {"a \"more\" that is neither 0 nor 1", L"more-2", L"MorvinCore.dll", ModuleAnswer::cannot_tell, 0},
        {"a reply under the other question's magic", L"bad-magic", L"MorvinCore.dll", ModuleAnswer::cannot_tell, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ModuleHelper helper(helper_options(c.helper));
        std::vector<std::wstring> paths;
        EXPECT_EQ(helper.where(s.pid(), c.name, paths), c.want);
        EXPECT_EQ(paths.size(), c.paths);
        if (std::wstring(c.helper).empty() && c.paths == 1) {
            EXPECT_EQ(::CompareStringOrdinal(paths[0].c_str(), -1, system_core().c_str(), -1, TRUE), CSTR_EQUAL);
        }
    }
}

// The real helper on a pipe of the test's own, asked directly: what it answers to questions that
// the library never sends (the library's own checks are not in the way). Every wait is bounded.
class RawHelper {
public:
    RawHelper() {
        static int counter = 0;
        const std::wstring name = L"\\\\.\\pipe\\wow64-modules-test-" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
                                  std::to_wstring(++counter);
        server_.reset(::CreateNamedPipeW(name.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT,
                                         1, 64 * 1024, 64 * 1024, 0, nullptr));
        SECURITY_ATTRIBUTES inheritable{sizeof(inheritable), nullptr, TRUE};
        WinFileHandle client(
            ::CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, &inheritable, OPEN_EXISTING, 0, nullptr));
        if (!server_ || !client) {
            ADD_FAILURE() << "cannot make the test pipe: " << ::GetLastError();
            return;
        }
        win_test::ChildOptions options;
        options.inherit_handles = true;
        process_ = win_test::ChildProcess(exe_dir() + L"modhelper64.exe",
                                          L"--pipe " + std::to_wstring(static_cast<unsigned long long>(
                                                           reinterpret_cast<std::uintptr_t>(client.get()))),
                                          options);
        client.reset();
        mh::Hello hello{};
        if (!process_.started() || !read(&hello, sizeof hello) || hello.magic != mh::kMagic) {
            ADD_FAILURE() << "the helper did not say hello";
        }
    }

    // The reply to one question; false when none came (the helper ended or said nothing).
    bool ask(const mh::Request& req, const std::wstring& path, mh::Reply& reply) {
        std::vector<unsigned char> out(sizeof req + path.size() * sizeof(wchar_t));
        std::memcpy(out.data(), &req, sizeof req);
        if (!path.empty()) std::memcpy(out.data() + sizeof req, path.data(), path.size() * sizeof(wchar_t));
        DWORD put = 0;
        if (!::WriteFile(server_.get(), out.data(), static_cast<DWORD>(out.size()), &put, nullptr) || put != out.size()) {
            return false;
        }
        return read(&reply, sizeof reply);
    }
    std::uint32_t ask(std::uint32_t pid, const std::wstring& path) {
        static std::uint32_t seq = 100;
        const mh::Request req{mh::kMagic, ++seq, pid, static_cast<std::uint32_t>(path.size())};
        mh::Reply reply{};
        if (!ask(req, path, reply)) {
            ADD_FAILURE() << "no reply";
            return 0xFFFFFFFFu;
        }
        EXPECT_EQ(reply.seq, req.seq);
        return reply.answer;
    }
    DWORD wait_exit() const { return process_.wait_exit(30000); }

private:
    // Waits (30 s at most) until `size` bytes can be read at once; false when the pipe broke.
    bool read(void* to, DWORD size) {
        for (int waited = 0; waited < 30000; waited += 10) {
            DWORD avail = 0;
            if (!::PeekNamedPipe(server_.get(), nullptr, 0, nullptr, &avail, nullptr)) return false;
            if (avail >= size) {
                DWORD got = 0;
                return ::ReadFile(server_.get(), to, size, &got, nullptr) && got == size;
            }
            ::Sleep(10);
        }
        return false;
    }

    WinFileHandle server_;
    win_test::ChildProcess process_;
};

std::wstring upper(std::wstring s) {
    for (wchar_t& c : s) c = static_cast<wchar_t>(::towupper(c));
    return s;
}

TEST(Wow64Modules, TheHelperComparesWholePathsInAnyCaseAndNeverAsksAboutItself) {
    Sample s(kSamples64 + L"e2e64_ctl_core.exe", L"raw", L"--load-core");
    ASSERT_NE(s.pid(), 0u);
    RawHelper helper;
    const std::wstring helper_exe = full(exe_dir() + L"modhelper64.exe");
    struct Case {
        const char* name;
        std::uint32_t pid;
        std::wstring path;
        std::uint32_t want;
    };
    const Case cases[] = {
        {"loaded", s.pid(), system_core(), mh::kLoaded},
        {"loaded, other letter case", s.pid(), upper(system_core()), mh::kLoaded},
        {"a path's beginning", s.pid(), system_core().substr(0, system_core().size() - 1), mh::kNotLoaded},
        // Id 0 would make the snapshot the helper's own module list.
        {"id 0, the helper's own image", 0, helper_exe, mh::kCannotTell},
        {"id 0, a system module", 0, L"C:\\windows\\system32\\ntdll.dll", mh::kCannotTell},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(helper.ask(c.pid, c.path), c.want) << c.name;
    }
}

// The module list names a module in a field of MAX_PATH characters: a longer path comes cut
// short, and a cut path is never taken for the shorter path it happens to spell.
TEST(Wow64Modules, APathCutShortByTheModuleListNeverMatches) {
    std::wstring deep = scratch();
    while (deep.size() < MAX_PATH + 40) {
        deep += L"\\a_folder_deep_enough_for_a_path_longer_than_max_path";
        ASSERT_TRUE(::CreateDirectoryW((L"\\\\?\\" + deep).c_str(), nullptr)) << ::GetLastError();
    }
    const std::wstring local_core = deep + L"\\MorvinCore.dll";
    ASSERT_TRUE(::CopyFileW((kSamples64 + L"MorvinCore.dll").c_str(), (L"\\\\?\\" + local_core).c_str(), FALSE))
        << ::GetLastError();
    Sample s(kSamples64 + L"e2e64_ctl_nodll.exe", L"deep", L"--load-dll \"\\\\?\\" + local_core + L"\"");
    ASSERT_NE(s.pid(), 0u);
    RawHelper helper;
    for (std::size_t cut : {std::size_t(MAX_PATH - 1), std::size_t(MAX_PATH - 2)}) {
        EXPECT_EQ(helper.ask(s.pid(), local_core.substr(0, cut)), mh::kNotLoaded) << "cut to " << cut;
    }
}

// A malformed request gets no answer: the helper ends, with its own exit code, without a reply.
TEST(Wow64Modules, TheHelperAnswersNoMalformedRequest) {
    Sample s(kSamples64 + L"e2e64_ctl_core.exe", L"malformed", L"--load-core");
    ASSERT_NE(s.pid(), 0u);
    const std::wstring core = system_core();
    const std::uint32_t n = static_cast<std::uint32_t>(core.size());
    struct Case {
        const char* name;
        mh::Request req;
    };
    const Case cases[] = {
        {"another magic", {mh::kMagic ^ 1u, 1, s.pid(), n}},
        {"no path", {mh::kMagic, 1, s.pid(), 0}},
        {"a path longer than Windows names", {mh::kMagic, 1, s.pid(), mh::kMaxPathChars + 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RawHelper helper;
        mh::Reply reply{};
        EXPECT_FALSE(helper.ask(c.req, core, reply)) << "answered " << reply.answer;
        EXPECT_EQ(helper.wait_exit(), 3u);
    }
}

// The pipe to the helper lets in SYSTEM and this process's user, and nobody else.
TEST(Wow64Modules, TheHelpersPipeAdmitsSystemAndTheOwnUserOnly) {
    const LocalMemory sd = quenby::wow64::helper_pipe_security();
    ASSERT_TRUE(sd);
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    ASSERT_TRUE(::GetSecurityDescriptorControl(sd.get(), &control, &revision));
    EXPECT_TRUE(control & SE_DACL_PROTECTED);
    BOOL present = FALSE, defaulted = FALSE;
    PACL dacl = nullptr;
    ASSERT_TRUE(::GetSecurityDescriptorDacl(sd.get(), &present, &dacl, &defaulted));
    ASSERT_TRUE(present && dacl != nullptr);

    HANDLE token = nullptr;
    ASSERT_TRUE(::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token));
    WinHandle owned_token(token);
    std::vector<unsigned char> user(256);
    DWORD size = 0;
    ASSERT_TRUE(::GetTokenInformation(token, TokenUser, user.data(), static_cast<DWORD>(user.size()), &size));
    const PSID own = reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid;
    unsigned char system_sid[SECURITY_MAX_SID_SIZE];
    DWORD system_size = sizeof system_sid;
    ASSERT_TRUE(::CreateWellKnownSid(WinLocalSystemSid, nullptr, system_sid, &system_size));

    ASSERT_EQ(dacl->AceCount, 2u);
    bool system = false, self = false;
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
        void* ace = nullptr;
        ASSERT_TRUE(::GetAce(dacl, i, &ace));
        auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
        ASSERT_EQ(allowed->Header.AceType, ACCESS_ALLOWED_ACE_TYPE);
        const PSID sid = &allowed->SidStart;
        system = system || ::EqualSid(sid, system_sid);
        self = self || ::EqualSid(sid, own);
        EXPECT_TRUE(::EqualSid(sid, system_sid) || ::EqualSid(sid, own)) << "an entry for another principal";
    }
    EXPECT_TRUE(system);
    EXPECT_TRUE(self);
}

TEST(Wow64Modules, MissingHelperGivesCannotTell) {
    ModuleHelper helper({exe_dir() + L"no-such-helper.exe", L"", 5000, 300});
    Sample s(kSamples64 + L"e2e64_ctl_core.exe", L"missing", L"--load-core");
    EXPECT_EQ(helper.ask(s.pid(), system_core()), ModuleAnswer::cannot_tell);
    EXPECT_EQ(helper.starts(), 0u);
}

}  // namespace
