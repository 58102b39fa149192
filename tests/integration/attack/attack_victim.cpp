// Does nothing but wait (at most a minute) until it is terminated: the watchdog's target.
#include <windows.h>

int wmain() {
    ::Sleep(60000);
    return 0;
}
