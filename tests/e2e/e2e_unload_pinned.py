#!/usr/bin/env python3
"""A host that frees the plug-in after starting it: LoadLibrary, toviInit2, toviUninstall(0),
FreeLibrary. The module has pinned itself, so it stays mapped under its watchdog thread: the host
lives on for its whole time, and a controlled program without the core module, started after
FreeLibrary, is still terminated.
"""

import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import goldrun as g  # noqa: E402

# How long the host lives on after FreeLibrary: more than the watchdog's 10 s first rest and a
# cycle, so that its thread wakes several times in the module after the free.
ALIVE_S = 20


def run(box, check):
    console = os.path.join(box.work, "unload_host.console")
    box.install_core_module()
    policy = os.path.join(box.work, "policy.ini")
    g.write_atomically(policy, "[Policy:Unload]\napps=e2e_ctl_*.exe\n")
    box.env["GOLD_POLICY_FILE"] = g.win_path(policy)
    box.env["GOLD_LOG_DIR"] = g.win_path(box.logs)

    def output():
        with open(console, encoding="utf-8", errors="replace") as f:
            return f.read()

    plugin = g.win_path(os.path.join(box.bin_dir, "tovi070Gold.dll"))
    host = box.start("unload_host", os.path.join(box.bin_dir, "e2e_unload_host.exe"), [plugin, str(ALIVE_S)],
                     stdout=open(console, "w"))
    g.wait_for("the host to free the plug-in", lambda: "still mapped after FreeLibrary" in output(), 30)
    freed = time.monotonic()
    check("still mapped after FreeLibrary: yes" in output(), "the plug-in is still mapped after FreeLibrary",
          output())

    box.sample("nodll", "e2e_ctl_nodll.exe")
    nodll = box.wait_started("nodll")
    kill = f"KillProcessByPID {nodll['path']}, pid {nodll['pid']} ret 0"
    try:
        g.wait_for("the termination", lambda: any(l.text.startswith(kill) for l in g.read_log(box.agent_log)),
                   ALIVE_S)
        killed = True
    except TimeoutError:
        killed = False
    check(killed, "a controlled program without the core module, started after FreeLibrary, is terminated",
          "\n      ".join(map(repr, g.read_log(box.agent_log))))

    try:
        rc = host.wait(timeout=ALIVE_S + 30)
    except Exception as e:
        rc = f"{type(e).__name__}: {e}"
    lived = time.monotonic() - freed
    check(rc == 0 and f"alive {ALIVE_S} s after FreeLibrary" in output(),
          f"the host lived on {ALIVE_S} s after FreeLibrary and ended by itself ({lived:.1f} s)",
          f"exit code {rc}\n{output()}")


if __name__ == "__main__":
    sys.exit(g.e2e_main(run, locks=[g.Sandbox.SHARED_AGENT], host_console=False))
