// What the thread base needs from the platform (hieutil_win.cpp on Windows, hieutil_std.cpp
// natively).
#pragma once

#include <cstddef>

namespace HIEUtil {
class Thread;
}

namespace quenby {

// Starts run_thread(self) on a new thread; returns its handle, or null on failure.
void* start_platform_thread(HIEUtil::Thread* self, std::size_t stack_bytes);
// The body of every thread the thread base starts: self->run(), and the one guard that logs
// and swallows what leaves it (hieutil.cpp).
void run_thread(HIEUtil::Thread* self);
void detach_platform_thread(void* handle);
void join_platform_thread(void* handle);

}  // namespace quenby
