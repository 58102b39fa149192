#!/usr/bin/env python3
"""One goldhost run under wine with every watchdog scenario side by side, then the policy edits
and the disk commands, read back from the agent log, the messages log and the processes' ends.

The watchdog walks processes in the order the system lists them, which is the order they were
started in; the scenarios rely on that only where it says so (the late loader).
"""

import os
import signal
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import goldrun as g  # noqa: E402

WATCHDOG = "HThreadCheckGoldenSafe"
# One scan cycle (5 s pause, a walk) plus the 2 s second chance, plus slack for start-up and for
# a busy machine, where one walk under wine can take many seconds.
FIRST_KILL_BOUND_S = 5 + 2 + 15
# The 10 s rest while there is no policy, seen from outside with scheduling slack.
EMPTY_RHYTHM_S = (9.0, 12.5)
# Long enough for the watchdog's first fetch after the push (at most one 5 s pause and one busy
# walk away) and the one after it.
RHYTHM_WINDOW_S = 22

LANG_TABLE = "G_PROT_FIND_NO_DLL=G_PROT_FIND_NO_DLL %pro%\nG_PROT_EXE_ACCESS_IP=G_PROT_EXE_ACCESS_IP %pro%\n"


def rests_ten_seconds(gaps):
    """Whether the gaps between policy fetches after the empty policy's push show the 10 s rest.

    The first open seen may be the push's own fetch: the watcher thread stamps an open when it
    reads it, which on a busy machine can be after the push was seen in the log. So the first gap
    may be shorter (push to the watchdog's next fetch), never longer; every later gap is a rest.
    """
    def rest(x):
        return EMPTY_RHYTHM_S[0] <= x <= EMPTY_RHYTHM_S[1]
    return (any(rest(x) for x in gaps) and all(rest(x) for x in gaps[1:])
            and (not gaps or gaps[0] <= EMPTY_RHYTHM_S[1]))


def policy_text(port, extra="", more_ranges=""):
    return ("[Policy:E2E]\n"
            "apps=e2e_ctl_*.exe|nlnotes.exe|e2e_ex_*.exe\n"
            f"group.protected=127.0.0.1:{port}{more_ranges}\n" + extra)


def watchdog_lines(box):
    return [l for l in g.read_log(box.agent_log) if l.source == WATCHDOG]


def index_of(lines, prefix):
    for i, l in enumerate(lines):
        if l.text.startswith(prefix):
            return i
    return -1


def count(lines, prefix):
    return sum(1 for l in lines if l.text.startswith(prefix))


def seconds_between(earlier, later):
    d = later.seconds - earlier.seconds
    return d + 86400 if d < 0 else d  # across midnight


