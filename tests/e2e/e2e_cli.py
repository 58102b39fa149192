#!/usr/bin/env python3
"""goldhost's and goldctl's refusals under wine: wrong arguments, a missing or wrong plug-in, an
unreadable policy file, a log folder that cannot be made, no server, a server that answers too
late, a handler that does not exist. Each case gets its own exit code and says why on stderr.

None of these runs starts the plug-in's call server, so this test shares nothing with the
watchdog run.

The slow server starts first and runs until the end: while a program of the prefix runs, its
wineserver and wine's own services stay up. Without one, each of the short goldhost and goldctl
runs would start them afresh (about 2.7 s each here), and the run would take 3 s or 40 s depending
on whether something else happened to keep the prefix's wineserver alive.
"""

import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import goldrun as g  # noqa: E402

SLOW_SERVER = "GoldE2ESlowServer"
SLOW_DELAY_MS = 4000
SLOW_LIFE_MS = 300000  # outlives the run; the cleanup ends it


def listed_exit_codes(usage):
    """The codes that the "Exit codes: 0 text, 2 text, ..." part of a usage text lists."""
    listing = " ".join(usage.split("Exit codes:", 1)[1].split()) if "Exit codes:" in usage else ""
    return [int(n) for n in re.findall(r"(?:^|, )(\d+) ", listing)]


