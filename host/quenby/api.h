// Export/import decoration for the foundation library (Quenby.dll).
// QUENBY_BUILD: compiling Quenby.dll itself.  HOST_STATIC: the library code is linked
// statically (native builds, and the i686 test programs that link the fake host).
#pragma once

#if defined(_WIN32) && !defined(HOST_STATIC)
#if defined(QUENBY_BUILD)
#define QUENBY_API __declspec(dllexport)
#else
#define QUENBY_API __declspec(dllimport)
#endif
#else
#define QUENBY_API
#endif

// The layout checks below run only where the agent's record layouts apply: the 32-bit Windows build.
#if defined(_WIN32) && !defined(_WIN64)
#define HOST_LAYOUT_I686 1
#else
#define HOST_LAYOUT_I686 0
#endif
