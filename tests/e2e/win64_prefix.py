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

from goldrun import replace_if_different


def prefix_dir(build_dir):
    return os.environ.get("GOLD_WINEPREFIX64", os.path.join(os.path.abspath(build_dir), "wineprefix64"))


def start_services(prefix):
    """Starts the prefix's wine server and background services with nothing of ours open in them.

    Started by the first test program instead, they would inherit CTest's output pipe and keep it
    open, and CTest would wait for them. The server lingers 30 s after the last program ends
    (scripts/test ends it at once).
    """
    env = dict(os.environ, WINEPREFIX=prefix, WINEARCH="win64", WINEDEBUG="-all", WINEDLLOVERRIDES="mscoree,mshtml=")
    quiet = dict(stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                 env=env, start_new_session=True)
    subprocess.run(["wineserver", "-p30"], **quiet, check=False)
    subprocess.run(["/usr/lib/wine/wine64", "cmd", "/c", "exit"], **quiet, check=False, timeout=120)


def prepare(source_dir, build_dir):
    prefix = prefix_dir(build_dir)
    subprocess.run([os.path.join(source_dir, "scripts", "wine-prefix64"), prefix], check=True)
    start_services(prefix)
    windows = os.path.join(prefix, "drive_c", "windows")
    replace_if_different(os.path.join(build_dir, "win64", "bin", "MorvinCore.dll"),
                         os.path.join(windows, "system32", "MorvinCore.dll"))
    replace_if_different(os.path.join(build_dir, "bin", "MorvinCore.dll"),
                         os.path.join(windows, "syswow64", "MorvinCore.dll"))
    return prefix


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--source", required=True)
    ap.add_argument("--build", required=True)
    a = ap.parse_args()
    print("64-bit prefix ready:", prepare(os.path.abspath(a.source), os.path.abspath(a.build)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
