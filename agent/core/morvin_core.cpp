// The agent's core module, as far as other processes load it: loading must succeed and do no
// work inside the loader lock.
#include <windows.h>

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID) { return TRUE; }

// Lets a loader check that it has our module and not a stray file of the same name.
extern "C" __declspec(dllexport) unsigned MorvinCoreVersion() { return 1; }
