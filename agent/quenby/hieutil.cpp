#include "quenby/hieutil.h"

#include <exception>
#include <utility>

#include "fault_point.h"
#include "hieutil_platform.h"
#include "log_line.h"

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

namespace quenby {

namespace {

// Logs an exception that ended a thread (`what` null when it was not a std::exception).
void report_exception(const char* what) {
    // Logging must not throw out of a thread that is already ending because of an exception.
    try {
        if (what != nullptr) {
            log_line(kLogInfo, kSource, __LINE__, L"thread ended by an exception: ", HString::from_utf8(what));
        } else {
            log_line(kLogInfo, kSource, __LINE__, L"thread ended by an exception of unknown type");
        }
    } catch (...) {
    }
}

}  // namespace

void run_thread(HIEUtil::Thread* self) {
    try {
        self->run();
    } catch (const std::exception& e) {
        report_exception(e.what());
    } catch (...) {
        report_exception(nullptr);
    }
}

}  // namespace quenby
