#!/usr/bin/env python3
"""The build's 64-bit wine prefix, made ready for the 64-bit tests.

Creates it once (scripts/wine-prefix64; kept in build/win32/wineprefix64 and reused) and puts the
core module where each kind of program loads it from: the x86-64 twin into System32, the i686 one
into SysWOW64 (where 32-bit programs asking for System32 are sent). Run as CTest's setup step of
the win64 tests, and by their drivers.
"""

import argparse
import os
import subprocess
import sys

import goldrun
from goldrun import replace_if_different


def prefix_dir(build_dir):
    return os.environ.get("GOLD_WINEPREFIX64", os.path.join(os.path.abspath(build_dir), "wineprefix64"))


def start_services(source_dir, prefix):
    """Starts the prefix's wine server, kept 30 s after the last program ends (one that runs
    already is kept; scripts/test ends it at once when done), and wine's background services
    with nothing of ours open in them (scripts/wine-env says why)."""
    script = ('. "$1/scripts/wine-env" && gold_wine_env win64 "$2" && gold_wine_start_server reuse 30 && '
              'gold_wine_start_services')
    subprocess.run(["bash", "-c", script, "bash", source_dir, prefix], stdin=subprocess.DEVNULL,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True, check=False,
                   timeout=120)


def prepare(source_dir, build_dir):
    prefix = prefix_dir(build_dir)
    subprocess.run([os.path.join(source_dir, "scripts", "wine-prefix64"), prefix], check=True)
    start_services(source_dir, prefix)
    windows = os.path.join(prefix, "drive_c", "windows")
    replace_if_different(os.path.join(build_dir, "win64", "bin", "MorvinCore.dll"),
                         os.path.join(windows, "system32", "MorvinCore.dll"))
    replace_if_different(os.path.join(build_dir, "bin", "MorvinCore.dll"),
                         os.path.join(windows, "syswow64", "MorvinCore.dll"))
    return prefix


def e2e_sandbox(args):
    """The sandbox of an end-to-end test in the 64-bit prefix, made ready, from CTest's arguments
    (goldrun.e2e_args); it holds the lock of the 64-bit prefix's agent."""
    source, build = os.path.abspath(args.source), os.path.abspath(args.build)
    return goldrun.Sandbox(source, build, args.work, locks=["agent64"], prefix=prepare(source, build),
                           wine_run=os.path.join(source, "scripts", "wine-run64"))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--source", required=True)
    ap.add_argument("--build", required=True)
    a = ap.parse_args()
    print("64-bit prefix ready:", prepare(os.path.abspath(a.source), os.path.abspath(a.build)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
