// Functions of the system DLLs that the agent's libraries need and that are not known DLLs
// (IPHLPAPI.DLL, VERSION.dll): imported by name, such a DLL is looked for in the importing
// program's folder first, so a file of that name beside the agent or the plug-in would run with
// the agent's rights. These are loaded from the system folder alone. Windows code only.
#pragma once

#include <windows.h>

namespace agent_win {

// The system DLLs of this kind that the libraries load, by file name: what goldhost warns about
// when a file of that name lies beside it or beside the plug-in.
constexpr const wchar_t* kSystemOnlyDlls[] = {L"IPHLPAPI.DLL", L"VERSION.dll"};

// `function` of the system DLL `dll` (one of kSystemOnlyDlls), loaded from the system folder
// only (LoadLibraryExW with LOAD_LIBRARY_SEARCH_SYSTEM32, which also keeps its own imports
// there; by its full path in the system folder where that flag is unknown). Null when the DLL or
// the function cannot be had. The DLL stays loaded until the process ends.
FARPROC system_dll_function(const wchar_t* dll, const char* function);

}  // namespace agent_win
