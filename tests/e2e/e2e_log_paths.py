#!/usr/bin/env python3
"""Paths in both logs under wine, as Windows writes them: two controlled programs without the core
module are terminated, one in a folder with blanks whose name holds a zero-width space, one at a
path of about 2,300 characters. agent.log and messages.log must write the first path with its
backslashes as they are and the zero-width space escaped; the termination line of the second
keeps the end of the path, its pid and its result; and messages.log, found full, rotates into its
older generations by the agent log's rule.
"""

import os
import shutil
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import goldrun as g  # noqa: E402

LANG_TABLE = "G_PROT_FIND_NO_DLL=G_PROT_FIND_NO_DLL %pro%\n"
ZW_NAME = "e2e_lp_zero\u200bwidth.exe"
LONG_NAME = "e2e_lp_long.exe"
LONG_UNITS = 2300
# Just under the log's 4 MiB bound: the first message no longer fits.
FULL_BYTES = 4 * 1024 * 1024 - 16
LINE_CAP = 2048


def place_program(box, folder, name):
    """The sample that never loads the core module, as `folder`\\`name`, with its runtime DLLs."""
    os.makedirs(folder, exist_ok=True)
    exe = os.path.join(folder, name)
    shutil.copy(os.path.join(box.samples_dir, "e2e_ctl_nodll.exe"), exe)
    for dll in os.listdir(box.samples_dir):
        if dll.startswith("lib") and dll.endswith(".dll"):
            shutil.copy(os.path.join(box.samples_dir, dll), folder)
    return exe


def long_folder(box):
    """A folder whose Windows path, with LONG_NAME, has about LONG_UNITS characters."""
    folder = os.path.join(box.work, "long")
    k = 0
    while len(g.win_path(folder)) + 1 + len(LONG_NAME) < LONG_UNITS - 40:
        folder = os.path.join(folder, f"segment {k:02d} of a long path")
        k += 1
    filler = LONG_UNITS - len(g.win_path(folder)) - 2 - len(LONG_NAME)
    return os.path.join(folder, "x" * max(filler, 1))


