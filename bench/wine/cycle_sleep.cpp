// The watchdog's Sleep for the cycle benchmark. A file of its own: the declaration the module
// sees (C++ linkage) must not meet <windows.h>'s Sleep in one translation unit.
#include "bench/wine/cycle_hook.h"
#include "plugin/module_pin.h"
#include "win/sleep.h"

void Sleep(unsigned long milliseconds) { goldbench::on_watchdog_sleep(milliseconds); }

// The module's pin: here the module's sources are part of the benchmark program itself, which
// stays loaded anyway.
bool pin_module_for_process() { return true; }
