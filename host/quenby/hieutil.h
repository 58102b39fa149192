// Thread base and recursive mutex of the foundation library.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>

#include "quenby/api.h"

namespace HIEUtil {

class QUENBY_API noncopyable {
protected:
    noncopyable() = default;
    ~noncopyable() = default;
public:
    noncopyable(const noncopyable&) = delete;
    noncopyable& operator=(const noncopyable&) = delete;
};

class QUENBY_API Shared : public noncopyable {
public:
    Shared();
    virtual ~Shared();
};

class Thread;

// Handle of a started thread. Detach it exactly once, or join it once; a control that is
// neither detached nor joined when destroyed detaches itself.
class QUENBY_API ThreadControl {
public:
    ThreadControl();
    explicit ThreadControl(void* handle);
    ThreadControl(ThreadControl&& other) noexcept;
    ThreadControl& operator=(ThreadControl&& other) noexcept;
    ThreadControl(const ThreadControl&) = delete;
    ThreadControl& operator=(const ThreadControl&) = delete;
    ~ThreadControl();

    bool valid() const { return handle_ != nullptr; }
    void detach();
    void join();

private:
    void* handle_;  // the OS thread handle, or null when nothing was started
};

// Subclasses override run(). start() runs run() once on a new thread; an exception that leaves
// run() is logged and ends that thread. A second start() on the same object starts nothing,
// logs that, and returns an invalid control.
//
// Why start() is inline and the class is exported member by member: on 32-bit Windows each of
// our modules links its own copy of the C++ runtime, and an exception can only be caught in the
// module that threw it. The guard that catches what leaves run() must therefore be compiled into
// the module that defines run(), which is the module that calls start().
class Thread : virtual public Shared {
public:
    QUENBY_API Thread();
    virtual void run() = 0;

    // stack_bytes 0: the default stack size.
    ThreadControl start(std::size_t stack_bytes);

    // For the platform code: runs `entry(self)` on the new thread.
    using Entry = void (*)(Thread* self);
    QUENBY_API static void thread_main(Thread* self, Entry entry);
    // Logs an exception that ended a thread (`what` null when it was not a std::exception).
    QUENBY_API static void report_exception(const char* what);

private:
    QUENBY_API ThreadControl start_with(std::size_t stack_bytes, Entry entry);

    volatile long started_ = 0;
};

namespace detail {
// Internal linkage on purpose: every module that starts a thread gets its own copy (see above).
static inline void guarded_run(Thread* self) {
    try {
        self->run();
    } catch (const std::exception& e) {
        Thread::report_exception(e.what());
    } catch (...) {
        Thread::report_exception(nullptr);
    }
}
}  // namespace detail

inline ThreadControl Thread::start(std::size_t stack_bytes) {
    return start_with(stack_bytes, &detail::guarded_run);
}

class QUENBY_API RecMutex : public noncopyable {
public:
    RecMutex();
    ~RecMutex();
    void lock() const;
    bool try_lock() const;
    void unlock() const;

private:
    alignas(8) mutable unsigned char storage_[64];  // the platform's recursive lock lives here
};

}  // namespace HIEUtil