def prefill_messages(box):
    """messages.log just below its bound, and two older generations; what each held."""
    line = "2024-01-01 00:00:00.000 an earlier message\r\n"
    body = line * (FULL_BYTES // len(line))
    files = {"messages.log": body, "messages.log.1": "older generation 1\r\n", "messages.log.2": "older generation 2\r\n"}
    for name, text in files.items():
        with open(os.path.join(box.logs, name), "w", encoding="utf-8", newline="") as f:
            f.write(text)
    return files


def raw(path):
    try:
        with open(path, encoding="utf-8", newline="") as f:
            return f.read()
    except FileNotFoundError:
        return ""


def run(box):
    problems = []
    box.install_core_module()
    policy = os.path.join(box.work, "policy.ini")
    g.write_atomically(policy, "[Policy:LogPaths]\napps=e2e_lp_*\n")
    lang = os.path.join(box.work, "lang.ini")
    g.write_atomically(lang, LANG_TABLE)
    box.env["GOLD_LANG_FILE"] = g.win_path(lang)
    box.env["GOLD_LOG_GENERATIONS"] = "2"
    before = prefill_messages(box)

    zw_exe = place_program(box, os.path.join(box.work, "Program Files (x86)", "Log Paths"), ZW_NAME)
    long_exe = place_program(box, long_folder(box), LONG_NAME)
    r = {}
    for tag, exe in [("zw", zw_exe), ("long", long_exe)]:
        box.start(tag, exe, ["--out", g.win_path(box.out), "--tag", tag])
    for tag in ["zw", "long"]:
        box.wait_started(tag)
        # Read by hand: the report reader's str.splitlines would not break these paths, but keep
        # the zero-width space exactly as the program wrote it.
        with open(os.path.join(box.out, f"{tag}.started"), encoding="utf-8", newline="") as f:
            facts = dict(l.split("=", 1) for l in f.read().split("\n") if "=" in l)
        r[tag] = {"pid": int(facts["pid"]), "path": facts["path"]}
    if len(r["long"]["path"]) < LONG_UNITS - 10:
        problems.append(f"the long program's path has {len(r['long']['path'])} characters only")

    stop = os.path.join(box.work, "stop")
    box.start_host("--policy", g.win_path(policy), "--log-dir", g.win_path(box.logs), "--stop-file", g.win_path(stop),
                   "--run-seconds", "120")

    def ended(tag):
        pid = r[tag]["pid"]
        return any(l.text.endswith(f", pid {pid} ret 0") for l in g.read_log(box.agent_log))
    try:
        g.wait_for("both terminations", lambda: ended("zw") and ended("long"), 60)
        g.wait_for("both user messages", lambda: len(g.read_messages(box.messages_log)) >= 2, 30)
    except TimeoutError as e:
        problems.append(str(e))
    host_rc = box.stop_host(stop)
    if host_rc != 0:
        problems.append(f"goldhost ended with {host_rc}")

    agent, messages = raw(box.agent_log), raw(box.messages_log)
    # --- a path with blanks and a zero-width space: as Windows writes it, the space shown --------
    zw = r["zw"]
    logged = g.logged_text(zw["path"])
    if "\\u200B" not in logged or "\\Program Files (x86)\\Log Paths\\" not in logged:
        problems.append(f"unexpected path {zw['path']!r}")
    for want in [f"find gold exe {logged}, pid {zw['pid']} not load core dll",
                 f"KillProcessByPID {logged}, pid {zw['pid']} ret 0"]:
        if want not in agent:
            problems.append(f"agent.log lacks {want!r}")
    if f" G_PROT_FIND_NO_DLL {logged}\r\n" not in messages:
        problems.append(f"messages.log lacks the message with {logged!r}: {messages!r}")
    for name, text in [("agent.log", agent), ("messages.log", messages)]:
        if "\u200b" in text:
            problems.append(f"a raw zero-width space in {name}")

    # --- a path of 2,300 characters: the line shortened in the path, its end kept -------------
    lp = r["long"]
    tail = lp["path"][-60:]
    kills = [l for l in agent.split("\r\n") if "KillProcessByPID Z:\\" in l and f", pid {lp['pid']} ret" in l]
    if len(kills) != 1:
        problems.append(f"{len(kills)} termination lines for the long path")
    for l in kills:
        if not l.endswith(f"{tail}, pid {lp['pid']} ret 0") or "characters cut]" not in l or len(l) > LINE_CAP + 8:
            problems.append(f"the termination line lost the path's end, the pid or the result: {l!r}")
        if g.win_path(box.work) + "\\long\\segment 00 of a long path\\" not in l:
            problems.append(f"the termination line lost the path's start: {l[:200]!r}")
    long_messages = [m for _, m in g.read_messages(box.messages_log) if "characters cut]" in m]
    if len(long_messages) != 1 or not long_messages[0].endswith(tail):
        problems.append(f"the long path's message did not keep the path's end: {long_messages!r}")

    # --- messages.log found full: rotated into its two older generations ----------------------
    if raw(box.messages_log + ".1") != before["messages.log"]:
        problems.append("messages.log.1 is not the full file found at the start")
    if raw(box.messages_log + ".2") != before["messages.log.1"]:
        problems.append("messages.log.2 is not the former first older generation")
    if os.path.exists(box.messages_log + ".3"):
        problems.append("a third older generation with GOLD_LOG_GENERATIONS=2")
    if len(messages.split("\r\n")) != 3 or "an earlier message" in messages:
        problems.append(f"the live messages.log is not the two new messages: {messages[:400]!r}")
    return problems


def main():
    a = g.e2e_args()
    box = g.Sandbox(a.source, a.build, a.work, locks=[g.Sandbox.SHARED_AGENT])
    try:
        problems = run(box)
    except Exception as e:
        problems = [f"run aborted: {type(e).__name__}: {e}"]
    finally:
        box.cleanup()
    for p in problems:
        print("FAIL  " + p)
    if problems:
        print("--- goldhost console ---\n" + box.host_output())
        return 1
    print("ok    both logs write the paths as Windows does, a 2,300-character path keeps its pid and result,"
          " messages.log rotates")
    return 0


if __name__ == "__main__":
    sys.exit(main())
