// Keeping the module loaded once it has started code that runs on other threads. Defined in the
// entry-routine file (the module's one user of <windows.h>); the unit tests' fake host answers
// it natively.
#pragma once

// Pins this module for the life of the process: from then on FreeLibrary no longer unloads it,
// so a thread of the module or a handler registered with the call server never runs in an
// unmapped image. Pinning again does no harm. Returns false when the system refused; the caller
// logs that and goes on.
bool pin_module_for_process();
