# gold_agent_library(<Name> <lower> PORTABLE <files> [WIN <files>] [STD <files>] [DLL_ONLY <files>]
#                    [SYSTEM <libraries>])
# builds <lower>_portable, a static library for the native build and the test programs, and on
# Windows <Name>.dll; both link the agent's support libraries (agent_text, agent_win). Each kind of source is listed once, sorted:
#   PORTABLE  no OS calls: in <lower>_portable and in the DLL
#   WIN       *_win.cpp, they call the OS: in the DLL only
#   STD       *_std.cpp, standard-library stand-ins for some WIN files: in <lower>_portable
#             (natively, and on Windows for the test programs that link the fake host), never
#             in the DLL
#   DLL_ONLY  no OS calls, but in the DLL only: entry points that the fake host defines itself
#             for the test programs
#   SYSTEM    the Windows system libraries the DLL's own code calls (kernel32 always comes)
# The file names must say which kind a file is: a WIN file ends in _win.cpp, a STD file in
# _std.cpp, and no other file ends in either.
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
  # Full paths, so that a variant built elsewhere finds them (gold_agent_library_variant).
  foreach(kind PORTABLE WIN STD DLL_ONLY)
    list(TRANSFORM L_${kind} PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/)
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
    # What a test variant of the DLL is built from (gold_agent_library_variant).
    set_property(GLOBAL PROPERTY gold_${lower}_dll_sources ${L_PORTABLE} ${L_WIN} ${L_DLL_ONLY})
    set_property(GLOBAL PROPERTY gold_${lower}_system_libraries ${L_SYSTEM})
  endif()
endfunction()

# gold_agent_library_variant(<target> <Name> <lower> DEFINITIONS <defs> [SOURCES <files>])
# builds <target>, a test variant of <Name>.dll (same output name, same sources as listed to
# gold_agent_library, plus SOURCES), compiled with DEFINITIONS besides <NAME>_BUILD: for a
# library built with something the shipped DLL must not hold (Quenby's fault points). The caller
# places it (its output folder).
function(gold_agent_library_variant target name lower)
  cmake_parse_arguments(V "" "" "DEFINITIONS;SOURCES" ${ARGN})
  get_property(sources GLOBAL PROPERTY gold_${lower}_dll_sources)
  get_property(system GLOBAL PROPERTY gold_${lower}_system_libraries)
  string(TOUPPER ${lower} upper)
  add_library(${target} SHARED ${sources} ${V_SOURCES})
  set_target_properties(${target} PROPERTIES PREFIX "" OUTPUT_NAME ${name})
  target_compile_definitions(${target} PRIVATE ${upper}_BUILD ${V_DEFINITIONS})
  target_link_libraries(${target} PUBLIC gold_host_headers PRIVATE gold_tree_headers agent_text agent_win ${system})
endfunction()