def run(box, check):
    # goldctl's cases below use this server of its own name, whose handler answers after
    # SLOW_DELAY_MS; started first, it also keeps the prefix's wine session up (see above).
    server = box.start("slow_server", os.path.join(box.bin_dir, "e2e_slow_server.exe"),
                       [SLOW_SERVER, str(SLOW_DELAY_MS), str(SLOW_LIFE_MS)], stdout=None)
    console = os.path.join(box.work, "slow_server.console")
    g.wait_for("the slow server", lambda: "ready" in open(console).read() or server.poll() is not None, 20)
    check(server.poll() is None, "the slow call server runs")

    policy = os.path.join(box.work, "policy.ini")
    g.write_atomically(policy, "")
    a_file = os.path.join(box.work, "a-file")
    g.write_atomically(a_file, "not a folder\n")
    logs = g.win_path(box.logs)
    host = os.path.join(box.bin_dir, "goldhost.exe")
    base = ["--policy", g.win_path(policy), "--log-dir", logs, "--run-seconds", "5"]

    rc, out, err = box.run(host, ["--help"])
    check(rc == 0 and "usage: goldhost" in out and "--run-seconds" in out, "goldhost --help", f"{rc} {out!r}")
    check(listed_exit_codes(out) == list(range(0, 10)), "goldhost --help lists exit codes 0 to 9", out)
    for program in ("goldhost", "goldctl", "goldcheck"):
        rc, out, err = box.run(os.path.join(box.bin_dir, program + ".exe"), ["--version"])
        check(rc == 0 and re.fullmatch(program + r" \d+\.\d+\.\d+\.\d+\s*", out) is not None, f"{program} --version",
              f"{rc} {out!r} {err!r}")
    # One error style: what is wrong, then where to look, never the whole usage text.
    for program, args in (("goldhost", ["--bogus"]), ("goldctl", ["--bogus"]), ("goldcheck", ["--bogus"])):
        rc, out, err = box.run(os.path.join(box.bin_dir, program + ".exe"), args)
        lines = err.splitlines()
        check(rc == 2 and len(lines) == 2 and "--bogus" in lines[0] and lines[1] == f"{program}: see {program} --help",
              f"{program} --bogus: one line naming the option, then 'see {program} --help'", f"{rc} {err!r}")

    host_cases = [
        # (arguments, exit code, text on stderr)
        (["--bogus"], 2, "unknown option --bogus"),
        (["stray"], 2, 'unexpected argument "stray"'),
        (["--run-seconds"], 2, "--run-seconds needs a value"),
        (["--run-seconds", "0"], 2, "--run-seconds takes a whole number"),
        (["--run-seconds=12s"], 2, "--run-seconds takes a whole number"),
        (["--policy", "x", "--policy", "y"], 2, "--policy given twice"),
        (base + ["--plugin", g.win_path(os.path.join(box.work, "missing.dll"))], 3, "cannot load the plug-in"),
        (base + ["--plugin", g.win_path(os.path.join(box.bin_dir, "MorvinCore.dll"))], 4,
         "has ordinal 1 but no export named toviInit2"),
        (base + ["--plugin", g.win_path(os.path.join(box.samples_dir, "e2e_bad_plugin.dll"))], 4,
         "exports ordinal 1 and toviInit2 as two different functions"),
        (["--policy", g.win_path(box.logs), "--log-dir", logs], 5, "is a folder"),
        (["--policy", g.win_path(os.path.join(box.work, "none.ini")), "--log-dir", logs], 5, "cannot be opened"),
        (["--policy", g.win_path(policy), "--log-dir", g.win_path(a_file) + "\\sub"], 6,
         "cannot create the log folder"),
    ]
    for args, want_rc, want_err in host_cases:
        rc, out, err = box.run(host, args)
        check(rc == want_rc and want_err in err, f"goldhost -> {want_rc}: {want_err}", f"{rc} {err!r}")

    rc, out, err = box.goldctl("--help")
    check(rc == 0 and "usage: goldctl" in out, "goldctl --help", f"{rc} {out!r}")
    check(listed_exit_codes(out) == [0] + list(range(2, 9)), "goldctl --help lists exit codes 0 and 2 to 8", out)
    ctl_cases = [
        ([], 2, "no command given"),
        (["--bogus", "send", "x"], 2, "unknown option --bogus"),
        (["--bogus"], 2, "unknown option --bogus"),
        (["get-phy-disk-by-gold-disk", "C:", "--timeout-ms", "500"], 2,
         'option --timeout-ms after the command "get-phy-disk-by-gold-disk": options come before the command'),
        (["send", "x", "--server=Other"], 2, "options come before the command"),
        # Sizes the disk manager never takes are refused before anything is sent (no server is needed).
        (["--server", "GoldE2ENoSuchServer", "adjust-gold-disk", "G", "0"], 2, "SIZE must be above 0"),
        (["--server", "GoldE2ENoSuchServer", "adjust-gold-disk", "G", "-5"], 2, "SIZE must be above 0"),
        (["eject-gold-disk", "G"], 2, 'unknown command "eject-gold-disk"'),
        (["get-phy-disk-by-gold-disk"], 2, "takes one argument"),
        (["get-phy-disk-by-gold-disk", "C:", "D:"], 2, "takes one argument"),
        (["adjust-gold-disk", "G"], 2, "takes two arguments"),
        (["adjust-gold-disk", "G", "12x"], 2, "SIZE must be a whole number"),
        (["adjust-gold-disk", "G", "2147483648"], 2, "SIZE must be a whole number"),
        (["send"], 2, "send takes COMMAND"),
        (["--timeout-ms", "0", "send", "x"], 2, "--timeout-ms takes"),
        (["--server", "GoldE2ENoSuchServer", "send", "x"], 3, 'no call server "GoldE2ENoSuchServer"'),
        (["--server", SLOW_SERVER, "--timeout-ms", "500", "get-phy-disk-by-gold-disk", "C:"], 4, "no answer"),
        (["--server", SLOW_SERVER, "--target", "nobody", "send", "x"], 5, 'no handler named "nobody"'),
    ]
    for args, want_rc, want_err in ctl_cases:
        rc, out, err = box.goldctl(*args)
        check(rc == want_rc and want_err in err, f"goldctl {' '.join(args)} -> {want_rc}", f"{rc} {err!r}")


if __name__ == "__main__":
    sys.exit(g.e2e_main(run, host_console=False))
