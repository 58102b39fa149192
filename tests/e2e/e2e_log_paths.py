#!/usr/bin/env python3
"""Paths in both logs under wine, as Windows writes them: two controlled programs without the core
module are terminated, one in a folder with blanks whose name holds a zero-width space, one at a
path of about 2,300 characters. agent.log and messages.log must write the first path with its
backslashes as they are and the zero-width space escaped; the termination line of the second
keeps the end of the path, its pid and its result; and messages.log, found full, rotates into its
older generations by the agent log's rule.
"""

import os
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


def run(box, check):
    box.install_core_module()
    policy = os.path.join(box.work, "policy.ini")
    g.write_atomically(policy, "[Policy:LogPaths]\napps=e2e_lp_*\n")
    lang = os.path.join(box.work, "lang.ini")
    g.write_atomically(lang, LANG_TABLE)
    box.env["GOLD_LANG_FILE"] = g.win_path(lang)
    box.env["GOLD_LOG_GENERATIONS"] = "2"
    before = prefill_messages(box)

    zw_exe = box.place_sample(os.path.join(box.work, "Program Files (x86)", "Log Paths"), ZW_NAME)
    long_exe = box.place_sample(long_folder(box), LONG_NAME)
    r = {}
    for tag, exe in [("zw", zw_exe), ("long", long_exe)]:
        box.start(tag, exe, ["--out", g.win_path(box.out), "--tag", tag])
    for tag in ["zw", "long"]:
        box.wait_started(tag)
        # Read by hand, to keep the zero-width space exactly as the program wrote it.
        with open(os.path.join(box.out, f"{tag}.started"), encoding="utf-8", newline="") as f:
            facts = dict(l.split("=", 1) for l in f.read().split("\n") if "=" in l)
        r[tag] = {"pid": int(facts["pid"]), "path": facts["path"]}
    check(len(r["long"]["path"]) >= LONG_UNITS - 10, f"the long program runs at a path of {len(r['long']['path'])} characters")

    stop = os.path.join(box.work, "stop")
    box.start_host("--policy", g.win_path(policy), "--log-dir", g.win_path(box.logs), "--stop-file", g.win_path(stop),
                   "--run-seconds", "120")

    def ended(tag):
        pid = r[tag]["pid"]
        return any(l.text.endswith(f", pid {pid} ret 0") for l in g.read_log(box.agent_log))
    g.wait_for("both terminations", lambda: ended("zw") and ended("long"), 60)
    g.wait_for("both user messages", lambda: len(g.read_messages(box.messages_log)) >= 2, 30)
    check(box.stop_host(stop) == 0, "goldhost stops in order")

    agent, messages = raw(box.agent_log), raw(box.messages_log)
    # --- a path with blanks and a zero-width space: as Windows writes it, the space shown --------
    zw = r["zw"]
    logged = g.logged_text(zw["path"])
    check("\\u200B" in logged and "\\Program Files (x86)\\Log Paths\\" in logged, "the program's path as logged",
          repr(zw["path"]))
    for want in [f"find gold exe {logged}, pid {zw['pid']} not load core dll",
                 f"KillProcessByPID {logged}, pid {zw['pid']} ret 0"]:
        check(want in agent, f"agent.log: {want}")
    check(f" G_PROT_FIND_NO_DLL {logged}\r\n" in messages, "messages.log: the message with the path as Windows writes it",
          repr(messages))
    for name, text in [("agent.log", agent), ("messages.log", messages)]:
        check("\u200b" not in text, f"no raw zero-width space in {name}")

    # --- a path of 2,300 characters: the line shortened in the path, its end kept -------------
    lp = r["long"]
    tail = lp["path"][-60:]
    kills = [l for l in agent.split("\r\n") if "KillProcessByPID Z:\\" in l and f", pid {lp['pid']} ret" in l]
    check(len(kills) == 1, "one termination line for the long path", f"{len(kills)} lines")
    for l in kills:
        check(l.endswith(f"{tail}, pid {lp['pid']} ret 0") and "characters cut]" in l and len(l) <= LINE_CAP + 8,
              "its termination line is cut in the path and keeps the path's end, the pid and the result", repr(l))
        check(g.win_path(box.work) + "\\long\\segment 00 of a long path\\" in l, "and the path's start", repr(l[:200]))
    long_messages = [m for _, m in g.read_messages(box.messages_log) if "characters cut]" in m]
    check(len(long_messages) == 1 and long_messages[0].endswith(tail), "its message in messages.log keeps the path's end",
          repr(long_messages))

    # --- messages.log found full: rotated into its two older generations ----------------------
    check(raw(box.messages_log + ".1") == before["messages.log"], "messages.log.1 is the full file found at the start")
    check(raw(box.messages_log + ".2") == before["messages.log.1"], "messages.log.2 is the former first older generation")
    check(not os.path.exists(box.messages_log + ".3"), "no third older generation with GOLD_LOG_GENERATIONS=2")
    check(len(messages.split("\r\n")) == 3 and "an earlier message" not in messages,
          "the live messages.log holds the two new messages only", repr(messages[:400]))


if __name__ == "__main__":
    sys.exit(g.e2e_main(run, locks=[g.Sandbox.SHARED_AGENT]))
