// Between the benchmark's Sleep and its driver: every pause the watchdog asks for lands here,
// without pausing.
#pragma once

namespace goldbench {

void on_watchdog_sleep(unsigned long milliseconds);

}  // namespace goldbench
