// The owners of agent/win/handle_win.h beyond the handle template: a started process's two handles,
// an SRW lock held for a scope, and the scope guard, each against the real thing under wine.
#include <gtest/gtest.h>

#include <windows.h>

#include <string>

#include "agent/win/handle_win.h"

namespace {

// Probes a raw handle value without using up the handle: the query fails once the value no longer
// names an open handle in this process.
bool open_handle(HANDLE h) {
    DWORD flags = 0;
    return ::GetHandleInformation(h, &flags) != FALSE;
}

// This test program, started suspended (it never runs a line of its own).
bool start_suspended(ProcessInformation& pi) {
    wchar_t exe[MAX_PATH] = {};
    ::GetModuleFileNameW(nullptr, exe, MAX_PATH);
    // The quotes keep a path with spaces as one argument; if the child were ever resumed, the flag
    // would make it list tests, not run them and start children again.
    std::wstring cmd = L"\"" + std::wstring(exe) + L"\" --gtest_list_tests";
    STARTUPINFOW si{};
    si.cb = sizeof(si);
    // CreateProcessW may write into its command line, so it gets the string's own writable buffer.
    return ::CreateProcessW(exe, &cmd[0], nullptr, nullptr, FALSE, CREATE_SUSPENDED, nullptr, nullptr, &si, pi.receive()) !=
           FALSE;
}

TEST(ProcessInformation, ClosesBothHandlesUnlessTheProcessHandleIsTakenOut) {
    HANDLE process = nullptr;
    HANDLE thread = nullptr;
    {
        ProcessInformation pi;
        ASSERT_TRUE(start_suspended(pi));
        process = pi.process();
        thread = pi.thread();
        EXPECT_NE(pi.pid(), 0u);
        EXPECT_TRUE(open_handle(process) && open_handle(thread));
        // Closing handles does not end a process, so the suspended child must be terminated while
        // its handle is still open.
        ASSERT_TRUE(::TerminateProcess(process, 0));
    }
    // Windows can reuse a closed handle's value, so probe before anything opens another handle.
    EXPECT_FALSE(open_handle(process)) << "the process handle outlived its owner";
    EXPECT_FALSE(open_handle(thread)) << "the thread handle outlived its owner";

    WinHandle taken;
    {
        ProcessInformation pi;
        ASSERT_TRUE(start_suspended(pi));
        thread = pi.thread();
        taken = pi.take_process();
        EXPECT_EQ(pi.process(), nullptr);
    }
    EXPECT_FALSE(open_handle(thread));
    ASSERT_TRUE(open_handle(taken.get())) << "the handle taken out belongs to the caller";
    ::TerminateProcess(taken.get(), 0);
    // TerminateProcess returns before the process has ended, hence the bounded wait.
    EXPECT_EQ(::WaitForSingleObject(taken.get(), 30000), WAIT_OBJECT_0);
}

TEST(SrwLockGuards, HoldTheLockForTheirScopeOnly) {
    SRWLOCK lock = SRWLOCK_INIT;
    {
        const SrwExclusive held(lock);
        // SRW locks are not recursive: a blocking acquire here would deadlock this thread, while
        // the try form just reports failure.
        EXPECT_FALSE(::TryAcquireSRWLockShared(&lock)) << "held exclusively";
    }
    {
        const SrwShared held(lock);
        EXPECT_FALSE(::TryAcquireSRWLockExclusive(&lock)) << "held shared";
        ASSERT_TRUE(::TryAcquireSRWLockShared(&lock)) << "a second reader gets in";
        ::ReleaseSRWLockShared(&lock);
    }
    // An exclusive try succeeds only if no holder of either kind is left, so it checks both
    // releases.
    ASSERT_TRUE(::TryAcquireSRWLockExclusive(&lock)) << "free again after both scopes";
    ::ReleaseSRWLockExclusive(&lock);
}

TEST(ScopeGuard, RunsOnceAtTheEndOfItsScopeUnlessDismissed) {
    int runs = 0;
    {
        const ScopeGuard guard([&runs] { ++runs; });
        EXPECT_EQ(runs, 0);
    }
    EXPECT_EQ(runs, 1);
    {
        ScopeGuard guard([&runs] { ++runs; });
        guard.dismiss();
    }
    EXPECT_EQ(runs, 1) << "a dismissed guard runs nothing";
    try {
        // Unwinding destroys the guard before the handler is entered, taking the count from 1 to
        // 2.
        const ScopeGuard guard([&runs] { ++runs; });
        throw 1;
    } catch (int) {
    }
    EXPECT_EQ(runs, 2) << "the guard runs when an exception leaves its scope";
}

}  // namespace
