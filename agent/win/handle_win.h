// Move-only owners of what Win32 hands out to be given back. One template; a policy says what
// the owned value is, which value means "nothing" and how it is given back:
//   WinHandle        processes, threads, events, mutexes, mappings (null when invalid)
//   WinFileHandle    files, pipes, toolhelp snapshots (INVALID_HANDLE_VALUE when invalid)
//   WinFindHandle    FindFirstFileW searches (FindClose)
//   LocalMemory      memory the system allocated with LocalAlloc for the caller (LocalFree):
//                    security descriptors, SIDs and texts from the conversion functions,
//                    FormatMessageW's buffer
//   MappedView       a view of a file mapping (UnmapViewOfFile)
// and, beside them, owners of other things that must be given back on every way out:
//   ProcessInformation  the process and thread handles CreateProcessW hands back
//   SrwExclusive, SrwShared  an SRW lock held for a scope
//   ScopeGuard       any other clean-up (DeleteProcThreadAttributeList, a slot handed back), run
//                    when the scope ends unless dismissed
// For the agent's Windows code only.
#pragma once

#include <windows.h>

#include <utility>

struct NullHandlePolicy {
    using type = HANDLE;
    static type invalid() { return nullptr; }
    static void close(type h) { ::CloseHandle(h); }
};
struct InvalidValueHandlePolicy {
    using type = HANDLE;
    static type invalid() { return INVALID_HANDLE_VALUE; }
    static void close(type h) { ::CloseHandle(h); }
};
struct FindHandlePolicy {
    using type = HANDLE;
    static type invalid() { return INVALID_HANDLE_VALUE; }
    static void close(type h) { ::FindClose(h); }
};
struct LocalMemoryPolicy {
    using type = void*;
    static type invalid() { return nullptr; }
    static void close(type p) { ::LocalFree(p); }
};
struct MappedViewPolicy {
    using type = void*;
    static type invalid() { return nullptr; }
    static void close(type p) { ::UnmapViewOfFile(p); }
};

template <class Policy>
class BasicWinHandle {
public:
    using type = typename Policy::type;

    BasicWinHandle() noexcept : h_(Policy::invalid()) {}
    explicit BasicWinHandle(type h) noexcept : h_(h) {}
    BasicWinHandle(BasicWinHandle&& o) noexcept : h_(std::exchange(o.h_, Policy::invalid())) {}
    BasicWinHandle& operator=(BasicWinHandle&& o) noexcept {
        if (this != &o) {
            reset(std::exchange(o.h_, Policy::invalid()));
        }
        return *this;
    }
    BasicWinHandle(const BasicWinHandle&) = delete;
    BasicWinHandle& operator=(const BasicWinHandle&) = delete;
    ~BasicWinHandle() { reset(); }

    type get() const noexcept { return h_; }
    // The owned value as a pointer to what it holds (for memory and views).
    template <class T>
    T* as() const noexcept {
        return static_cast<T*>(h_);
    }
    explicit operator bool() const noexcept { return h_ != Policy::invalid() && h_ != nullptr; }
    type release() noexcept { return std::exchange(h_, Policy::invalid()); }
    void reset(type h = Policy::invalid()) noexcept {
        if (h_ != Policy::invalid() && h_ != nullptr) {
            Policy::close(h_);
        }
        h_ = h;
    }

private:
    type h_;
};

using WinHandle = BasicWinHandle<NullHandlePolicy>;
using WinFileHandle = BasicWinHandle<InvalidValueHandlePolicy>;
using WinFindHandle = BasicWinHandle<FindHandlePolicy>;
using LocalMemory = BasicWinHandle<LocalMemoryPolicy>;
using MappedView = BasicWinHandle<MappedViewPolicy>;

// The two handles of a started process. Pass receive() to CreateProcessW (or its siblings); both
// handles it wrote are closed when the owner goes, unless taken out first. Move-only.
class ProcessInformation {
public:
    ProcessInformation() noexcept = default;
    ProcessInformation(ProcessInformation&& o) noexcept : pi_(std::exchange(o.pi_, PROCESS_INFORMATION{})) {}
    ProcessInformation& operator=(ProcessInformation&& o) noexcept {
        if (this != &o) {
            reset();
            pi_ = std::exchange(o.pi_, PROCESS_INFORMATION{});
        }
        return *this;
    }
    ProcessInformation(const ProcessInformation&) = delete;
    ProcessInformation& operator=(const ProcessInformation&) = delete;
    ~ProcessInformation() { reset(); }

    // Closes what is held and hands out the empty record to be filled.
    PROCESS_INFORMATION* receive() noexcept {
        reset();
        return &pi_;
    }
    HANDLE process() const noexcept { return pi_.hProcess; }
    HANDLE thread() const noexcept { return pi_.hThread; }
    DWORD pid() const noexcept { return pi_.dwProcessId; }
    // The process handle, owned by the caller from now on.
    BasicWinHandle<NullHandlePolicy> take_process() noexcept {
        return BasicWinHandle<NullHandlePolicy>(std::exchange(pi_.hProcess, nullptr));
    }
    void reset() noexcept {
        BasicWinHandle<NullHandlePolicy> process(std::exchange(pi_.hProcess, nullptr));
        BasicWinHandle<NullHandlePolicy> thread(std::exchange(pi_.hThread, nullptr));
        pi_ = PROCESS_INFORMATION{};
    }

private:
    PROCESS_INFORMATION pi_{};
};

// An SRW lock held exclusively, or shared, from construction to the end of the scope.
class SrwExclusive {
public:
    explicit SrwExclusive(SRWLOCK& lock) noexcept : lock_(lock) { ::AcquireSRWLockExclusive(&lock_); }
    ~SrwExclusive() { ::ReleaseSRWLockExclusive(&lock_); }
    SrwExclusive(const SrwExclusive&) = delete;
    SrwExclusive& operator=(const SrwExclusive&) = delete;

private:
    SRWLOCK& lock_;
};

class SrwShared {
public:
    explicit SrwShared(SRWLOCK& lock) noexcept : lock_(lock) { ::AcquireSRWLockShared(&lock_); }
    ~SrwShared() { ::ReleaseSRWLockShared(&lock_); }
    SrwShared(const SrwShared&) = delete;
    SrwShared& operator=(const SrwShared&) = delete;

private:
    SRWLOCK& lock_;
};

// Runs `clean_up` once when the scope ends, unless dismiss() was called. `clean_up` must not
// throw. Neither copied nor moved: declare it where the clean-up becomes due,
//   const ScopeGuard drop_list([list] { ::DeleteProcThreadAttributeList(list); });
template <class F>
class ScopeGuard {
public:
    explicit ScopeGuard(F clean_up) noexcept : clean_up_(std::move(clean_up)) {}
    ~ScopeGuard() {
        if (armed_) {
            clean_up_();
        }
    }
    ScopeGuard(const ScopeGuard&) = delete;
    ScopeGuard& operator=(const ScopeGuard&) = delete;

    void dismiss() noexcept { armed_ = false; }

private:
    F clean_up_;
    bool armed_ = true;
};
