// Move-only owners of what Win32 hands out to be given back. One template; a policy says what
// the owned value is, which value means "nothing" and how it is given back:
//   WinHandle        processes, threads, events, mutexes, mappings (null when invalid)
//   WinFileHandle    files, pipes, toolhelp snapshots (INVALID_HANDLE_VALUE when invalid)
//   WinFindHandle    FindFirstFileW searches (FindClose)
//   LocalMemory      memory the system allocated with LocalAlloc for the caller (LocalFree):
//                    security descriptors, SIDs and texts from the conversion functions,
//                    FormatMessageW's buffer
//   MappedView       a view of a file mapping (UnmapViewOfFile)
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
