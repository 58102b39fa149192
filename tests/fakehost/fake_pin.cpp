// The module's pin (plugin/module_pin.h) in test builds: counts the pins. A file of its own, so
// that a plug-in DLL built with the fake host links its entry routine's real pin instead.
#include <mutex>

#include "fakehost.h"
#include "plugin/module_pin.h"

bool pin_module_for_process() {
    fakehost::Host& h = fakehost::Host::get();
    const std::lock_guard<std::recursive_mutex> lock(h.mutex);
    ++h.pin_count;
    h.pinned_at.push_back(h.journal.size());
    return h.pin_result;
}
