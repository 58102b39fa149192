#!/usr/bin/env python3
"""The documented installation on 64-bit Windows, in the build's 64-bit wine prefix: the copy and
mkdir commands of docs/running.md ("On Windows", the general blocks and the one for 64-bit
Windows) carried out as written, from the build's folders. goldhost started from the installed
folder leaves a compliant 64-bit program alone over several cycles and terminates one without the
core module. Without modhelper64.exe the same installation does not start (exit code 8, the
missing file named), and goldcheck says that it cannot tell instead of "not loaded at all".
"""

import json
import os
import re
import shlex
import shutil
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import goldrun as g  # noqa: E402
import win64_prefix  # noqa: E402
from e2e_watchdog import index_of, watchdog_lines  # noqa: E402

SURVIVED_CYCLES = 3


def documented_commands(source):
    """The mkdir and copy commands of the "On Windows" section of docs/running.md, in order, as
    (command, [arguments]); the blocks for 32-bit Windows only are left out."""
    with open(os.path.join(source, "docs", "running.md"), encoding="utf-8") as f:
        text = f.read()
    section = text.split("\n## On Windows\n", 1)[1].split("\n## ", 1)[0]
    commands = []
    for m in re.finditer(r"(?ms)^([^\n]*)\n\n```bat\n(.*?)```", "\n\n" + section):
        if "32-bit Windows" in m.group(1):
            continue
        for line in m.group(2).splitlines():
            words = shlex.split(line.replace("\\", "\\\\"))
            if words and words[0].lower() in ("mkdir", "copy"):
                commands.append((words[0].lower(), words[1:]))
    return commands


def in_prefix(prefix, windows_path):
    """The file of the prefix that a Windows path on C: names, its folders matched regardless of
    case as Windows matches them."""
    assert windows_path[:3].upper() == "C:\\", windows_path
    here = os.path.join(prefix, "drive_c")
    for part in [p for p in windows_path[3:].split("\\") if p]:
        found = [n for n in os.listdir(here) if n.lower() == part.lower()] if os.path.isdir(here) else []
        here = os.path.join(here, found[0] if found else part)
    return here


def install(box, commands):
    """Carries out the documented commands with the build's files; returns the program folder."""
    program_folder = None
    for command, args in commands:
        if command == "mkdir":
            os.makedirs(in_prefix(box.prefix, args[0]), exist_ok=True)
            continue
        *sources, dest = args
        folder = in_prefix(box.prefix, dest)
        for name in sources:
            parts = name.split("\\")
            built = (os.path.join(box.build_dir, "win64", "bin", parts[-1]) if parts[0].lower() == "win64"
                     else os.path.join(box.bin_dir, name))
            # Replaced by rename, and only when it differs: a program may have the file mapped.
            g.replace_if_different(built, os.path.join(folder, parts[-1]))
        if any(n.lower() == "goldhost.exe" for n in sources):
            program_folder = folder
    return program_folder


def run(box, check, samples64):
    commands = documented_commands(box.source_dir)
    copied = [n.lower() for c, a in commands if c == "copy" for n in a[:-1]]
    check("modhelper64.exe" in copied and "win64\\morvincore.dll" in copied,
          "the documented list holds the 64-bit helper and the 64-bit core module", repr(commands))
    program_dir = in_prefix(box.prefix, "C:\\Program Files\\Gold")
    shutil.rmtree(program_dir, ignore_errors=True)
    box.installed = program_dir
    installed = install(box, commands)
    check(installed == program_dir, "the programs go to C:\\Program Files\\Gold", repr(installed))

    policy = os.path.join(box.work, "policy.ini")
    g.write_atomically(policy, "[Policy:Install64]\napps=e2e64_ctl_*.exe\ngroup.none=127.0.0.1:9\n")
    box.sample("core64", "e2e64_ctl_core.exe", "--load-core", folder=samples64)
    box.sample("nodll64", "e2e64_ctl_nodll.exe", folder=samples64)
    r = {tag: box.wait_started(tag) for tag in ("core64", "nodll64")}

    # --- installed as documented: the compliant program stays, the other goes ---------------------
    opens = g.OpenWatcher(box.work)
    stop_host = os.path.join(box.work, "stop-host")
    box.start_host("--policy", g.win_path(policy), "--log-dir", g.win_path(box.logs), "--stop-file",
                   g.win_path(stop_host), "--run-seconds", "180", exe_dir=program_dir)
    kill = f"KillProcessByPID {r['nodll64']['path']}, pid {r['nodll64']['pid']} ret 0"
    try:
        g.wait_for("the program without the core module to be terminated",
                   lambda: index_of(watchdog_lines(box), kill) >= 0, 90)
        since = opens.times("policy.ini")[-1] if opens.times("policy.ini") else 0.0
        g.wait_for(f"{SURVIVED_CYCLES} more cycles",
                   lambda: len(opens.times("policy.ini", since=since + 0.01)) >= SURVIVED_CYCLES, 60)
    except TimeoutError as e:
        check(False, str(e), "\n      ".join(map(repr, watchdog_lines(box))))
    opens.close()
    lines = watchdog_lines(box)
    check(index_of(lines, kill) >= 0, "nodll64: terminated by the installed agent")
    pid, path = r["core64"]["pid"], r["core64"]["path"]
    check(box.processes["core64"].poll() is None and not any(f"pid {pid} " in l.text and path in l.text for l in lines),
          f"core64: the compliant 64-bit program is left alone over {SURVIVED_CYCLES} more cycles",
          "\n      ".join(map(repr, lines)))
    rc = box.stop_host(stop_host)
    check(rc == 0 and "is missing" not in box.host_output(), "goldhost stops in order, no file missing",
          f"exit code {rc}\n{box.host_output()}")

    # --- the same without the helper ---------------------------------------------------------------
    helper = os.path.join(program_dir, "modhelper64.exe")
    os.remove(helper)
    rc, out, err = box.run(os.path.join(program_dir, "goldhost.exe"),
                           ["--policy", g.win_path(policy), "--log-dir", g.win_path(box.logs), "--run-seconds", "5"],
                           timeout=60)
    check(rc == 8 and "C:\\Program Files\\Gold\\modhelper64.exe is missing" in err,
          "without the helper goldhost does not start: exit 8, the missing file named", f"{rc}\n{out}\n{err}")
    rc, out, err = box.run(os.path.join(program_dir, "goldcheck.exe"), ["--policy", g.win_path(policy), "--json"],
                           timeout=90)
    try:
        procs = {p["pid"]: p for p in json.loads(out)["processes"]}
    except (ValueError, KeyError) as e:
        procs = {}
        check(False, "goldcheck --json prints its document", f"rc {rc} {e}\n{out[:2000]}\n{err}")
    why = " -> ".join(procs.get(int(pid), {}).get("reasons", []))
    check("cannot tell (the 64-bit helper is missing)" in why and "not loaded at all" not in why,
          "without the helper goldcheck says it cannot tell", why)
    box.stop_samples()


def main():
    box = win64_prefix.e2e_sandbox(g.e2e_args())

    def body(check):
        try:
            run(box, check, os.path.join(box.build_dir, "e2e64"))
        finally:
            box.cleanup()  # the programs end before their folder goes
            shutil.rmtree(getattr(box, "installed", "") or os.devnull + ".none", ignore_errors=True)

    return g.run_checks(box, body)


if __name__ == "__main__":
    sys.exit(main())
