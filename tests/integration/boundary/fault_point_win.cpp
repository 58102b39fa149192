// The fault points of the test variant of Quenby.dll (agent/quenby/fault_point.h). A process
// arms one point by name in its environment:
//   GOLD_FAULT_POINT  the point's name, as the library passes it ("HProcess::get_process_list")
//   GOLD_FAULT_TIMES  how many passes of that point throw (default 1); later passes go through
// The count starts again whenever the armed name changes, so one test program can arm several
// points in turn. The exception is made and thrown here, inside Quenby.dll.
#include <windows.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>

#include "agent/quenby/fault_point.h"

namespace quenby {

namespace {

std::string env_text(const char* name) {
    char buf[256];
    const DWORD n = ::GetEnvironmentVariableA(name, buf, sizeof buf);
    return n == 0 || n >= sizeof buf ? std::string() : std::string(buf, n);
}

}  // namespace

void fault_point(const char* where) {
    const std::string armed = env_text("GOLD_FAULT_POINT");
    if (armed != where) {
        return;
    }
    static std::mutex lock;
    static std::string counted;
    static long passes = 0;
    long times = 1;
    const std::string times_text = env_text("GOLD_FAULT_TIMES");
    if (!times_text.empty()) {
        times = std::strtol(times_text.c_str(), nullptr, 10);
    }
    {
        const std::lock_guard<std::mutex> guard(lock);
        if (counted != armed) {
            counted = armed;
            passes = 0;
        }
        if (++passes > times) {
            return;
        }
    }
    throw std::length_error(std::string("fault point ") + where + " in Quenby.dll");
}

}  // namespace quenby
