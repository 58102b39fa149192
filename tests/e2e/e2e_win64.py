#!/usr/bin/env python3
"""goldhost (32-bit, under WOW64) in the build's 64-bit wine prefix, against 64-bit and 32-bit
sample programs: the core-module rule for both bitnesses, a stray MorvinCore.dll, the exemption
rules and the protected-address rule for 64-bit programs, read back from the agent log, the
messages log and the processes' ends. The policy's patterns also match every program in the
agent's own folder (modhelper64.exe among them: the watchdog must leave its own helper alone),
and one 32-bit program turns its loader list into a ring (the cycle goes on).
"""

import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import goldrun as g  # noqa: E402
import win64_prefix  # noqa: E402
from e2e_watchdog import index_of, count, watchdog_lines, LANG_TABLE  # noqa: E402

# Cycles a program that loaded the core module must live through untouched.
SURVIVED_CYCLES = 3
# The second chance as the log's millisecond times show it, less rounding: the watchdog writes
# both lines once it is over, so it shows as the quiet time before the first of them.
SECOND_CHANCE_S = 1.9
EXEMPTIONS = ("[Main]\r\n"
              "Short=e2e64_ex_short.exe|e2e64_ex_devenv.exe\r\n"
              "Com=Dornik Exempt Tools Ltd\r\n")


def goldcheck_loaded_from(box, check, policy, r, samples64):
    """goldcheck's reason names where the core module is loaded from, for 64-bit programs too."""
    rc, out, err = box.run(os.path.join(box.bin_dir, "goldcheck.exe"), ["--policy", g.win_path(policy), "--json"],
                           timeout=90)
    try:
        procs = {p["pid"]: p for p in json.loads(out)["processes"]}
    except (ValueError, KeyError) as e:
        check(False, "goldcheck --json under WOW64 prints its document", f"rc {rc} {e}\n{out[:2000]}\n{err}")
        return
    sys32 = "\\windows\\system32\\morvincore.dll"
    cases = [  # tag, verdict, where the core module is loaded from (path endings, lower case)
        ("core64", "leave", [sys32]),
        ("stray64", "terminate", [g.win_path(os.path.join(samples64, "MorvinCore.dll")).lower()]),
        ("nodll64", "terminate", []),
        ("core32", "leave", [sys32]),
    ]
    for tag, verdict, where in cases:
        p = procs.get(int(r[tag]["pid"]), {})
        got = [x.lower() for x in ((p.get("core_module") or {}).get("loaded_from") or [])]
        ok = p.get("verdict") == verdict and len(got) == len(where) and all(a.endswith(b) for a, b in zip(got, where))
        check(ok, f"{tag}: goldcheck predicts {verdict}, the core module loaded from {where or 'nowhere'}", json.dumps(p))


