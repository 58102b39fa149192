// The module's one Windows call, with C++ linkage (see win/sleep.h): records the pause, runs
// the script's step, and ends run() when the script says so.
#include <functional>
#include <mutex>
#include <string>

#include "fakehost.h"
#include "win/sleep.h"

void Sleep(unsigned long milliseconds) {
    fakehost::Host& h = fakehost::Host::get();
    std::function<void(unsigned long, int)> unlocked;
    int count = 0;
    {
        const std::lock_guard<std::recursive_mutex> lock(h.mutex);
        h.record("Sleep(" + std::to_string(milliseconds) + ")");
        count = ++h.sleep_count;
        if (h.on_sleep) {
            h.on_sleep(milliseconds, count);
        }
        h.maybe_throw("Sleep");
        unlocked = h.on_sleep_unlocked;
    }
    if (unlocked) {
        unlocked(milliseconds, count);
    }
    const std::lock_guard<std::recursive_mutex> lock(h.mutex);
    if (h.stop_at_sleep > 0 && count == h.stop_at_sleep) {
        throw fakehost::StopRun{};
    }
}
