// Move-only owner of a Win32 handle. The invalid value is a policy: snapshot and file handles
// are invalid as INVALID_HANDLE_VALUE, process, thread, event and mapping handles as null.
// For the agent's Windows code only (include after <windows.h>).
#pragma once

#include <windows.h>

#include <utility>

struct NullHandlePolicy {
    static HANDLE invalid() { return nullptr; }
};
struct InvalidValueHandlePolicy {
    static HANDLE invalid() { return INVALID_HANDLE_VALUE; }
};

template <class Policy>
class BasicWinHandle {
public:
    BasicWinHandle() noexcept : h_(Policy::invalid()) {}
    explicit BasicWinHandle(HANDLE h) noexcept : h_(h) {}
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

    HANDLE get() const noexcept { return h_; }
    explicit operator bool() const noexcept { return h_ != Policy::invalid() && h_ != nullptr; }
    HANDLE release() noexcept { return std::exchange(h_, Policy::invalid()); }
    void reset(HANDLE h = Policy::invalid()) noexcept {
        if (h_ != Policy::invalid() && h_ != nullptr) {
            ::CloseHandle(h_);
        }
        h_ = h;
    }

private:
    HANDLE h_;
};

using WinHandle = BasicWinHandle<NullHandlePolicy>;            // processes, threads, events, mappings
using WinFileHandle = BasicWinHandle<InvalidValueHandlePolicy>;  // files, toolhelp snapshots
