# Cross build for 32-bit Windows with mingw-w64 (posix thread model: std::thread and std::mutex
# exist, which GoogleTest needs). Every module links the compiler's shared runtime
# (libstdc++-6.dll, libgcc_s_dw2-1.dll, libwinpthread-1.dll), which is what g++ does unless told
# -static: on i686 an exception is thrown and caught through the runtime's unwinder and type
# information, so modules that each had a static copy could not catch each other's exceptions.
# cmake/runtime-dlls.cmake ships the DLLs beside the programs. (No -shared-libgcc here: g++
# implies it, and a module that uses no runtime at all, such as MorvinCore.dll, adds
# -static-libgcc, which must not meet it on one command line.)
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)

set(CMAKE_C_COMPILER i686-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER i686-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER i686-w64-mingw32-windres)

set(CMAKE_FIND_ROOT_PATH /usr/i686-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
