#!/usr/bin/env python3
"""The demo's run (scripts/demo builds first): goldhost with a demo policy under wine, a handful of
sample programs that each show one rule, goldcheck's prediction before goldhost starts, both disk
commands through goldctl, then an account of what happened beside what goldcheck predicted. It
stops by itself."""

import json
import os
import re
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
import goldrun as g  # noqa: E402

DEMO_POLICY = """# Demo policy. The e2e_ctl_* and e2e_ex_* programs handle protected data, so they must have
# loaded MorvinCore.dll from System32. The "finance" server is a protected address: no program
# that this policy does not control may connect to it.
[Policy:Demo]
apps=e2e_ctl_*.exe|e2e_ex_*.exe|nlnotes.exe
group.finance=127.0.0.1:{port}
"""
DEMO_EXEMPTIONS = "[Main]\r\nShort=e2e_ex_short.exe|nlnotes.exe\r\n"


def main():
    build = os.path.join(ROOT, "build", "win32")
    box = g.Sandbox(ROOT, build, os.path.join(build, "demo"), locks=[g.Sandbox.SHARED_AGENT])
    finance = g.Listener()
    other = g.Listener()
    try:
        return demo(box, finance, other)
    finally:
        box.cleanup()
        finance.close()
        other.close()


def demo(box, finance, other):
    box.install_core_module()
    box.write_exemption_file(DEMO_EXEMPTIONS)
    policy = os.path.join(box.work, "policy.ini")
    g.write_atomically(policy, DEMO_POLICY.format(port=finance.port))

    # (tag, program, arguments, what it shows)
    programs = [
        ("ledger", "e2e_ctl_core.exe", ["--load-core"], "controlled, has loaded MorvinCore.dll"),
        ("rogue-ledger", "e2e_ctl_nodll.exe", [], "controlled, never loads MorvinCore.dll"),
        ("listed", "e2e_ex_short.exe", [], "controlled, no MorvinCore.dll, exempt by the file's Short list"),
        ("marked", "e2e_ex_marker.exe", [], "controlled, no MorvinCore.dll, exempt by the marker in its version resource"),
        ("notes", "nlnotes.exe", [], "controlled, no MorvinCore.dll, listed as exempt but nlnotes.exe never is"),
        ("browser-ok", "e2e_net.exe", ["--connect", str(other.port)], f"not controlled, connected to 127.0.0.1:{other.port}"),
        ("snooper", "e2e_net.exe", ["--connect", str(finance.port)],
         f"not controlled, connected to the finance server 127.0.0.1:{finance.port}"),
    ]
    print(f"== starting {len(programs) + 3} sample programs")
    for tag, exe, args, _ in programs:
        box.sample(tag, exe, *args)
        if tag == "rogue-ledger":
            # The watchdog walks processes in the order they started. This one comes next: the
            # walk tests it, then reacts to the programs on protected addresses started after it,
            # and only after the walk waits the 2 s that serve every second chance of the cycle.
            # It loads the core module 200 ms after the first of those reactions is logged: after
            # its own first test, inside that wait.
            box.wait_started(tag)
            trigger = g.logged_text("find NOT gold exe ")
            box.sample("late-ledger", "e2e_ctl_late.exe", "--load-core-after", g.win_path(box.agent_log), trigger, "200")
            box.wait_started("late-ledger")
    programs.insert(2, ("late-ledger", "e2e_ctl_late.exe", [], "controlled, loads MorvinCore.dll during its second chance"))
    box.sample("ie-parent", "iexplore.exe", "--spawn-self", "--out", g.win_path(box.out), "--tag", "ie-child",
               "--connect", str(finance.port), subdir="ie")
    programs += [
        ("ie-parent", "iexplore.exe", [], "not controlled, no connection; parent of the next one"),
        ("ie-child", "iexplore.exe", [], f"not controlled, connected to the finance server 127.0.0.1:{finance.port}"),
    ]
    started = {tag: box.wait_started(tag) for tag, _, _, _ in programs}

    print("== goldcheck: what the watchdog would do now, and why (a dry run: nothing is terminated)")
    goldcheck = os.path.join(box.bin_dir, "goldcheck.exe")
    rc, table, err = box.run(goldcheck, ["--policy", g.win_path(policy), "--only-affected"], timeout=60)
    for line in table.splitlines():
        print(f"  {line}")
    print(f"  (exit code {rc}: {'something would be terminated' if rc == 1 else 'see docs/running.md'})")
    rc, out, err = box.run(goldcheck, ["--policy", g.win_path(policy), "--json"], timeout=60)
    try:
        predictions = {p["pid"]: p for p in json.loads(out)["processes"]}
    except (ValueError, KeyError):
        predictions = {}
        print(f"   (goldcheck --json gave no document: exit {rc}, {err.strip()})")

    print("== starting goldhost with the demo policy")
    stop_host = os.path.join(box.work, "stop-host")
    box.start_host("--policy", g.win_path(policy), "--log-dir", g.win_path(box.logs),
                   "--stop-file", g.win_path(stop_host), "--run-seconds", "120")

    def terminated():
        log = g.read_log(box.agent_log)
        return [tag for tag, r in started.items()
                if any(l.text.startswith("KillProcessByPID") and f"pid {r['pid']} " in l.text for l in log)]

    expected = {"rogue-ledger", "notes", "snooper", "ie-child"}
    try:
        g.wait_for("the first scan", lambda: expected <= set(terminated()), 30)
    except TimeoutError:
        print("   (the first scan did not end everything it should have; the account below shows what it did)")

    print("== sending both disk commands through goldctl")
    disk_replies = []
    for args in (["get-phy-disk-by-gold-disk", "C:"], ["adjust-gold-disk", "GoldDisk1", "4096"]):
        rc, out, err = box.goldctl(*args)
        disk_replies.append((" ".join(args), rc, (out or err).strip()))

    print("== editing the policy file: a second protected group")
    g.write_atomically(policy, DEMO_POLICY.format(port=finance.port) + "group.archive=10.20.0.0-10.20.255.255:445\n")
    try:
        g.wait_for("the policy push", lambda: any(l.text.startswith("set_od: adopted 1 policies with 2")
                                                   for l in g.read_log(box.agent_log)), 10)
    except TimeoutError:
        print("   (goldhost did not push the edited policy within 10 s)")

    g.write_atomically(stop_host, "stop\n")
    try:
        box.processes["goldhost"].wait(timeout=20)
    except Exception:
        pass
    box.stop_samples()
    for tag, _, _, _ in programs:
        p = box.processes.get(tag)
        if p is not None:
            try:
                p.wait(timeout=10)
            except Exception:
                pass

    account(box, programs, started, disk_replies, finance.port, predictions)
    return 0


