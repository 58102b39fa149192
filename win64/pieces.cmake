# Included by the win32 build: builds the 64-bit pieces (win64/CMakeLists.txt) with the x86-64
# toolchain as part of every win32 build, into build/win32/win64, with the helper beside Quenby.dll.
include(ExternalProject)
find_program(GOLD_X64_CXX x86_64-w64-mingw32-g++-posix)
if(NOT GOLD_X64_CXX)
  message(WARNING "x86_64-w64-mingw32-g++-posix not found (scripts/setup installs it): "
                  "no 64-bit pieces, no win64 tests")
  return()
endif()
set(GOLD_WIN64_DIR ${CMAKE_BINARY_DIR}/win64)
set(GOLD_SAMPLES64_DIR ${CMAKE_BINARY_DIR}/e2e64)
ExternalProject_Add(gold_win64
  SOURCE_DIR ${PROJECT_SOURCE_DIR}/win64
  BINARY_DIR ${GOLD_WIN64_DIR}
  CMAKE_ARGS -DCMAKE_TOOLCHAIN_FILE=${PROJECT_SOURCE_DIR}/cmake/toolchain-x86_64-mingw.cmake
             -DCMAKE_BUILD_TYPE=${CMAKE_BUILD_TYPE}
             -DGOLD_HELPER_DIR=${CMAKE_BINARY_DIR}/bin
             -DGOLD_SAMPLES64_DIR=${GOLD_SAMPLES64_DIR}
             -DGOLD_MARKER_RC=${CMAKE_BINARY_DIR}/tests/e2e/version_marker.rc
             -DGOLD_DEVENV_RC=${CMAKE_BINARY_DIR}/tests/e2e/version_devenv.rc
  INSTALL_COMMAND ""
  BUILD_ALWAYS ON
  USES_TERMINAL_BUILD OFF)
set(GOLD_HAVE_WIN64 ON)
