// A handler that a library calls back, with the context its setter gave: the one slot behind
// Ostrel's policy-report and message handlers and the thread base's failure handler. Portable.
#pragma once

#include <mutex>

namespace agent_win {

template <typename... Args>
class HandlerSlot {
public:
    using Handler = void (*)(Args..., void* context);

    // Taking the lock waits for a call in progress, so the old context may be freed as soon as
    // this returns.
    void set(Handler handler, void* context) {
        const std::lock_guard<std::mutex> guard(lock_);
        handler_ = handler;
        context_ = context;
    }

    // Calls the handler with `args` and its context; false when none is set.
    bool call(Args... args) {
        const std::lock_guard<std::mutex> guard(lock_);
        if (handler_ == nullptr) return false;
        handler_(args..., context_);
        return true;
    }

    // Runs body(call) with the lock held over all of it, call(args...) calling the handler if one
    // is set: the calls of one batch reach the handler together, never between another's.
    template <typename Body>
    void batch(Body&& body) {
        const std::lock_guard<std::mutex> guard(lock_);
        body([this](Args... args) {
            if (handler_ != nullptr) handler_(args..., context_);
        });
    }

private:
    std::mutex lock_;
    Handler handler_ = nullptr;
    void* context_ = nullptr;
};

}  // namespace agent_win
