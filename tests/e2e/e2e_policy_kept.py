#!/usr/bin/env python3
"""goldhost under wine while its policy file is locked by another program (error 32) and while
it is too large: the last policy read stays in force, the watchdog keeps terminating a controlled
program without the core module, and goldhost's console says what is going on. Then a host that
starts with an oversized file says on its console that there is no policy, and a host that starts
while the file is held open starts all the same and enforces the policy once the file is let go.
"""

import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import goldrun as g  # noqa: E402
from e2e_watchdog import FIRST_KILL_BOUND_S  # noqa: E402

POLICY = "[Policy:Kept]\napps=e2e_ctl_*.exe\ngroup.g=not a range\n"
OVERSIZED = "[Policy:Huge]\napps=e2e_ctl_*.exe\n" + ("# padding " + "x" * 100 + "\n") * 60000  # about 6.6 MB
KEPT = "stays in force"


def store_lines(box):
    return [l for l in g.read_log(box.agent_log) if l.source == "HDataCenter"]


def hold(box, name, path):
    """Starts a program that holds `path` open without sharing; returns the file that ends it."""
    out = os.path.join(box.work, name)
    os.makedirs(out)
    box.start(name, os.path.join(box.samples_dir, "e2e_net.exe"),
              ["--out", g.win_path(out), "--tag", name, "--hold-file", g.win_path(path)])
    g.wait_for(f"the {name}", lambda: os.path.exists(os.path.join(out, f"{name}.started")), 20)
    return os.path.join(out, "stop")


def let_go(box, name, stop_file):
    g.write_atomically(stop_file, "stop\n")
    try:
        box.processes[name].wait(timeout=15)
    except Exception:
        pass


def killed_in_time(box, check, tag, what, bound=FIRST_KILL_BOUND_S, start=True):
    """Starts a controlled program without the core module (unless it runs already); checks it
    is terminated within `bound` seconds from now."""
    if start:
        box.sample(tag, "e2e_ctl_nodll.exe")
    r = box.wait_started(tag)
    started = time.monotonic()
    kill = f"KillProcessByPID {r['path']}, pid {r['pid']} ret 0"
    try:
        g.wait_for(f"{tag}'s termination", lambda: any(l.text.startswith(kill) for l in g.read_log(box.agent_log)),
                   bound + 5)
        took = time.monotonic() - started
    except TimeoutError:
        took = None
    check(took is not None and took <= bound,
          f"{what}: a controlled program without the core module is terminated within {bound} s", f"took {took}")


def run(box, check):
    box.install_core_module()
    policy = os.path.join(box.work, "policy.ini")
    g.write_atomically(policy, POLICY)
    stop_host = os.path.join(box.work, "stop-host")
    box.start_host("--policy", g.win_path(policy), "--log-dir", g.win_path(box.logs),
                   "--stop-file", g.win_path(stop_host), "--run-seconds", "150")
    g.wait_for("goldhost to run", lambda: "goldhost: running until" in box.host_output(), 30)
    check("toviInit2 done: watchdog started, 1 policies handed to the disk manager" in box.host_output(),
          "the console says how many policies the disk manager got")
    check("line 3: range is not ADDR[-ADDR]:PORT[-PORT]" in box.host_output() and "(left out)" in box.host_output(),
          "the console shows a line of the file that cannot be used")

    # --- locked by another program -----------------------------------------------------------
    locker_stop = hold(box, "locker", policy)
    locked_line = "cannot be read, error 32; the last policy read (1 policies, from "
    try:
        g.wait_for("two fetches of the locked file",
                   lambda: sum(1 for l in store_lines(box) if locked_line in l.text) >= 2, 15)
        check(True, "locked: every fetch logs that the last policy stays in force and why")
    except TimeoutError as e:
        check(False, "locked: every fetch logs that the last policy stays in force and why", str(e))
    check(locked_line in box.host_output() and KEPT in box.host_output(), "locked: the console says so too")
    killed_in_time(box, check, "nodll_locked", "locked")
    let_go(box, "locker", locker_stop)
    g.wait_for("the file read again", lambda: "read again, unchanged: 1 policies in force" in box.host_output(), 15)

    # --- grown past the size limit -----------------------------------------------------------
    g.write_atomically(policy, OVERSIZED)
    refused = "is larger than 4194304 bytes ("
    try:
        g.wait_for("the refusal on the console", lambda: refused in box.host_output(), 15)
        check(True, "oversized: the console shows the refusal")
    except TimeoutError as e:
        check(False, "oversized: the console shows the refusal", str(e))
    check(any(refused in l.text and l.text.endswith(KEPT) for l in store_lines(box)),
          "oversized: the log says the last policy stays in force")
    check(not any(l.text.endswith(": no policy") for l in store_lines(box)), "no fetch fell back to no policy")
    killed_in_time(box, check, "nodll_oversized", "oversized")

    rc = box.stop_host(stop_host)
    check(rc == 0, "goldhost stops in order", f"exit code {rc}")

    # --- a host that starts with an oversized file ---------------------------------------------
    os.remove(stop_host)
    box.start_host("--policy", g.win_path(policy), "--log-dir", g.win_path(box.logs), "--run-seconds", "3")
    try:
        box.processes["goldhost"].wait(timeout=30)
    except Exception:
        pass
    console = box.host_output()
    check(refused in console and "refused: no policy" in console, "oversized at start: the console says no policy",
          console)
    check("no policy to hand to the disk manager" in console and "policies handed to the disk manager" not in console,
          "oversized at start: the console does not claim a policy was handed over", console)

    # --- a host that starts while the file is held open ------------------------------------------
    # It starts without a policy (the watchdog rests 10 s between fetches), says why on its
    # console, and once the file is let go the watchdog's next fetch reads it.
    g.write_atomically(policy, POLICY)
    held_stop = hold(box, "holder", policy)
    host = box.start_host("--policy", g.win_path(policy), "--log-dir", g.win_path(box.logs), "--stop-file",
                          g.win_path(stop_host), "--run-seconds", "90")
    try:
        g.wait_for("goldhost to run", lambda: "goldhost: running until" in box.host_output(), 30)
    except TimeoutError:
        pass
    console = box.host_output()
    check(host.poll() is None and f"the policy file {g.win_path(policy)} cannot be read yet: it cannot be opened: " in console
          and "no policy until it can be read" in console,
          "held open at start: goldhost starts and says the file cannot be read yet, and why", console)
    box.sample("nodll_held", "e2e_ctl_nodll.exe")
    r = box.wait_started("nodll_held")
    time.sleep(1)
    check(not any(l.text.startswith(f"KillProcessByPID {r['path']}, pid {r['pid']}") for l in g.read_log(box.agent_log)),
          "held open at start: no policy, nothing terminated while it is held")
    let_go(box, "holder", held_stop)
    # The next fetch comes within the 10 s rest, then a cycle's second chance.
    killed_in_time(box, check, "nodll_held", "held open at start, then let go", bound=10 + FIRST_KILL_BOUND_S, start=False)
    try:
        g.wait_for("the console's note", lambda: 'policy file can be read now: toviSetConfig("DBDataControl5") done'
                   in box.host_output(), 15)
        check(True, "held open at start, then let go: goldhost hands the policy to the plug-in again")
    except TimeoutError:
        check(False, "held open at start, then let go: goldhost hands the policy to the plug-in again", box.host_output())
    rc = box.stop_host(stop_host)
    check(rc == 0, "held open at start: goldhost stops in order", f"exit code {rc}")


if __name__ == "__main__":
    sys.exit(g.e2e_main(run, locks=[g.Sandbox.SHARED_AGENT]))
