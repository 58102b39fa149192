#!/usr/bin/env python3
"""What goldhost and goldctl tell an administrator, under wine: one agent per machine (a second
goldhost exits 9 and names the one that runs; once that one ends, another starts), a machine with
no policy in force said aloud at start and whenever it becomes so, a bad GOLD_LOG_GENERATIONS
warned about, goldhost's self-check answered without a warning in the agent log, and goldctl's
resize: a size the disk manager never takes refused before it is sent, and the text after a call
pointing at the agent log for the outcome.
"""

import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import goldrun as g  # noqa: E402

POLICY = "[Policy:One]\napps=e2e_one_agent_nothing_*.exe\ngroup.s=127.0.0.1:9\n"


def run(box, check):
    policy = os.path.join(box.work, "policy.ini")
    g.write_atomically(policy, "")
    stop = os.path.join(box.work, "stop")
    host_args = ["--policy", g.win_path(policy), "--log-dir", g.win_path(box.logs), "--stop-file", g.win_path(stop),
                 "--run-seconds", "150"]
    box.env["GOLD_LOG_GENERATIONS"] = "0x"
    box.start_host(*host_args)
    g.wait_for("goldhost to run", lambda: "goldhost: running until" in box.host_output(), 60)
    console = box.host_output()
    check('warning: GOLD_LOG_GENERATIONS="0x" is not a number from 1 to 99: 5 older files' in console,
          "a GOLD_LOG_GENERATIONS that the log cannot use is warned about", console)
    check("goldhost: warning: at start no policy is in force: nothing is enforced" in console,
          "an empty policy file: goldhost says at start that nothing is enforced", console)
    del box.env["GOLD_LOG_GENERATIONS"]

    # --- a second agent -------------------------------------------------------------------------
    second_logs = os.path.join(box.work, "second-log")
    rc, out, err = box.run(os.path.join(box.bin_dir, "goldhost.exe"),
                           ["--policy", g.win_path(policy), "--log-dir", g.win_path(second_logs), "--run-seconds", "5"],
                           timeout=60)
    m = re.search(r"another goldhost runs on this machine: process (\d+) \((.*)\); one agent per machine", err)
    check(rc == 9 and m is not None and m.group(2).lower().endswith("\\bin\\goldhost.exe"),
          "a second goldhost exits 9 and names the process that runs", f"{rc}\n{out}\n{err}")
    check("toviInit" not in out, "the second goldhost starts nothing of the plug-in", out)

    # --- goldctl's resize -------------------------------------------------------------------------
    rc, out, err = box.goldctl("adjust-gold-disk", "E2E-One", "-5")
    check(rc == 2 and "SIZE must be above 0" in err, "goldctl refuses a negative size before sending", f"{rc} {err!r}")
    rc, out, err = box.goldctl("adjust-gold-disk", "E2E-One", "64")
    check(rc == 0 and "it always answers 0; agent.log says whether the disk manager recorded or refused it" in out,
          "after a resize goldctl says that the agent log holds the outcome", f"{rc} {out!r} {err!r}")
    lines = g.read_log(box.agent_log)
    calls = [l.text for l in lines if l.text.startswith("call in: ") and "E2E-One" in l.text]
    check(calls == [c for c in calls if "int 64" in c] and len(calls) == 1, "only the size above 0 reached the plug-in",
          repr(calls))
    warnings = [repr(l) for l in lines if l.level == "WARN"]
    check("call server" in box.host_output() and " answers: goldctl can reach the plug-in" in box.host_output()
          and not warnings, "goldhost's self-check is answered, and the agent log holds no warning",
          "\n      ".join(warnings) + "\n" + box.host_output())

    # --- protected, then no longer ------------------------------------------------------------------
    g.write_atomically(policy, POLICY)
    g.wait_for("the policy to be read", lambda: ": 1 policies" in box.host_output(), 60)
    g.write_atomically(policy, "# nothing\n")
    try:
        g.wait_for("the warning", lambda: "warning: from now on no policy is in force" in box.host_output(), 60)
    except TimeoutError as e:
        check(False, str(e), box.host_output())
    check("warning: from now on no policy is in force: nothing is enforced" in box.host_output(),
          "the policy emptied: goldhost says that nothing is enforced any more", box.host_output())

    # --- one after another ------------------------------------------------------------------------
    rc = box.stop_host(stop)
    check(rc == 0, "the first goldhost stops in order", f"exit code {rc}")
    rc, out, err = box.run(os.path.join(box.bin_dir, "goldhost.exe"),
                           ["--policy", g.win_path(policy), "--log-dir", g.win_path(second_logs), "--run-seconds", "3"],
                           timeout=60)
    check(rc == 0 and "toviUninstall(0) done" in out, "once it has ended, another goldhost starts", f"{rc}\n{out}\n{err}")


if __name__ == "__main__":
    sys.exit(g.e2e_main(run, locks=[g.Sandbox.SHARED_AGENT]))