def run(box, check, samples64):
    protected = g.Listener()
    unprotected = g.Listener()
    box.write_exemption_file(EXEMPTIONS)
    policy = os.path.join(box.work, "policy.ini")
    g.write_atomically(policy, "[Policy:E2E64]\n"
                               "apps=e2e64_ctl_*.exe|e2e64_ex_*.exe|e2e_ctl_*.exe|"
                               f"{g.win_path(box.bin_dir)}\\*.exe\n"
                               f"group.protected=127.0.0.1:{protected.port}\n")
    lang = os.path.join(box.work, "lang.ini")
    g.write_atomically(lang, LANG_TABLE)
    box.env["GOLD_LANG_FILE"] = g.win_path(lang)
    opens = g.OpenWatcher(box.work)

    programs = [  # tag, folder, exe, args
        ("core64", samples64, "e2e64_ctl_core.exe", ["--load-core"]),
        ("nodll64", samples64, "e2e64_ctl_nodll.exe", []),
        ("stray64", samples64, "e2e64_ctl_stray.exe", ["--load-local-core"]),
        ("core32", box.samples_dir, "e2e_ctl_core.exe", ["--load-core"]),
        ("nodll32", box.samples_dir, "e2e_ctl_nodll.exe", []),
        ("ring32", box.samples_dir, "e2e_ctl_nodll.exe", ["--tamper-loader", "flink-ring"]),
        ("ex_short64", samples64, "e2e64_ex_short.exe", []),
        ("ex_com64", samples64, "e2e64_ex_com.exe", []),
        ("ex_marker64", samples64, "e2e64_ex_marker.exe", []),
        ("devenv64", samples64, "e2e64_ex_devenv.exe", []),
        ("net64_protected", samples64, "e2e64_net.exe", ["--connect", str(protected.port)]),
        ("net64_open", samples64, "e2e64_net.exe", ["--connect", str(unprotected.port)]),
    ]
    for tag, folder, exe, args in programs:
        box.sample(tag, exe, *args, folder=folder)
    r = {tag: box.wait_started(tag) for tag, _, _, _ in programs}
    goldcheck_loaded_from(box, check, policy, r, samples64)

    stop_host = os.path.join(box.work, "stop-host")
    box.start_host("--policy", g.win_path(policy), "--log-dir", g.win_path(box.logs),
                   "--stop-file", g.win_path(stop_host), "--run-seconds", "180")

    def kill_prefix(tag):
        return f"KillProcessByPID {r[tag]['path']}, pid {r[tag]['pid']} ret "

    no_dll = ["nodll64", "stray64", "nodll32", "ring32", "devenv64"]
    killed = no_dll + ["net64_protected"]
    alive = ["core64", "core32", "ex_short64", "ex_com64", "ex_marker64", "net64_open"]
    try:
        g.wait_for("the watchdog's terminations",
                   lambda: all(index_of(watchdog_lines(box), kill_prefix(t)) >= 0 for t in killed), 45)
    except TimeoutError as e:
        check(False, str(e), "\n      ".join(map(repr, watchdog_lines(box))))
    lines = watchdog_lines(box)

    # --- core-module rule, both bitnesses ---------------------------------------------------------
    def wait_before(i):
        """The pause before line i's run of reactions. The second chances of a cycle overlap: one
        wait after the walk serves them all, then each program's sequence follows in walk order, so
        the wait shows before the first line of those sequences."""
        while (i > 0 and lines[i].seconds - lines[i - 1].seconds < SECOND_CHANCE_S
               and lines[i - 1].text.startswith(("find gold exe ", "KillProcessByPID "))):
            i -= 1
        return lines[i].seconds - lines[i - 1].seconds if i > 0 else None

    for tag in no_dll:
        find = f"find gold exe {r[tag]['path']}, pid {r[tag]['pid']} not load core dll"
        kill = kill_prefix(tag) + "0"
        fi, ki = index_of(lines, find), index_of(lines, kill)
        ok = count(lines, find) == 1 and count(lines, kill) == 1 and 0 <= fi < ki
        gap = wait_before(fi) if ok else None
        ok = ok and gap is not None
        check(ok and gap >= SECOND_CHANCE_S,
              f"{tag}: 'find gold exe', then after the second chance one termination with ret 0",
              f"gap {gap} s; " + "\n      ".join(map(repr, lines)))

    # --- protected-address rule for a 64-bit program ----------------------------------------------
    np = r["net64_protected"]
    i = index_of(lines, f"find NOT gold exe {np['path']}, pid {np['pid']} access gold ip ")
    check(i >= 0 and lines[i].text.endswith(f", {protected.port}") and "127.0.0.1" in lines[i].text,
          "net64_protected: 'find NOT gold exe' names the protected address and port",
          repr(lines[i]) if i >= 0 else "no line")
    check(count(lines, kill_prefix("net64_protected") + "0") == 1, "net64_protected: terminated once, ret 0")

    for tag in killed:
        check(box.ended_within(tag, 10) and box.report(tag, "survived") is None,
              f"{tag}: gone, without ending by itself")

    # --- the others live through several more cycles ----------------------------------------------
    # Every cycle fetches the policy, and wine opens the file for each fetch.
    since = opens.times("policy.ini")[-1] if opens.times("policy.ini") else 0.0
    try:
        g.wait_for(f"{SURVIVED_CYCLES} more cycles", lambda: len(opens.times("policy.ini", since=since + 0.01)) >= SURVIVED_CYCLES, 40)
    except TimeoutError as e:
        check(False, str(e))
    lines = watchdog_lines(box)
    check(not any("modhelper64.exe" in l.text for l in lines),
          "the agent's own helper, matched by the policy, is judged to have the core module and left alone",
          "\n      ".join(repr(l) for l in lines if "modhelper64.exe" in l.text))
    for tag in alive:
        pid, path = r[tag]["pid"], r[tag]["path"]
        check(box.processes[tag].poll() is None and not any(f"pid {pid} " in l.text and path in l.text for l in lines),
              f"{tag}: left alone over {SURVIVED_CYCLES} more cycles")
    opens.close()

    # --- stop, messages, survivors ----------------------------------------------------------------
    host_rc = box.stop_host(stop_host)
    check(host_rc == 0, "goldhost stops in order on the stop file", f"exit code {host_rc}")
    messages = [m for _, m in g.read_messages(box.messages_log)]
    for tag in no_dll:
        same_image = sum(1 for t in no_dll if r[t]["path"] == r[tag]["path"])  # ring32 is nodll32's image
        check(messages.count(f"G_PROT_FIND_NO_DLL {r[tag]['path']}") == same_image,
              f"{tag}: one G_PROT_FIND_NO_DLL message per program of its image", repr(messages))
    check(messages.count(f"G_PROT_EXE_ACCESS_IP {np['path']}") == 1, "net64_protected: one G_PROT_EXE_ACCESS_IP message")
    check(len(messages) == len(killed), "no other user messages", repr(messages))
    box.stop_samples()
    for tag in alive:
        try:
            rc = box.processes[tag].wait(timeout=10)
        except Exception:
            rc = None
        check(rc == 0 and box.report(tag, "survived") is not None, f"{tag}: survived to the end", f"exit code {rc}")
    protected.close()
    unprotected.close()


def main():
    box = win64_prefix.e2e_sandbox(g.e2e_args())
    return g.run_checks(box, lambda check: run(box, check, os.path.join(box.build_dir, "e2e64")))


if __name__ == "__main__":
    sys.exit(main())
