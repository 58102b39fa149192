// The test programs' hook for Quenby's fault points (agent/quenby/public/fault_point.h), installed when
// the program starts. Linked into test programs only (library_fault_test, and the goldhost of
// bin/faults); the shipped Quenby.dll and goldhost hold none of it. A process arms one point by
// name in its environment:
//   GOLD_FAULT_POINT  the point's name, as the library passes it ("HProcess::get_process_list")
//   GOLD_FAULT_TIMES  how many passes of that point throw (default 1); later passes go through
// The count starts again whenever the armed name changes, so one test program can arm several
// points in turn. Quenby makes and throws the exception itself, inside Quenby.dll.
#include <windows.h>

#include <cstdlib>
#include <mutex>
#include <string>

#include "agent/quenby/public/fault_point.h"

namespace {

std::string env_text(const char* name) {
    char buf[256];
    const DWORD n = ::GetEnvironmentVariableA(name, buf, sizeof buf);
    return n == 0 || n >= sizeof buf ? std::string() : std::string(buf, n);
}

bool armed_now(const char* where) {
    const std::string armed = env_text("GOLD_FAULT_POINT");
    if (armed != where) {
        return false;
    }
    static std::mutex lock;
    static std::string counted;
    static long passes = 0;
    long times = 1;
    const std::string times_text = env_text("GOLD_FAULT_TIMES");
    if (!times_text.empty()) {
        times = std::strtol(times_text.c_str(), nullptr, 10);
    }
    const std::lock_guard<std::mutex> guard(lock);
    if (counted != armed) {
        counted = armed;
        passes = 0;
    }
    return ++passes <= times;
}

// Before main: goldhost's first library call may already pass a point.
const bool installed = (quenby::set_fault_hook(&armed_now), true);

}  // namespace
