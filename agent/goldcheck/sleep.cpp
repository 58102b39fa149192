// The watchdog's Sleep in goldcheck. A file of its own: the declaration the module sees (C++
// linkage) must not meet <windows.h>'s Sleep in one translation unit.
#include "agent/goldcheck/dry_scan.h"
#include "win/sleep.h"

void Sleep(unsigned long milliseconds) { goldcheck::on_watchdog_sleep(milliseconds); }
