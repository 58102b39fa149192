// The calls that the agent's libraries make into the system, counted at their import slots, for
// the benchmark's round-trip figures. Under wine each of the counted calls is a round trip to
// the wineserver (some, such as a version-resource read or a TCP table, several), except the
// attribute query by name (NtQueryFullAttributesFile), which wine answers from the host's file
// system and which is counted apart. Calls the libraries resolve by GetProcAddress are counted
// too. Benchmark code only: it rewrites the import slots of the loaded DLLs.
#pragma once

#include <cstdint>

namespace goldbench {

// Points the import slots of the agent's DLLs (Quenby, Ostrel, Pelinor, Vantrel) for the counted
// calls at counting thunks. Call it before the libraries are first used (they keep what
// GetProcAddress gave them); a DLL this program does not load is left out. False when Quenby.dll
// is not loaded or a slot cannot be written.
bool count_system_calls();

struct SystemCalls {
    std::uint64_t round_trips = 0;  // the calls that reach the server
    std::uint64_t attribute_queries = 0;
};
// The calls counted so far.
SystemCalls system_calls();

}  // namespace goldbench
