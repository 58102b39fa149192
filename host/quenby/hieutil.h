// Thread base and recursive mutex of the foundation library.
#pragma once

#include <cstddef>
#include <cstdint>

#include "quenby/api.h"

class HString;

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

// Subclasses override run(). start() runs run() on a new thread, which ends when run() returns.
// When run() ends by an exception instead, whichever module threw it (all our modules share one
// C++ runtime, so Quenby's guard catches what the caller's code or any library it called
// throws), the exception's text is logged and run() is called again on the same thread after a
// pause: 1 s after the first failure, doubled after each further one in a row up to 60 s; a run
// that lasted 60 s or more before it failed starts the count again.
// A second start() on the same object starts nothing, logs that, and returns an invalid control.
class QUENBY_API Thread : virtual public Shared {
public:
    Thread();
    virtual void run() = 0;

    // stack_bytes 0: the default stack size.
    ThreadControl start(std::size_t stack_bytes);

private:
    volatile long started_ = 0;
};

// For the host program: each time a thread body ends by an exception, `handler` gets the line
// the log gets (the exception's text and when the body runs again), on that thread, before the
// pause. A null handler stops it. Once this returns, the previous handler is not running and is
// not called again.
QUENBY_API void set_thread_failure_handler(void (*handler)(const HString& line, void* context), void* context);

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
