#!/usr/bin/env python3
"""A busy machine: while goldhost runs, a new controlled program without the core module starts
every second for more than a minute, and one minute into that flood an uncontrolled program
connects to a protected port.

What must hold: the second chances of one cycle share one wait after the walk, so however many
such programs a cycle finds it costs the walk, one 2 s wait and the reactions. The uncontrolled
program is terminated within 15 s of its start, and the flood's programs within a median of 12 s
and at most 20 s of theirs (a program that starts right after a walk waits out the 5 s pause and
the next walk, then the wait). Times are taken from outside: from the moment a program is
started to the moment it is seen to have ended, so wine's own start-up counts against us.
"""

import os
import statistics
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import goldrun as g  # noqa: E402
from e2e_watchdog import LANG_TABLE, index_of, watchdog_lines  # noqa: E402

FLOOD_S = 70              # one new program a second for this long
CONNECT_AFTER_S = 60      # the uncontrolled program starts this far into the flood
NET_BOUND_S = 15
FLOOD_MEDIAN_BOUND_S = 12
FLOOD_MAX_BOUND_S = 20
LIFE_MS = "300000"        # longer than the whole run: every end the test sees is the watchdog's
SETTLE_S = FLOOD_MAX_BOUND_S + 40  # after the flood: time for its last programs to be judged


def run(box, check):
    box.install_core_module()
    protected = g.Listener()
    policy = os.path.join(box.work, "policy.ini")
    g.write_atomically(policy, "[Policy:Flood]\napps=e2e_ctl_*.exe\n"
                               f"group.protected=127.0.0.1:{protected.port}\n")
    lang = os.path.join(box.work, "lang.ini")
    g.write_atomically(lang, LANG_TABLE)
    box.env["GOLD_LANG_FILE"] = g.win_path(lang)

    stop_host = os.path.join(box.work, "stop-host")
    box.start_host("--policy", g.win_path(policy), "--log-dir", g.win_path(box.logs),
                   "--stop-file", g.win_path(stop_host), "--run-seconds", "400")
    g.wait_for("the watchdog's first walk",
               lambda: index_of(watchdog_lines(box), "HNetStat init ret ") >= 0, 60)

    started = {}  # tag -> monotonic time of its start
    ended = {}    # tag -> monotonic time it was first seen ended

    def look():
        now = time.monotonic()
        for tag in started:
            if tag not in ended and box.processes[tag].poll() is not None:
                ended[tag] = now

    flood_begin = time.monotonic()
    n = 0
    while time.monotonic() - flood_begin < FLOOD_S:
        tag = f"flood{n:03d}"
        box.sample(tag, "e2e_ctl_nodll.exe", "--life-ms", LIFE_MS)
        started[tag] = time.monotonic()
        n += 1
        if "net" not in started and time.monotonic() - flood_begin >= CONNECT_AFTER_S:
            box.sample("net", "e2e_net.exe", "--connect", str(protected.port), "--life-ms", LIFE_MS)
            started["net"] = time.monotonic()
        next_start = flood_begin + n
        while time.monotonic() < next_start:
            look()
            time.sleep(0.05)
    flood = [t for t in started if t.startswith("flood")]
    try:
        g.wait_for("every program's end", lambda: (look(), len(ended) == len(started))[1], SETTLE_S)
    except TimeoutError:
        pass

    lines = watchdog_lines(box)
    times = sorted(ended[t] - started[t] for t in flood if t in ended)
    survivors = [t for t in flood if t not in ended]
    if times:
        print(f"figure: {len(flood)} flood programs, start to end in s: median {statistics.median(times):.1f}, "
              f"max {max(times):.1f}, by start order "
              + ", ".join(f"{ended[t] - started[t]:.1f}" for t in flood if t in ended))
    check(not survivors, "every flood program was terminated", ", ".join(survivors))
    check(bool(times) and statistics.median(times) <= FLOOD_MEDIAN_BOUND_S,
          f"the flood's programs are terminated within a median of {FLOOD_MEDIAN_BOUND_S} s of their start",
          f"median {statistics.median(times):.1f} s" if times else "none ended")
    check(bool(times) and max(times) <= FLOOD_MAX_BOUND_S,
          f"every flood program is terminated within {FLOOD_MAX_BOUND_S} s of its start",
          f"max {max(times):.1f} s" if times else "none ended")
    net_s = ended["net"] - started["net"] if "net" in ended else None
    if net_s is not None:
        print(f"figure: the uncontrolled program connected to a protected port {CONNECT_AFTER_S} s into the flood "
              f"was terminated {net_s:.1f} s after its start")
    check(net_s is not None and net_s <= NET_BOUND_S,
          f"the uncontrolled program connected to a protected port is terminated within {NET_BOUND_S} s of its start",
          "never ended" if net_s is None else f"{net_s:.1f} s")

    # Every end the test saw was the watchdog's: a termination line with ret 0 for each.
    for tag in flood + ["net"]:
        r = box.report(tag)
        if r is None:
            check(False, f"{tag}: reported its start")
            continue
        if box.report(tag, "survived") is not None or index_of(lines, f"KillProcessByPID {r['path']}, pid {r['pid']} ret 0") < 0:
            check(False, f"{tag}: terminated by the watchdog")
    check(box.processes["goldhost"].poll() is None, "goldhost is still running after the flood")
    host_rc = box.stop_host(stop_host)
    check(host_rc == 0, "goldhost stops in order on the stop file", f"exit code {host_rc}")


if __name__ == "__main__":
    sys.exit(g.e2e_main(run, locks=[g.Sandbox.SHARED_AGENT]))
