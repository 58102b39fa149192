// What the thread base needs from the platform (hieutil_win.cpp on Windows, hieutil_std.cpp
// natively).
#pragma once

#include <cstddef>

#include "agent/quenby/public/restart_pause.h"

namespace HIEUtil {
class Thread;
}

namespace quenby {

// Starts run_thread(self) on a new thread; returns its handle, or null on failure.
void* start_platform_thread(HIEUtil::Thread* self, std::size_t stack_bytes);
// The body of every thread the thread base starts: self->run(), and the one guard that logs
// what leaves it by an exception and runs it again after a pause (hieutil.cpp). The thread ends
// when run() returns.
void run_thread(HIEUtil::Thread* self);
void detach_platform_thread(void* handle);
void join_platform_thread(void* handle);
// Blocks the calling thread for `ms` milliseconds.
void pause_platform_thread(unsigned long ms);
// Milliseconds of a clock that never goes back.
unsigned long long platform_clock_ms();

// The pause before a body that ended by an exception runs again: 1 s after the first failure,
// doubled after each further failure in a row, at most 60 s. `failures` counts from 1.
unsigned long restart_pause_ms(unsigned failures);
// A body that ran at least this long before it failed starts the count of failures again.
constexpr unsigned long long kSteadyRunMs = 60000;

}  // namespace quenby
