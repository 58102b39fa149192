// The watchdog's Sleep for the cycle benchmark. A file of its own: the declaration the module
// sees (C++ linkage) must not meet <windows.h>'s Sleep in one translation unit.
#include "bench/wine/cycle_hook.h"
#include "win/sleep.h"

void Sleep(unsigned long milliseconds) {
    goldbench::on_watchdog_sleep(milliseconds);
}
