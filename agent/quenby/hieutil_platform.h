// What the thread base needs from the platform (hieutil_win.cpp on Windows, hieutil_std.cpp
// natively).
#pragma once

#include <cstddef>

namespace HIEUtil {
class Thread;
}

namespace quenby {

// Starts Thread::thread_main(self, entry) on a new thread; returns its handle, or null on failure.
void* start_platform_thread(HIEUtil::Thread* self, void (*entry)(HIEUtil::Thread*), std::size_t stack_bytes);
void detach_platform_thread(void* handle);
void join_platform_thread(void* handle);

}  // namespace quenby
