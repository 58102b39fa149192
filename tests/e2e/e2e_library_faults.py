#!/usr/bin/env python3
"""Exceptions raised inside Quenby.dll while the real plug-in runs in goldhost. goldhost runs from
bin/faults: goldhost's objects linked with the test hook of Quenby's fault points, which arms a point
named in the environment (tests/integration/boundary/fault_point_win.cpp), beside copies of the
shipped DLLs; the exception is made and thrown inside Quenby.dll. Three runs, one per place:

  the watchdog's cycle    HProcess::get_process_list: the thread base logs the exception, goldhost
                          says so on its console and runs on, the call server answers, and the
                          watchdog runs again: a controlled program without the core module
                          started afterwards is terminated
  the disk command        HSMCallParam::to_str, which the handler uses to log the call: that call
                          is answered as failed, the next one is answered
  an export               HIEUtil::Thread::start, called by toviInit2: the exception leaves the
                          export to goldhost, which names it and exits with code 7
"""

import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import goldrun as g  # noqa: E402
from e2e_watchdog import FIRST_KILL_BOUND_S  # noqa: E402

EXIT_PLUGIN_EXCEPTION = 7  # docs/running.md


def run(box, check):
    faults_dir = os.path.join(box.bin_dir, "faults")

    def log_has(text):
        return any(text in l.text for l in g.read_log(box.agent_log))

    def start(point, stop_file):
        box.env["GOLD_FAULT_POINT"] = point
        box.env["GOLD_FAULT_TIMES"] = "1"
        try:
            os.remove(stop_file)
        except FileNotFoundError:
            pass
        return box.start_host("--policy", g.win_path(policy), "--log-dir", g.win_path(box.logs), "--stop-file",
                              g.win_path(stop_file), "--run-seconds", "120", exe_dir=faults_dir)

    def stop(host, stop_file, what):
        g.write_atomically(stop_file, "stop\n")
        try:
            rc = host.wait(timeout=20)
        except Exception as e:
            rc = f"{type(e).__name__}: {e}"
        check(rc == 0, f"{what}: goldhost stops in order afterwards", f"exit code {rc}\n{box.host_output()}")

    box.install_core_module()
    policy = os.path.join(box.work, "policy.ini")
    g.write_atomically(policy, "[Policy:Faults]\napps=e2e_ctl_*.exe\n")
    stop_file = os.path.join(box.work, "stop-host")

    # --- the watchdog's cycle -----------------------------------------------------------------
    what = "watchdog thread"
    host = start("HProcess::get_process_list", stop_file)
    ended = ("thread body ended by an exception: fault point HProcess::get_process_list in Quenby.dll; "
             "it runs again in 1 s (failure 1 in a row)")
    try:
        g.wait_for("the watchdog's exception", lambda: log_has(ended), 30)
        check(True, f"{what}: the thread base logged the exception and when the body runs again")
    except TimeoutError:
        check(False, f"{what}: the thread base logged the exception and when the body runs again",
              "\n      ".join(map(repr, g.read_log(box.agent_log))))
    check(f"goldhost: agent thread: {ended}" in box.host_output(), f"{what}: goldhost says so on its console",
          box.host_output())
    check(host.poll() is None, f"{what}: goldhost keeps running", box.host_output())
    rc, out, err = box.goldctl("get-phy-disk-by-gold-disk", "C:")
    check(rc == 0 and out.strip() != "", f"{what}: the call server still answers", f"{rc} {out!r} {err!r}")
    # The fault was armed for one pass: the watchdog's next run protects again.
    box.sample("nodll_after_fault", "e2e_ctl_nodll.exe")
    r = box.wait_started("nodll_after_fault")
    kill = f"KillProcessByPID {r['path']}, pid {r['pid']} ret 0"
    try:
        g.wait_for("the termination after the fault", lambda: any(l.text.startswith(kill) for l in g.read_log(box.agent_log)),
                   FIRST_KILL_BOUND_S + 20)
        check(True, f"{what}: the watchdog runs again and terminates a controlled program without the core module")
    except TimeoutError:
        check(False, f"{what}: the watchdog runs again and terminates a controlled program without the core module",
              "\n      ".join(map(repr, g.read_log(box.agent_log))))
    stop(host, stop_file, what)
    check("terminate called" not in box.host_output(), f"{what}: nothing reached the runtime's terminate")

    # --- the disk command handler -------------------------------------------------------------
    what = "disk command"
    host = start("HSMCallParam::to_str", stop_file)
    g.wait_for("goldhost to run", lambda: "goldhost: running until" in box.host_output(), 20)
    rc1, out1, err1 = box.goldctl("get-phy-disk-by-gold-disk", "C:")
    check(rc1 == 6 and 'the handler "gold" failed on this call' in err1,
          f"{what}: the call that met the fault is answered as failed (goldctl exit 6)", f"{rc1} {out1!r} {err1!r}")
    check(log_has('callback "gold" ended with an exception: fault point HSMCallParam::to_str in Quenby.dll'),
          f"{what}: the server logged the callback's exception")
    rc2, out2, err2 = box.goldctl("get-phy-disk-by-gold-disk", "C:")
    check(rc2 == 0 and out2.strip() != "", f"{what}: the next call is answered", f"{rc2} {out2!r} {err2!r}")
    check(host.poll() is None, f"{what}: goldhost keeps running", box.host_output())
    stop(host, stop_file, what)

    # --- an export ----------------------------------------------------------------------------
    what = "export"
    host = start("HIEUtil::Thread::start", stop_file)
    try:
        rc = host.wait(timeout=30)
    except Exception as e:
        rc = f"{type(e).__name__}: {e}"
    console = box.host_output()
    check(rc == EXIT_PLUGIN_EXCEPTION and
          "goldhost: toviInit2 ended with an exception: fault point HIEUtil::Thread::start in Quenby.dll" in console,
          f"{what}: goldhost names toviInit2 and its exception and exits with {EXIT_PLUGIN_EXCEPTION}",
          f"exit code {rc}\n{console}")
    check("terminate called" not in console, f"{what}: nothing reached the runtime's terminate")


if __name__ == "__main__":
    sys.exit(g.e2e_main(run, locks=[g.Sandbox.SHARED_AGENT]))
