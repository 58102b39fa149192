#!/usr/bin/env python3
"""goldhost's messages log under wine: a program whose name holds a line separator, NEL, a
bidirectional override and a byte-order mark is terminated, and its user message must stay one
line, escaped as the agent log escapes, with the path's backslashes as Windows writes them.
"""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import goldrun as g  # noqa: E402

LANG_TABLE = "G_PROT_FIND_NO_DLL=G_PROT_FIND_NO_DLL %pro%\n"
NAME = "e2e_msg\u2028forged\u0085nel\u202eexe.txt\ufeff.exe"
RAW_FORBIDDEN = ["\u2028", "\u2029", "\u0085", "\u202e", "\ufeff"]


def run(box):
    box.install_core_module()
    policy = os.path.join(box.work, "policy.ini")
    g.write_atomically(policy, "[Policy:Messages]\napps=e2e_msg*\n")
    lang = os.path.join(box.work, "lang.ini")
    g.write_atomically(lang, LANG_TABLE)
    box.env["GOLD_LANG_FILE"] = g.win_path(lang)

    exe = box.place_sample(os.path.join(box.work, "odd"), NAME)
    box.start("odd", exe, ["--out", g.win_path(box.out), "--tag", "odd"])
    box.wait_started("odd")
    # Read by hand: str.splitlines, which the report reader uses, breaks at U+2028 and NEL too.
    with open(os.path.join(box.out, "odd.started"), encoding="utf-8", newline="") as f:
        path = [l[5:] for l in f.read().split("\n") if l.startswith("path=")][0]

    box.start_host("--policy", g.win_path(policy), "--log-dir", g.win_path(box.logs), "--run-seconds", "60")
    g.wait_for("the user message", lambda: g.read_messages(box.messages_log), 30)

    with open(box.messages_log, encoding="utf-8", newline="") as f:
        raw = f.read()
    problems = []
    lines = raw.split("\r\n")
    if lines[-1] != "" or len(lines) != 2:
        problems.append(f"not exactly one CR LF-terminated line: {raw!r}")
    for c in RAW_FORBIDDEN:
        if c in raw:
            problems.append(f"U+{ord(c):04X} raw in the messages log: {raw!r}")
    for escaped in ["\\u2028", "\\x85", "\\u202E", "\\uFEFF", "\\odd\\"]:
        if escaped not in raw:
            problems.append(f"{escaped} missing from {raw!r}")
    messages = [m for _, m in g.read_messages(box.messages_log)]
    if messages != [g.logged_text(f"G_PROT_FIND_NO_DLL {path}")]:
        problems.append(f"the message is not the path as logged: {messages!r} against {path!r}")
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
    print("ok    one escaped line in the messages log, the program's path as Windows writes it")
    return 0


if __name__ == "__main__":
    sys.exit(main())
