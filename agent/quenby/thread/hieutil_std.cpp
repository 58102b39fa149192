// Thread base and recursive mutex on the standard library, for native builds.
#include <chrono>
#include <mutex>
#include <new>
#include <thread>

#include "agent/quenby/thread/hieutil_platform.h"
#include "quenby/hieutil.h"

namespace quenby {

void* start_platform_thread(HIEUtil::Thread* self, std::size_t) {
    try {
        return new std::thread(&run_thread, self);
    } catch (...) {
        return nullptr;
    }
}

void detach_platform_thread(void* handle) {
    auto* t = static_cast<std::thread*>(handle);
    t->detach();
    delete t;
}

void join_platform_thread(void* handle) {
    auto* t = static_cast<std::thread*>(handle);
    if (t->joinable()) {
        t->join();
    }
    delete t;
}

void pause_platform_thread(unsigned long ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

unsigned long long platform_clock_ms() {
    return static_cast<unsigned long long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
}

}  // namespace quenby

namespace HIEUtil {

namespace {
std::recursive_mutex& lock_of(unsigned char* storage) {
    return *std::launder(reinterpret_cast<std::recursive_mutex*>(storage));
}
}  // namespace

static_assert(sizeof(std::recursive_mutex) <= 64, "recursive mutex fits the reserved storage");

RecMutex::RecMutex() { new (storage_) std::recursive_mutex(); }
RecMutex::~RecMutex() { lock_of(storage_).~recursive_mutex(); }
void RecMutex::lock() const { lock_of(storage_).lock(); }
bool RecMutex::try_lock() const { return lock_of(storage_).try_lock(); }
void RecMutex::unlock() const { lock_of(storage_).unlock(); }

}  // namespace HIEUtil
