// Entry routine of tovi070Gold.dll: every notification succeeds and nothing else happens here.
// The plug-in name is a namespace-scope object, so the C++ runtime constructs it during the
// process-attach notification, before any export can run.
//
// The module's other Windows call lives here too, behind plugin/module_pin.h, so that the rest
// of the module needs no <windows.h>.
#include <windows.h>

#include "plugin/module_pin.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID) { return TRUE; }

bool pin_module_for_process() {
    HMODULE self = nullptr;
    // FROM_ADDRESS: the module that holds this function, whatever name it was loaded under.
    return ::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_PIN | GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                                reinterpret_cast<LPCWSTR>(&pin_module_for_process), &self) != FALSE;
}
