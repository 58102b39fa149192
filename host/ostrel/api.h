// Export/import decoration for the data-centre library (Ostrel.dll); see quenby/api.h.
#pragma once

#include "quenby/api.h"

#if defined(_WIN32) && !defined(HOST_STATIC)
#if defined(OSTREL_BUILD)
#define OSTREL_API __declspec(dllexport)
#else
#define OSTREL_API __declspec(dllimport)
#endif
#else
#define OSTREL_API
#endif
