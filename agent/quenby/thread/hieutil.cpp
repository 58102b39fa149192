#include "quenby/hieutil.h"

#include <atomic>
#include <exception>
#include <mutex>
#include <string>
#include <utility>

#include "agent/quenby/public/fault_point.h"
#include "agent/quenby/public/log_line.h"
#include "agent/quenby/thread/hieutil_platform.h"
#include "agent/win/handler_slot.h"

namespace {
const wchar_t* const kSource = L"HIEUtil::Thread";
}

namespace HIEUtil {

Shared::Shared() = default;
Shared::~Shared() = default;

ThreadControl::ThreadControl() : handle_(nullptr) {}
ThreadControl::ThreadControl(void* handle) : handle_(handle) {}
ThreadControl::ThreadControl(ThreadControl&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
ThreadControl& ThreadControl::operator=(ThreadControl&& other) noexcept {
    if (this != &other) {
        detach();
        handle_ = std::exchange(other.handle_, nullptr);
    }
    return *this;
}
ThreadControl::~ThreadControl() { detach(); }

void ThreadControl::detach() {
    if (handle_ != nullptr) {
        quenby::detach_platform_thread(std::exchange(handle_, nullptr));
    }
}

void ThreadControl::join() {
    if (handle_ != nullptr) {
        quenby::join_platform_thread(std::exchange(handle_, nullptr));
    }
}

Thread::Thread() = default;

ThreadControl Thread::start(std::size_t stack_bytes) {
    QUENBY_FAULT_POINT("HIEUtil::Thread::start");
    if (__atomic_exchange_n(&started_, 1L, __ATOMIC_SEQ_CST) != 0) {
        quenby::log_line(quenby::kLogInfo, kSource, __LINE__, L"start refused: this thread object was started before");
        return ThreadControl();
    }
    void* handle = quenby::start_platform_thread(this, stack_bytes);
    if (handle == nullptr) {
        __atomic_store_n(&started_, 0L, __ATOMIC_SEQ_CST);
        quenby::log_line(quenby::kLogInfo, kSource, __LINE__, L"start failed: the system could not create a thread");
    }
    return ThreadControl(handle);
}

}  // namespace HIEUtil

namespace {

agent_win::HandlerSlot<const HString&>& failure_handler() {
    static agent_win::HandlerSlot<const HString&> slot;
    return slot;
}

std::atomic<quenby::RestartPause> g_restart_pause{nullptr};

}  // namespace

namespace HIEUtil {

void set_thread_failure_handler(void (*handler)(const HString& line, void* context), void* context) {
    failure_handler().set(handler, context);
}

}  // namespace HIEUtil

namespace quenby {

namespace {

constexpr unsigned long kFirstRestartPauseMs = 1000;
constexpr unsigned long kLongestRestartPauseMs = 60000;

// Logs an exception that ended a thread body (`what` null when it was not a std::exception) and
// hands the line to the host's handler.
void report_exception(const char* what, unsigned long pause_ms, unsigned failures) {
    // Logging must not throw out of the guard: the thread would end with nobody told.
    try {
        HString text;
        if (what != nullptr) {
            text << L"thread body ended by an exception: " << HString::from_utf8(what);
        } else {
            text << L"thread body ended by an exception of unknown type";
        }
        text << L"; it runs again in " << HString(static_cast<unsigned>(pause_ms / 1000)) << L" s (failure "
             << HString(failures) << L" in a row)";
        log_line(kLogInfo, kSource, __LINE__, text);
        failure_handler().call(text);
    } catch (...) {
    }
}

bool pause_before_restart(unsigned long ms) {
    const RestartPause pause = g_restart_pause.load();
    if (pause != nullptr) {
        return pause(ms);
    }
    pause_platform_thread(ms);
    return true;
}

}  // namespace

unsigned long restart_pause_ms(unsigned failures) {
    unsigned long ms = kFirstRestartPauseMs;
    for (unsigned i = 1; i < failures && ms < kLongestRestartPauseMs; ++i) {
        ms *= 2;
    }
    return ms < kLongestRestartPauseMs ? ms : kLongestRestartPauseMs;
}

RestartPause set_restart_pause(RestartPause pause) { return g_restart_pause.exchange(pause); }

void run_thread(HIEUtil::Thread* self) {
    unsigned failures = 0;
    for (;;) {
        const unsigned long long began = platform_clock_ms();
        unsigned long pause_ms = 0;
        // Counted before the report: the pause grows with the failures in a row, and a body that
        // ran steadily for a while before it failed starts the count again.
        const auto failed = [&] {
            if (platform_clock_ms() - began >= kSteadyRunMs) {
                failures = 0;
            }
            if (failures < 1000) {
                ++failures;
            }
            pause_ms = restart_pause_ms(failures);
        };
        try {
            self->run();
            return;
        } catch (const std::exception& e) {
            failed();
            report_exception(e.what(), pause_ms, failures);
        } catch (...) {
            failed();
            report_exception(nullptr, pause_ms, failures);
        }
        if (!pause_before_restart(pause_ms)) {
            return;
        }
    }
}

}  // namespace quenby
