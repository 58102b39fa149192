# gold_agent_library(<Name> <lower> PORTABLE <files> [WIN <files>] [STD <files>] [DLL_ONLY <files>]
#                    [SYSTEM <libraries>])
# builds <lower>_portable, a static library for the native build and the test programs, and on
# Windows <Name>.dll; both link the agent's support libraries (agent_text, agent_win). These are
# a library's only two compiled forms, and they differ in what they are for: the DLL is compiled
# as the library (<NAME>_BUILD, its exports), <lower>_portable as code linked statically
# (HOST_STATIC) into programs that do not load the DLL (the native build; on Windows the test
# programs on the fake host and the floor benchmark). A program that loads the DLL takes every
# piece from it, never from <lower>_portable: two copies of one library in a process would hold
# two of each of its singletons. Pieces beyond the contract that programs call are exported
# (QUENBY_API in their headers); test hooks are set at run time (Quenby's fault points, the
# thread base's restart pause), so no test variant of a DLL is compiled.
# Each kind of source is listed once, sorted:
#   PORTABLE  no OS calls: in <lower>_portable and in the DLL
#   WIN       *_win.cpp, they call the OS: in the DLL only
#   STD       *_std.cpp, standard-library stand-ins for some WIN files: in <lower>_portable
#             (natively, and on Windows for the test programs that link the fake host), never
#             in the DLL
#   DLL_ONLY  no OS calls, but in the DLL only: entry points that the fake host defines itself
#             for the test programs
#   SYSTEM    the Windows system libraries the DLL's own code calls (kernel32 always comes)
# The file names must say which kind a file is: a WIN file ends in _win.cpp, a STD file in
# _std.cpp, and no other file ends in either. A file calls the OS when it calls it itself or
# through an agent_win function that exists only in the Windows build (the environment, the
# program's own path): Ostrel's datacenter_win.cpp and Quenby's strings/hlanmgrstr_win.cpp read
# the environment and the program's folder so, and stay WIN. A header ends in _win.h when what it
# declares exists only in the Windows build.
function(gold_agent_library name lower)
  cmake_parse_arguments(L "" "" "PORTABLE;WIN;STD;DLL_ONLY;SYSTEM" ${ARGN})
  foreach(f IN LISTS L_PORTABLE L_WIN L_STD L_DLL_ONLY)
    if(f IN_LIST L_WIN)
      set(want "_win\\.cpp$")
    elseif(f IN_LIST L_STD)
      set(want "_std\\.cpp$")
    else()
      set(want "")
    endif()
    if(want AND NOT f MATCHES "${want}")
      message(FATAL_ERROR "${name}: ${f} is listed as ${want} but not named so")
    elseif(NOT want AND f MATCHES "_(win|std)\\.cpp$")
      message(FATAL_ERROR "${name}: ${f} is named as OS-specific but listed as portable")
    endif()
  endforeach()
  string(TOUPPER ${lower} upper)
  add_library(${lower}_portable STATIC ${L_PORTABLE} ${L_STD})
  target_compile_definitions(${lower}_portable PUBLIC HOST_STATIC)
  target_link_libraries(${lower}_portable PUBLIC gold_host_headers agent_text agent_win PRIVATE gold_tree_headers)
  if(WIN32)
    add_library(${name} SHARED ${L_PORTABLE} ${L_WIN} ${L_DLL_ONLY})
    set_target_properties(${name} PROPERTIES PREFIX "" OUTPUT_NAME ${name})
    target_compile_definitions(${name} PRIVATE ${upper}_BUILD)
    target_link_libraries(${name} PUBLIC gold_host_headers PRIVATE gold_tree_headers agent_text agent_win ${L_SYSTEM})
  endif()
endfunction()
