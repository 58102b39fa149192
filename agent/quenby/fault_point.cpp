#include "agent/quenby/public/fault_point.h"

#include <atomic>
#include <stdexcept>
#include <string>

namespace quenby {

namespace {

std::atomic<FaultHook> g_fault_hook{nullptr};

}  // namespace

FaultHook set_fault_hook(FaultHook hook) { return g_fault_hook.exchange(hook); }

void fault_point(const char* where) {
    const FaultHook hook = g_fault_hook.load();
    if (hook != nullptr && hook(where)) {
        // Made and thrown here, so the exception leaves from inside the library, as a real one.
        throw std::length_error(std::string("fault point ") + where + " in Quenby.dll");
    }
}

}  // namespace quenby
