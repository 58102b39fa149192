// The core-module question about 64-bit processes, asked by 32-bit code under WOW64, in the
// build's 64-bit wine prefix: through HProcess (Quenby.dll and the real helper beside it) for
// 64-bit and 32-bit targets, and through the helper client (compiled in) with helpers that die,
// hang or lie. The targets are the end-to-end sample programs, 64-bit (../e2e64) and 32-bit
// (../e2e); the prefix's System32 holds the 64-bit core module, its SysWOW64 the 32-bit one.
#include <windows.h>
#include <tlhelp32.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/win/handle.h"
#include "agent/quenby/wow64_modules.h"
#include "quenby/quenby.h"
#include "win_test_support.h"

namespace {

using quenby::wow64::ModuleAnswer;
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
        const std::wstring ready = scratch() + L"\\" + tag + L".started";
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

private:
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

TEST(Wow64Modules, HelperThatDiedIsReplacedOnTheNextQuestion) {
    Sample s(kSamples64 + L"e2e64_ctl_core.exe", L"restart", L"--load-core");
    ModuleHelper helper(helper_options());
    ASSERT_EQ(helper.ask(s.pid(), system_core()), ModuleAnswer::kLoaded);
    const std::uint32_t first = helper.helper_pid();
    ASSERT_NE(first, 0u);
    WinHandle h(::OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, first));
    ASSERT_TRUE(h);
    ::TerminateProcess(h.get(), 9);
    ::WaitForSingleObject(h.get(), 5000);
    // The death shows on the next question: answered "cannot tell", or by a new helper.
    ModuleAnswer a = helper.ask(s.pid(), system_core());
    if (a == ModuleAnswer::kCannotTell) {
        a = helper.ask(s.pid(), system_core());
    }
    EXPECT_EQ(a, ModuleAnswer::kLoaded);
    EXPECT_EQ(helper.starts(), 2u);
    EXPECT_NE(helper.helper_pid(), first);
    EXPECT_EQ(helper.ask(s.pid(), L"C:\\windows\\system32\\NotLoaded.dll"), ModuleAnswer::kNotLoaded);
}

// A helper that never answers, answers out of turn, lies or dies: "cannot tell" within the
// bounds, the helper terminated, and a new one started for the next question.
TEST(Wow64Modules, MisbehavingHelperGivesCannotTellInBoundedTime) {
    Sample s(kSamples64 + L"e2e64_ctl_core.exe", L"bad", L"--load-core");
    for (const wchar_t* mode : {L"silent", L"wrong-pid", L"hang", L"exit", L"garbage", L"liar"}) {
        SCOPED_TRACE(std::string(mode, mode + wcslen(mode)));
        ModuleHelper helper(helper_options(mode));
        for (int round = 1; round <= 2; ++round) {
            const DWORD t0 = ::GetTickCount();
            EXPECT_EQ(helper.ask(s.pid(), system_core()), ModuleAnswer::kCannotTell);
            // Start (1 s at most) plus one call (0.3 s) plus the stop wait, with slack for wine.
            EXPECT_LT(::GetTickCount() - t0, 4000u);
            EXPECT_EQ(helper.helper_pid(), 0u) << "a helper that failed is not kept";
            EXPECT_EQ(helper.starts(), static_cast<unsigned>(round));
        }
    }
}

TEST(Wow64Modules, MissingHelperGivesCannotTell) {
    ModuleHelper helper({exe_dir() + L"no-such-helper.exe", L"", 5000, 300});
    Sample s(kSamples64 + L"e2e64_ctl_core.exe", L"missing", L"--load-core");
    EXPECT_EQ(helper.ask(s.pid(), system_core()), ModuleAnswer::kCannotTell);
    EXPECT_EQ(helper.starts(), 0u);
}

}  // namespace
