// Entry routine of tovi070Gold.dll: every notification succeeds and nothing else happens here.
// The plug-in name is a namespace-scope object, so the C++ runtime constructs it during the
// process-attach notification, before any export can run.
#include <windows.h>

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID) {
    return TRUE;
}
