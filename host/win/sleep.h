// The one Windows call the module makes outside its entry routine: Sleep, for the watchdog's
// pauses. Declared here so the module needs no <windows.h>. Test builds link a fake Sleep
// (C++ linkage, so it cannot collide with kernel32's) that records each pause.
#pragma once

#if !defined(_WIN32) || defined(HOST_FAKE_SLEEP)
void Sleep(unsigned long milliseconds);
#else
extern "C" __declspec(dllimport) void __stdcall Sleep(unsigned long milliseconds);
#endif
