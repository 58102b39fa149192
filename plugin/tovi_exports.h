// The plug-in's four exports, as the host calls them. Every argument is 32 bits wide and every
// export returns 0. Ordinals (tovi070Gold.def): 1 toviInit2, 2 toviInit, 3 toviSetConfig,
// 4 toviUninstall.
//
// Before toviInit or toviInit2 starts code of the module on another thread (the call server's
// workers run the disk command handler, the watchdog runs in its own thread), the module pins
// itself: from then on it stays loaded for the life of the process, since those threads end only
// with the process, and FreeLibrary after toviUninstall leaves it mapped. Should the system
// refuse the pin, the module logs that and goes on.
//
// An exception raised by one of the agent's libraries during an export leaves the export to the
// host (all modules share one C++ runtime); the exports do not swallow it.
#pragma once

#include <cstdint>

#if defined(_WIN32)
#define TOVI_CALL __stdcall
using tovi_wchar = wchar_t;
#else
#define TOVI_CALL
using tovi_wchar = char16_t;
#endif

extern "C" {

// Writes the plug-in name "Gold" and its NUL into each non-null buffer (at least 5 wide
// characters each); pins the module, registers the disk command handler and starts the call
// server.
int TOVI_CALL toviInit(tovi_wchar* name_buffer, tovi_wchar* second_name_buffer, std::uint32_t unused);
// Pins the module, starts the watchdog, then pushes the data-control policy to the
// protected-disk manager.
int TOVI_CALL toviInit2();
// Pushes the policy again when `item` is "DBDataControl5".
int TOVI_CALL toviSetConfig(const tovi_wchar* value, const tovi_wchar* item, std::uint32_t unused3, std::uint32_t unused4,
                            std::uint32_t unused5);
// Unloads the protected-disk manager when the low byte of `keep_loaded` is 0.
int TOVI_CALL toviUninstall(std::uint32_t keep_loaded);

typedef int(TOVI_CALL* toviInit_fn)(tovi_wchar*, tovi_wchar*, std::uint32_t);
typedef int(TOVI_CALL* toviInit2_fn)();
typedef int(TOVI_CALL* toviSetConfig_fn)(const tovi_wchar*, const tovi_wchar*, std::uint32_t, std::uint32_t, std::uint32_t);
typedef int(TOVI_CALL* toviUninstall_fn)(std::uint32_t);

}  // extern "C"