def run(box, check):
    protected = g.Listener()
    second = g.Listener()  # protected too
    twice = g.Listener()  # in the ranges of two groups
    unprotected = g.Listener()
    box.prepare_fleet_machine(LANG_TABLE)
    policy = os.path.join(box.work, "policy.ini")
    g.write_atomically(policy, policy_text(protected.port, f"group.twice=127.0.0.1:{twice.port}\n",
                                           f"; 127.0.0.1:{second.port}; 127.0.0.1:{twice.port}"))
    opens = g.OpenWatcher(box.work)

    # --- the programs, started before the host so that the first cycle sees them all ---------
    # The late loader comes right before the programs that connect to a protected address: the
    # walk tests it first, then reacts to them, and only after the walk waits the 2 s that serve
    # every second chance of the cycle. It loads the module 200 ms after the first of those
    # reactions is logged, which is after its own first test and well inside that wait.
    box.sample("nodll", "e2e_ctl_nodll.exe")
    nodll = box.wait_started("nodll")
    trigger = g.logged_text("find NOT gold exe ")
    box.sample("late", "e2e_ctl_late.exe", "--load-core-after", g.win_path(box.agent_log), trigger, "200")
    box.wait_started("late")
    # Every matching combination of connection and group gets its own full reaction.
    tags = ["nodll", "late"] + box.start_fleet(protected.port, unprotected.port, extra=[
        ("net_two", "e2e_net_two.exe", ["--connect", str(protected.port), "--connect", str(second.port)]),
        ("net_twice", "e2e_net_twice.exe", ["--connect", str(twice.port)]),
    ])
    r = {tag: box.wait_started(tag) for tag in tags}

    stop_host = os.path.join(box.work, "stop-host")
    box.start_host("--policy", g.win_path(policy), "--log-dir", g.win_path(box.logs),
                   "--stop-file", g.win_path(stop_host), "--run-seconds", "240")

    def kill_prefix(tag):
        return f"KillProcessByPID {r[tag]['path']}, pid {r[tag]['pid']} ret "

    parent_kill = f"KillProcessByPID {r['ie_child']['path']}'s parent pid {r['ie_parent']['pid']} ret "
    killed = ["nodll", "nlnotes", "devenv", "net_protected", "net_two", "net_twice", "ie_child"]
    try:
        g.wait_for("the watchdog's terminations", lambda: all(
            index_of(watchdog_lines(box), p) >= 0 for p in [kill_prefix(t) for t in killed] + [parent_kill]), 45)
    except TimeoutError as e:
        check(False, str(e), "\n      ".join(map(repr, watchdog_lines(box))))
    lines = watchdog_lines(box)

    # --- core-module rule -----------------------------------------------------------------------
    for tag in ["nodll", "nlnotes", "devenv"]:
        find = f"find gold exe {r[tag]['path']}, pid {r[tag]['pid']} not load core dll"
        kill = kill_prefix(tag) + "0"
        check(count(lines, find) == 1 and count(lines, kill) == 1 and index_of(lines, find) < index_of(lines, kill),
              f"{tag}: one 'find gold exe' line, then one termination with ret 0")
    start = lines[index_of(lines, "HThreadCheckGoldenSafe start")] if index_of(lines, "HThreadCheckGoldenSafe start") >= 0 else None
    first_kill = lines[index_of(lines, kill_prefix("nodll"))] if index_of(lines, kill_prefix("nodll")) >= 0 else None
    check(start is not None and first_kill is not None and seconds_between(start, first_kill) <= FIRST_KILL_BOUND_S,
          f"nodll terminated within one cycle plus the second chance (<= {FIRST_KILL_BOUND_S} s)",
          f"{start} .. {first_kill}")
    check(box.report("late", "loaded") is not None, "late loaded the core module after its first test")
    for tag in ["late", "core", "ex_short", "ex_com", "ex_marker", "net_open"]:
        path = r[tag]["path"]
        pid = r[tag]["pid"]
        check(not any(f"pid {pid} " in l.text and path in l.text for l in lines), f"{tag}: left alone by the watchdog")

    # --- protected-address rule -------------------------------------------------------------------
    np = r["net_protected"]
    access = f"find NOT gold exe {np['path']}, pid {np['pid']} access gold ip "
    i = index_of(lines, access)
    check(i >= 0 and lines[i].text.endswith(f", {protected.port}") and "127.0.0.1" in lines[i].text,
          "net_protected: 'find NOT gold exe' names the protected address and port",
          repr(lines[i]) if i >= 0 else "no line")
    check(count(lines, kill_prefix("net_protected") + "0") == 1, "net_protected: terminated once, ret 0")
    for tag, ports in [("net_two", [protected.port, second.port]), ("net_twice", [twice.port, twice.port])]:
        found = [l.text for l in lines if l.text.startswith(f"find NOT gold exe {r[tag]['path']}, pid {r[tag]['pid']} ")]
        kills = [l.text for l in lines if l.text.startswith(kill_prefix(tag))]
        check(sorted(found) == sorted(f"find NOT gold exe {r[tag]['path']}, pid {r[tag]['pid']} access gold ip 127.0.0.1, {p}"
                                      for p in ports) and len(kills) == 2 and kills[0].endswith(" ret 0"),
              f"{tag}: two full reactions in one cycle (two 'find NOT gold exe' lines, two terminations, the first ret 0)",
              "\n      ".join(found + kills))
    child_access = f"find NOT gold exe {r['ie_child']['path']}, pid {r['ie_child']['pid']} access gold ip "
    ia, ip, ic = index_of(lines, child_access), index_of(lines, parent_kill + "0"), index_of(lines, kill_prefix("ie_child") + "0")
    check(0 <= ia < ip < ic, "iexplore: the child's connection found, the parent terminated first, then the child")
    check(index_of(lines, f"find NOT gold exe {r['ie_parent']['path']}, pid {r['ie_parent']['pid']} ") < 0,
          "iexplore: the parent, with no connection of its own, is not reported itself")

    # --- the processes really ended ---------------------------------------------------------------
    # Under wine the Linux side of a terminated program exits like any other, so what shows the
    # termination is that it is gone long before its lifetime, without its report of a normal end.
    for tag in ["nodll", "nlnotes", "devenv", "net_protected", "net_two", "net_twice", "ie_parent"]:
        check(box.ended_within(tag, 10) and box.report(tag, "survived") is None,
              f"{tag}: gone, without ending by itself")

    # --- policy edits: the push reaches the disk manager; an empty policy rests 10 s --------------
    def setod(n, groups):
        return sum(1 for l in g.read_log(box.agent_log) if l.text == f"set_od: adopted {n} policies with {groups} IP groups")

    before = setod(2, 2)
    g.write_atomically(policy, policy_text(protected.port, "[Policy:Edited]\ngroup.extra=127.0.0.1:1-2\n"))
    try:
        g.wait_for("the edited policy's push", lambda: setod(2, 2) > before, 30)
        check(True, "edited policy file: toviSetConfig pushed both policies to the disk manager")
    except TimeoutError as e:
        check(False, "edited policy file: toviSetConfig pushed both policies to the disk manager", str(e))

    # An edit that keeps the file's size and whose write time is put back: the policy store's
    # byte comparison is what notices it, and the push follows from it.
    st = os.stat(policy)
    with open(policy, "w", newline="") as f:
        f.write(policy_text(protected.port, "[Policy:Edited]\ngroup.extra=127.0.0.1:3-4\n"))
    os.utime(policy, ns=(st.st_atime_ns, st.st_mtime_ns))
    same_stamp = os.stat(policy)
    before = setod(2, 2)
    try:
        check(same_stamp.st_size == st.st_size and same_stamp.st_mtime_ns == st.st_mtime_ns,
              "the second edit keeps the policy file's size and write time")
        g.wait_for("the same-size edit's push", lambda: setod(2, 2) > before, 30)
        check(True, "an edit that keeps the size and the write time reaches the disk manager")
    except TimeoutError as e:
        check(False, "an edit that keeps the size and the write time reaches the disk manager", str(e))

    before = setod(0, 0)
    g.write_atomically(policy, "")
    emptied = None
    try:
        g.wait_for("the empty policy's push", lambda: setod(0, 0) > before, 30)
        emptied = time.monotonic()
        check(True, "emptied policy file: an empty list pushed to the disk manager")
    except TimeoutError as e:
        check(False, "emptied policy file: an empty list pushed to the disk manager", str(e))

    # --- the disk commands, while the watchdog rests ----------------------------------------------
    rc, out, err = box.goldctl("get-phy-disk-by-gold-disk", "C:")
    status = out.strip()
    log = g.read_log(box.agent_log)
    check(rc == 0 and status != "", "goldctl get-phy-disk-by-gold-disk C: answers with a status text", f"{rc} {out!r} {err!r}")
    check(any(l.text == f"ts_disk_status from C: to {status}" for l in log),
          "the plug-in logged the status text that goldctl printed")
    rc, out, err = box.goldctl("adjust-gold-disk", "E2E-Disk", "2048")
    log = g.read_log(box.agent_log)
    check(rc == 0, "goldctl adjust-gold-disk E2E-Disk 2048 is answered", f"{rc} {out!r} {err!r}")
    check(any('command "adjust-gold-disk", text "E2E-Disk", int 2048' in l.text for l in log if l.text.startswith("call in: "))
          and any(l.text.startswith('man_adjust_size "E2E-Disk" to 2048') for l in log),
          "the resize reached the disk manager with the disk and the size")
    rc, out, err = box.goldctl("send", "adjust-gold-disk-now", "E2E-Other", "7")
    log = g.read_log(box.agent_log)
    check(rc == 0 and 'reply text ""' in out, "an unknown command is answered with 0 and an empty reply", f"{rc} {out!r}")
    check(any('command "adjust-gold-disk-now"' in l.text for l in log if l.text.startswith("call in: "))
          and not any('"E2E-Other"' in l.text for l in log if l.text.startswith("man_adjust_size")),
          "the unknown command is only logged")

    if emptied is not None:
        time.sleep(max(0.0, emptied + RHYTHM_WINDOW_S - time.monotonic()))
        fetches = opens.times("policy.ini", since=emptied)
        gaps = [round(b - a, 2) for a, b in zip(fetches, fetches[1:])]
        print(f"      policy fetches {RHYTHM_WINDOW_S} s after emptying, gaps in s: {gaps}")
        check(rests_ten_seconds(gaps), "with an empty policy the watchdog fetches it every 10 s",
              f"gaps between fetches: {gaps}")
    opens.close()

    # --- orderly stop -----------------------------------------------------------------------------
    host_rc = box.stop_host(stop_host)
    console = box.host_output()
    check(host_rc == 0, "goldhost stops in order on the stop file", f"exit code {host_rc}")
    check('toviInit reported the plug-in name "Gold" (second buffer "Gold")' in console, "goldhost printed the plug-in name")
    check("toviUninstall(0) done" in console and any(l.text.startswith("unload: dropped") for l in g.read_log(box.agent_log)),
          "toviUninstall(0) unloaded the disk manager")
    check('policy file changed: toviSetConfig("DBDataControl5") done' in console, "goldhost reported the policy change")

    # --- user messages ----------------------------------------------------------------------------
    messages = [m for _, m in g.read_messages(box.messages_log)]
    for tag in ["nodll", "nlnotes", "devenv"]:
        want = f"G_PROT_FIND_NO_DLL {r[tag]['path']}"
        check(messages.count(want) == 1, f"{tag}: exactly one G_PROT_FIND_NO_DLL message", repr(messages))
    check(messages.count(f"G_PROT_EXE_ACCESS_IP {np['path']}") == 1, "net_protected: one G_PROT_EXE_ACCESS_IP message")
    for tag in ["net_two", "net_twice"]:
        check(messages.count(f"G_PROT_EXE_ACCESS_IP {r[tag]['path']}") == 2, f"{tag}: two G_PROT_EXE_ACCESS_IP messages")
    check(messages.count(f"G_PROT_EXE_ACCESS_IP {r['ie_parent']['path']}") == 2,
          "iexplore: two G_PROT_EXE_ACCESS_IP messages, the parent's and the child's")
    check(len(messages) == 10, "no other user messages", repr(messages))
    check(f"message: G_PROT_FIND_NO_DLL {nodll['path']}" in console, "goldhost showed the messages on its console")

    # --- survivors end by themselves --------------------------------------------------------------
    box.stop_samples()
    for tag in ["late", "core", "ex_short", "ex_com", "ex_marker", "net_open"]:
        try:
            rc = box.processes[tag].wait(timeout=10)
        except Exception:
            rc = None
        check(rc == 0 and box.report(tag, "survived") is not None, f"{tag}: survived to the end", f"exit code {rc}")
    time.sleep(0.5)
    for tag in killed + ["ie_parent"]:
        check(box.report(tag, "survived") is None, f"{tag}: did not live to the end")
    for listener in [protected, second, twice, unprotected]:
        listener.close()

    # --- the other two ways to stop in order --------------------------------------------------------
    # Ctrl+C reaches a wine program as SIGINT; the time limit needs nothing from outside.
    for name, args, interrupt, reason in [
        ("time limit", ["--run-seconds", "2"], False, "stopping (time limit reached)"),
        ("Ctrl+C", ["--run-seconds", "60"], True, "stopping (stop requested from the console)"),
    ]:
        unloads = sum(1 for l in g.read_log(box.agent_log) if l.text.startswith("unload: dropped"))
        p = box.start_host("--policy", g.win_path(policy), "--log-dir", g.win_path(box.logs), *args)
        try:
            g.wait_for("goldhost to run", lambda: "goldhost: running until" in box.host_output(), 15)
            if interrupt:
                p.send_signal(signal.SIGINT)
            rc = p.wait(timeout=15)
        except Exception as e:
            rc = f"{type(e).__name__}: {e}"
        console = box.host_output()
        check(rc == 0 and reason in console and "toviUninstall(0) done" in console and
              sum(1 for l in g.read_log(box.agent_log) if l.text.startswith("unload: dropped")) == unloads + 1,
              f"goldhost stops in order on the {name}", f"{rc}\n{console}")


if __name__ == "__main__":
    sys.exit(g.e2e_main(run, locks=[g.Sandbox.SHARED_AGENT]))
