// Thread base and recursive mutex of the foundation library.
#pragma once

#include <cstddef>
#include <cstdint>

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
// run() is logged and ends that thread, whichever module threw it (all our modules share one C++
// runtime, so Quenby's guard catches what the caller's code or any library it called throws).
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
