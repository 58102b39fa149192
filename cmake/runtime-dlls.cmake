# The compiler's runtime DLLs that every i686 module of ours imports (see the toolchain file),
# listed here and nowhere else. They are taken from the toolchain itself, so they always match
# the compiler that built the modules.
#
#   GOLD_RUNTIME_DLLS            full paths of the DLLs in the toolchain
#   gold_runtime_dlls            target (in ALL): every folder registered below gets its copy
#   gold_runtime_beside(DIR...)  registers folders from which our programs run or our DLLs load
#   <build>/runtime-dlls.txt     the DLLs' file names, one a line, for the scripts that stage
#                                programs elsewhere
set(GOLD_RUNTIME_DLL_NAMES libstdc++-6.dll libgcc_s_dw2-1.dll libwinpthread-1.dll)

# A build folder configured while the toolchain still linked the runtime statically keeps those
# flags in its cache; without this it would go on building modules that cannot catch each
# other's exceptions.
foreach(var CMAKE_EXE_LINKER_FLAGS CMAKE_SHARED_LINKER_FLAGS)
  if("${${var}}" STREQUAL "-static -static-libgcc -static-libstdc++")
    set(${var} "" CACHE STRING "Flags used by the linker" FORCE)
  endif()
endforeach()

set(GOLD_RUNTIME_DLLS "")
foreach(name IN LISTS GOLD_RUNTIME_DLL_NAMES)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${name}
                  OUTPUT_VARIABLE path OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0 OR NOT IS_ABSOLUTE "${path}" OR NOT EXISTS "${path}")
    message(FATAL_ERROR "runtime DLL ${name} not found by ${CMAKE_CXX_COMPILER} -print-file-name (got \"${path}\")")
  endif()
  get_filename_component(path "${path}" REALPATH)
  list(APPEND GOLD_RUNTIME_DLLS ${path})
endforeach()
string(REPLACE ";" "\n" names_text "${GOLD_RUNTIME_DLL_NAMES}")
file(WRITE ${CMAKE_BINARY_DIR}/runtime-dlls.txt "${names_text}\n")

add_custom_target(gold_runtime_dlls ALL)

function(gold_runtime_beside)
  foreach(dir IN LISTS ARGN)
    get_property(done GLOBAL PROPERTY GOLD_RUNTIME_FOLDERS)
    if(dir IN_LIST done)
      continue()
    endif()
    set_property(GLOBAL APPEND PROPERTY GOLD_RUNTIME_FOLDERS ${dir})
    list(LENGTH done n)
    set(outputs "")
    foreach(src IN LISTS GOLD_RUNTIME_DLLS)
      get_filename_component(file ${src} NAME)
      add_custom_command(OUTPUT ${dir}/${file}
                         COMMAND ${CMAKE_COMMAND} -E make_directory ${dir}
                         COMMAND ${CMAKE_COMMAND} -E copy_if_different ${src} ${dir}/${file}
                         DEPENDS ${src} VERBATIM)
      list(APPEND outputs ${dir}/${file})
    endforeach()
    add_custom_target(gold_runtime_dlls_${n} DEPENDS ${outputs})
    add_dependencies(gold_runtime_dlls gold_runtime_dlls_${n})
  endforeach()
endfunction()

gold_runtime_beside(${CMAKE_BINARY_DIR}/bin)
