// The thread base's one test hook: how a thread whose body ended by an exception waits before
// the body runs again (hieutil.cpp).
#pragma once

namespace quenby {

// How run_thread waits before it runs a failed body again; false: it does not, and the thread
// ends. Null (the default) is pause_platform_thread and then true. Test programs whose scripts
// end a thread body by an exception on purpose set one; returns the previous one.
using RestartPause = bool (*)(unsigned long ms);
RestartPause set_restart_pause(RestartPause pause);

}  // namespace quenby
