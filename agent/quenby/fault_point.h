// Fault points: places where a test build of Quenby.dll can be made to throw from inside the
// DLL, as a real failure in the library would (std::length_error from the string type,
// std::bad_alloc under memory pressure). The shipped DLL compiles them to nothing; only the test
// variant built in tests/integration/boundary (QUENBY_FAULT_POINTS) defines fault_point.
#pragma once

#if defined(QUENBY_FAULT_POINTS)
namespace quenby {
// Throws std::length_error when the test armed `where`.
void fault_point(const char* where);
}  // namespace quenby
#define QUENBY_FAULT_POINT(where) ::quenby::fault_point(where)
#else
#define QUENBY_FAULT_POINT(where) static_cast<void>(0)
#endif
