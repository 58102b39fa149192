// Fault points: places where a test can make Quenby throw from inside the library, as a real
// failure in it would (std::length_error from the string type, std::bad_alloc under memory
// pressure). One build of the library serves the product and the tests: a fault point asks the
// hook a program installed, and with none installed (the product) it is one atomic load.
// Arming takes code inside the process that calls set_fault_hook; nothing outside it (no file,
// no environment variable) can arm a point. The test programs' hook is
// tests/integration/boundary/fault_point_win.cpp.
#pragma once

#include "quenby/api.h"

namespace quenby {

// True when the point `where` is to fail now. Called on the thread that passes the point.
using FaultHook = bool (*)(const char* where);

// Installs `hook` (null: none) and returns the one installed before.
QUENBY_API FaultHook set_fault_hook(FaultHook hook);

// Throws std::length_error("fault point <where> in Quenby.dll") when the hook says so.
QUENBY_API void fault_point(const char* where);

}  // namespace quenby

#define QUENBY_FAULT_POINT(where) ::quenby::fault_point(where)