def predicted(p):
    """goldcheck's verdict for one program, in a few words."""
    if p is None:
        return "(no verdict)"
    if p["verdict"] == "terminate":
        rule = {"core-module": "no MorvinCore.dll", "protected-address": "protected address",
                "iexplore-parent": "iexplore.exe parent"}.get(p["rule"], p["rule"])
        return f"terminate: {rule}" + (", after a 2 s second chance" if p["second_chance"] else "")
    if p["verdict"] == "exempt":
        e = p["exempt"]
        return "exempt: marker" if e["by"] == "marker" else f"exempt: {e['key']} '{e['pattern']}'"
    return {"leave": "left alone", "system": "system process", "skip": "skipped"}[p["verdict"]]


def account(box, programs, started, disk_replies, finance_port, predictions):
    log = g.read_log(box.agent_log)
    watchdog = [l for l in log if l.source == "HThreadCheckGoldenSafe"]
    print()
    print("== what happened")
    print("Programs (the watchdog scans every 5 s; a controlled program gets a 2 s second chance),")
    print("with goldcheck's prediction from before goldhost started beside what goldhost did:")
    width = max(len(t) for t, _, _, _ in programs)
    for tag, exe, _, what in programs:
        r = started[tag]
        pid = r["pid"]
        mine = [l for l in watchdog if f"pid {pid} " in l.text]
        killed_as_parent = [l for l in watchdog if f"'s parent pid {pid} " in l.text]
        if any(l.text.startswith("find gold exe") for l in mine):
            verdict = "TERMINATED: controlled but MorvinCore.dll not loaded"
        elif killed_as_parent:
            verdict = "TERMINATED first, as the iexplore.exe parent of an offending iexplore.exe"
        elif any(l.text.startswith("find NOT gold exe") for l in mine):
            verdict = "TERMINATED: not controlled and connected to a protected address"
        elif box.report(tag, "survived") is not None:
            verdict = "left running"
        else:
            verdict = "ended without a report (see the agent log)"
        print(f"  {tag:<{width}}  {exe:<18} {what}")
        guess = predictions.get(int(pid))
        print(f"  {'':<{width}}  {'':<18} goldcheck: {predicted(guess):<54} goldhost: {verdict}")
        if guess is not None and guess["second_chance"] and verdict == "left running":
            print(f"  {'':<{width}}  {'':<18} (it loaded MorvinCore.dll within the second chance that goldcheck said would follow)")

    print("goldhost said:")
    # The write-access warnings, one per file, all name the Unix user under wine: one line for
    # them, with the reason, instead of a dozen before the story they would interrupt.
    writable = re.compile(r"^goldhost: warning: (.*) can be written by others than SYSTEM and Administrators: (.*)$")
    lines = [l for l in box.host_output().splitlines() if l.startswith("goldhost: ")]
    found = [m for m in map(writable.match, lines) if m]
    if found:
        who = sorted({m.group(2) for m in found})
        print(f"  {len(found)} write-access warnings (the plug-in, its folder, the agent's files, the policy file and the "
              f"log folder can be written by {', '.join(who)}): expected under wine, where every file belongs to the")
        print("  Unix user; installed as docs/running.md shows, Windows gives none")
    for line in lines:
        if not writable.match(line):
            print(f"  {line[len('goldhost: '):]}")
    print("User messages (shown by goldhost, kept in messages.log):")
    messages = g.read_messages(box.messages_log)
    for when, text in messages:
        print(f"  {when[11:]}  {text}")
    if not messages:
        print("  (none)")

    print("Disk commands (goldctl over the call channel):")
    for command, rc, text in disk_replies:
        print(f"  goldctl {command}")
        print(f"    -> exit {rc}: {text}")
    resized = [l.text for l in log if l.text.startswith("man_adjust_size")]
    for t in resized:
        print(f"    disk manager: {t}")

    print("Policy pushes to the disk manager (at start, after the edit, and the unload at the stop):")
    for l in log:
        if l.text.startswith("set_od:") or l.text.startswith("unload:"):
            print(f"  {l.when[11:]}  {l.text}")
    print(f"Files: {box.agent_log}")
    print(f"       {box.messages_log}")
    print(f"       {os.path.join(box.work, 'goldhost.console')} (goldhost's own output)")


if __name__ == "__main__":
    sys.exit(main())
