"""Runs the stand-in agent under wine: goldhost with the plug-in, sample programs, goldctl.

Shared by the end-to-end tests (tests/e2e/*.py) and the demo (scripts/demo). Everything runs in
the build's own wine prefix through scripts/wine-run; the Windows programs see this machine's
folders through drive Z:.
"""

import argparse
import ctypes
import fcntl
import os
import re
import shutil
import socket
import struct
import subprocess
import threading
import time

CALL_SERVER = "QMZKAgentSMMCallServerMark"
EXEMPTION_FILE_NAME = "DornikGloConfigSys.arc"

# "2024-05-01 12:34:56.789 [INFO] HThreadCheckGoldenSafe:163 find gold exe ..." (a source label
# may hold "::", as in "HIEUtil::Thread:78")
LOG_LINE = re.compile(r"^(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}) \[(\w+)\] ([\w:]+):(\d+) (.*)$")


def win_path(path):
    """The Windows form of a path on this machine, as wine's drive Z: shows it."""
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def wait_for(what, predicate, timeout, poll=0.1):
    """Polls until predicate() gives a true value and returns it; raises after `timeout` s."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() >= deadline:
            raise TimeoutError(f"timed out after {timeout} s waiting for {what}")
        time.sleep(poll)


class LogLine:
    def __init__(self, when, level, source, line, text):
        self.when, self.level, self.source, self.line, self.text = when, level, source, line, text

    @property
    def seconds(self):
        """Seconds since midnight, local time, as the log wrote them."""
        hms = self.when.split(" ")[1]
        h, m, s = hms.split(":")
        return int(h) * 3600 + int(m) * 60 + float(s)

    def __repr__(self):
        return f"{self.when} {self.source}:{self.line} {self.text}"


# The characters both logs write as "\uNNNN": line and paragraph separators, bidirectional
# controls, zero-width characters and the byte-order mark (agent/text/log_escape.h).
_INVISIBLE = ({0x2028, 0x2029, 0x061C, 0x200E, 0x200F, 0xFEFF} | set(range(0x202A, 0x202F))
              | set(range(0x2066, 0x206A)) | set(range(0x200B, 0x200E)) | set(range(0x2060, 0x2065)))
_SIMPLE = {"\r": "\\r", "\n": "\\n", "\t": "\\t"}


def logged_text(text):
    """A text as both logs write it: CR, LF, TAB as \\r \\n \\t, other C0/C1 controls and DEL as
    \\xNN, the invisible characters as \\uNNNN, everything else (backslashes too) as it is."""
    out = []
    for c in text:
        o = ord(c)
        if c in _SIMPLE:
            out.append(_SIMPLE[c])
        elif o < 0x20 or 0x7F <= o <= 0x9F:
            out.append(f"\\x{o:02X}")
        elif o in _INVISIBLE:
            out.append(f"\\u{o:04X}")
        else:
            out.append(c)
    return "".join(out)


def read_log(path):
    """The agent log's lines, each text as written (a path as Windows writes it; a text with
    control or invisible characters as logged_text gives it). Continuations of a line, should
    there be any, are dropped."""
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            raw = f.read().splitlines()
    except FileNotFoundError:
        return []
    lines = []
    for r in raw:
        m = LOG_LINE.match(r)
        if m:
            lines.append(LogLine(m.group(1), m.group(2), m.group(3), int(m.group(4)), m.group(5)))
    return lines


def read_messages(path):
    """The messages log: (time text, message) per line, the message as written (see read_log)."""
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            raw = f.read().splitlines()
    except FileNotFoundError:
        return []
    out = []
    for r in raw:
        parts = r.split(" ", 2)
        if len(parts) == 3:
            out.append((parts[0] + " " + parts[1], parts[2]))
    return out


class Listener:
    """A loopback TCP listener on this machine that accepts and holds connections."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.port = self.sock.getsockname()[1]
        self.accepted = []
        self._thread = threading.Thread(target=self._accept, daemon=True)
        self._thread.start()

    def _accept(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            self.accepted.append(conn)

    def close(self):
        for c in self.accepted:
            c.close()
        self.sock.close()


class OpenWatcher:
    """Records when files in a folder are opened (Linux inotify), by file name.

    Wine opens the policy file for each policy fetch, so the times of these opens show the
    watchdog's rhythm from outside.
    """

    IN_OPEN = 0x00000020
    IN_NONBLOCK = 0o4000
    IN_CLOEXEC = 0o2000000

    def __init__(self, folder):
        self._libc = ctypes.CDLL(None, use_errno=True)
        self._fd = self._libc.inotify_init1(self.IN_NONBLOCK | self.IN_CLOEXEC)
        if self._fd < 0:
            raise OSError(ctypes.get_errno(), "inotify_init1")
        wd = self._libc.inotify_add_watch(self._fd, os.fsencode(folder), self.IN_OPEN)
        if wd < 0:
            raise OSError(ctypes.get_errno(), "inotify_add_watch")
        self.opens = []  # (monotonic time, file name)
        self._stop = False
        self._thread = threading.Thread(target=self._read, daemon=True)
        self._thread.start()

    def _read(self):
        header = struct.calcsize("iIII")
        while not self._stop:
            try:
                data = os.read(self._fd, 65536)
            except BlockingIOError:
                time.sleep(0.02)
                continue
            except OSError:
                return
            now = time.monotonic()
            i = 0
            while i + header <= len(data):
                _, mask, _, length = struct.unpack_from("iIII", data, i)
                name = data[i + header:i + header + length].rstrip(b"\0").decode(errors="replace")
                if mask & self.IN_OPEN:
                    self.opens.append((now, name))
                i += header + length

    def times(self, name, since=0.0):
        return [t for t, n in list(self.opens) if n == name and t >= since]

    def close(self):
        self._stop = True
        self._thread.join(timeout=1)
        os.close(self._fd)


class Checks:
    """The checks of one run: each printed as it is made, the names of those that failed kept."""

    def __init__(self):
        self.failures = []

    def __call__(self, ok, what, detail=""):
        print(("ok    " if ok else "FAIL  ") + what + ("" if ok or not detail else f"\n      {detail}"))
        if not ok:
            self.failures.append(what)
        return ok


def e2e_args():
    """The arguments every end-to-end test takes from CTest: --source, --build and --work."""
    ap = argparse.ArgumentParser()
    ap.add_argument("--source", required=True)
    ap.add_argument("--build", required=True)
    ap.add_argument("--work", required=True)
    return ap.parse_args()


def e2e_main(run, locks=(), host_console=True):
    """An end-to-end test's whole main(): CTest's arguments, a sandbox that holds `locks`, then
    run(box, check) through run_checks. Returns the exit code."""
    a = e2e_args()
    box = Sandbox(a.source, a.build, a.work, locks=locks)
    return run_checks(box, lambda check: run(box, check), host_console)


def run_checks(box, body, host_console=True):
    """Runs body(check) in `box`, cleans up whatever happens, and says how it went.

    Returns the exit code: 1 when a check failed or the run could not go on (then goldhost's
    console follows, unless `host_console` is false), else 0.
    """
    check = Checks()
    try:
        body(check)
    except Exception as e:  # a scenario that could not even be set up
        check(False, f"run aborted: {type(e).__name__}: {e}")
    finally:
        box.cleanup()
    if check.failures:
        print(f"\n{len(check.failures)} checks failed; files kept in {box.work}")
        if host_console:
            print("--- goldhost console ---\n" + box.host_output())
        return 1
    print("\nall checks passed")
    return 0


# The sample fleet, the programs that the watchdog run and goldcheck's prediction both meet
# (Sandbox.start_fleet): exempt by name or by company, controlled with the core module, and
# connected to a protected and to an open port. FLEET_EXEMPTIONS is its exemption file.
FLEET_EXEMPTIONS = ("[Main]\r\n"
                    "Short=e2e_ex_short.exe|nlnotes.exe|e2e_ex_devenv.exe\r\n"
                    "Com=Dornik Exempt Tools Ltd\r\n")


def fleet_rows(protected_port, open_port):
    return [
        ("nlnotes", "nlnotes.exe", []),
        ("devenv", "e2e_ex_devenv.exe", []),
        ("ex_short", "e2e_ex_short.exe", []),
        ("ex_com", "e2e_ex_com.exe", []),
        ("ex_marker", "e2e_ex_marker.exe", []),
        ("core", "e2e_ctl_core.exe", ["--load-core"]),
        ("net_protected", "e2e_net.exe", ["--connect", str(protected_port)]),
        ("net_open", "e2e_net.exe", ["--connect", str(open_port)]),
    ]


class Sandbox:
    """One run's folders and the programs started in it."""

    # Held for the whole run by whoever starts the plug-in (its call-server name and watchdog are
    # one per machine) or changes the prefix's Windows folder. CTest's RESOURCE_LOCK keeps its own
    # tests apart; these file locks also keep apart two CTest runs, or a test and the demo.
    SHARED_AGENT = "agent"

    def __init__(self, source_dir, build_dir, work_dir, locks=(), prefix=None, wine_run=None):
        """`prefix` and `wine_run` default to the build's 32-bit prefix and scripts/wine-run."""
        self.source_dir = os.path.abspath(source_dir)
        self.build_dir = os.path.abspath(build_dir)
        self._locks = []
        lock_dir = os.path.join(self.build_dir, "e2e-locks")
        os.makedirs(lock_dir, exist_ok=True)
        work_lock = "work-" + re.sub(r"[^A-Za-z0-9_.-]", "_", os.path.abspath(work_dir))
        for name in sorted(set(locks) | {work_lock}):  # one order everywhere: no deadlock
            self._locks.append(take_lock(os.path.join(lock_dir, name + ".lock")))
        self.bin_dir = os.path.join(self.build_dir, "bin")
        self.samples_dir = os.path.join(self.build_dir, "e2e")
        self.prefix = prefix or os.environ.get("GOLD_WINEPREFIX", os.path.join(self.build_dir, "wineprefix"))
        self.wine_run = wine_run or os.path.join(self.source_dir, "scripts", "wine-run")
        self.work = os.path.abspath(work_dir)
        shutil.rmtree(self.work, ignore_errors=True)
        self.out = os.path.join(self.work, "out")     # the sample programs' reports
        self.logs = os.path.join(self.work, "log")    # agent.log and messages.log
        os.makedirs(self.out)
        os.makedirs(self.logs)
        self.processes = {}
        self._files = []
        self._restore = []
        self.env = dict(os.environ, GOLD_WINEPREFIX=self.prefix)
        if prefix:
            self.env["GOLD_WINEPREFIX64"] = self.prefix

    # --- the prefix ----------------------------------------------------------------------

    @property
    def windows_dir(self):
        return os.path.join(self.prefix, "drive_c", "windows")

    def install_core_module(self):
        """MorvinCore.dll into the prefix's System32, where controlled programs load it from.

        Replaced by rename, and only when it differs: a program of another test may have the
        file loaded, and rewriting a mapped file in place would pull it from under that program.
        """
        replace_if_different(os.path.join(self.bin_dir, "MorvinCore.dll"),
                             os.path.join(self.windows_dir, "system32", "MorvinCore.dll"))

    def write_exemption_file(self, text):
        """The exemption file in the Windows directory; the previous one comes back at cleanup."""
        path = os.path.join(self.windows_dir, EXEMPTION_FILE_NAME)
        try:
            with open(path, "rb") as f:
                old = f.read()
        except FileNotFoundError:
            old = None
        self._restore.append((path, old))
        write_atomically(path, text)

    # --- the sample fleet ------------------------------------------------------------------

    def prepare_fleet_machine(self, lang_table):
        """The prefix as a protected machine for the sample fleet: the core module in System32,
        FLEET_EXEMPTIONS as the exemption file, and `lang_table` as the user messages' language
        file (GOLD_LANG_FILE)."""
        self.install_core_module()
        self.write_exemption_file(FLEET_EXEMPTIONS)
        lang = os.path.join(self.work, "lang.ini")
        write_atomically(lang, lang_table)
        self.env["GOLD_LANG_FILE"] = win_path(lang)

    def start_fleet(self, protected_port, open_port, extra=()):
        """Starts the sample fleet (FLEET, then the (tag, exe, args) rows of `extra`), then an
        iexplore.exe that starts its child "ie_child" connected to `protected_port`. Returns the
        tags in the order started, "ie_parent" and "ie_child" last; the caller waits for them."""
        rows = fleet_rows(protected_port, open_port) + list(extra)
        for tag, exe, args in rows:
            self.sample(tag, exe, *args)
        self.sample("ie_parent", "iexplore.exe", "--spawn-self", "--out", win_path(self.out), "--tag", "ie_child",
                    "--connect", str(protected_port), subdir="ie")
        return [tag for tag, _, _ in rows] + ["ie_parent", "ie_child"]

    # --- programs ------------------------------------------------------------------------

    def start(self, name, exe, args, stdout=None, stderr=None):
        """Starts a Windows program under wine; `name` keys it in self.processes. Its standard
        error goes where its output goes, unless `stderr` is given (an open file)."""
        log = open(os.path.join(self.work, f"{name}.console"), "w") if stdout is None else stdout
        self._files.append(log)
        if stderr is not None:
            self._files.append(stderr)
        p = subprocess.Popen([self.wine_run, exe] + list(args), stdout=log,
                             stderr=subprocess.STDOUT if stderr is None else stderr,
                             stdin=subprocess.DEVNULL, env=self.env)
        self.processes[name] = p
        return p

    def run(self, exe, args, timeout=30):
        """Runs a Windows program to its end: (exit code, stdout, stderr)."""
        r = subprocess.run([self.wine_run, exe] + list(args), capture_output=True, text=True,
                           encoding="utf-8", errors="replace", env=self.env, timeout=timeout,
                           stdin=subprocess.DEVNULL)
        return r.returncode, r.stdout, r.stderr

    def copy_runtime_dlls(self, folder):
        """Copies the compiler's runtime DLLs that the samples import (runtime-dlls.txt lists them)
        into `folder`, so that a sample copied there starts."""
        with open(os.path.join(self.build_dir, "runtime-dlls.txt")) as f:
            for name in f.read().split():
                shutil.copy(os.path.join(self.samples_dir, name), folder)

    def place_sample(self, folder, name, source="e2e_ctl_nodll.exe"):
        """A copy of the sample `source` as `folder`\\`name`, with its runtime DLLs beside it."""
        os.makedirs(folder, exist_ok=True)
        exe = os.path.join(folder, name)
        shutil.copy(os.path.join(self.samples_dir, source), exe)
        self.copy_runtime_dlls(folder)
        return exe

    def sample(self, tag, exe_name, *args, subdir=None, folder=None):
        """Starts a sample program (tests/e2e/fixtures/sample_program.cpp) under `tag`."""
        folder = folder or (os.path.join(self.samples_dir, subdir) if subdir else self.samples_dir)
        exe = os.path.join(folder, exe_name)
        return self.start(tag, exe, ["--out", win_path(self.out), "--tag", tag] + list(args))

    def report(self, tag, kind="started"):
        """A sample's report as a dict, or None while it has not written it."""
        try:
            with open(os.path.join(self.out, f"{tag}.{kind}"), encoding="utf-8") as f:
                return dict(line.split("=", 1) for line in f.read().splitlines() if "=" in line)
        except FileNotFoundError:
            return None

    def wait_started(self, tag, timeout=60):
        def ready():
            err = self.report(tag, "error")
            if err is not None:
                raise RuntimeError(f"sample {tag} failed: {open(os.path.join(self.out, tag + '.error')).read()}")
            return self.report(tag)
        return wait_for(f"sample {tag} to start", ready, timeout)

    def stop_samples(self):
        """Asks every sample program still running to end by itself."""
        write_atomically(os.path.join(self.out, "stop"), "stop\n")

    def start_host(self, *args, exe_dir=None):
        """Starts goldhost (from the build's bin folder, or from `exe_dir`, with the DLLs there)."""
        exe = os.path.join(exe_dir or self.bin_dir, "goldhost.exe")
        self.host_console = os.path.join(self.work, "goldhost.console")
        return self.start("goldhost", exe, list(args), stdout=open(self.host_console, "w"))

    def ended_within(self, name, timeout):
        """Whether the program started as `name` has ended, waiting at most `timeout` s for it."""
        try:
            self.processes[name].wait(timeout=timeout)
            return True
        except subprocess.TimeoutExpired:
            return False

    def stop_host(self, stop_file, timeout=60):
        """Stops goldhost through its stop file; its exit code, or None when it did not end in time."""
        write_atomically(stop_file, "stop\n")
        try:
            return self.processes["goldhost"].wait(timeout=timeout)
        except Exception:
            return None

    def host_output(self):
        try:
            with open(self.host_console, encoding="utf-8", errors="replace") as f:
                return f.read()
        except (AttributeError, FileNotFoundError):
            return ""

    def goldctl(self, *args, timeout=30):
        return self.run(os.path.join(self.bin_dir, "goldctl.exe"), list(args), timeout=timeout)

    @property
    def agent_log(self):
        return os.path.join(self.logs, "agent.log")

    @property
    def messages_log(self):
        return os.path.join(self.logs, "messages.log")

    def cleanup(self):
        """Ends what is still running and puts back what this run changed in the prefix."""
        if os.path.isdir(self.out):
            self.stop_samples()  # also reaches those that other samples started
        for p in self.processes.values():
            if p.poll() is None:
                p.kill()
        for p in self.processes.values():
            try:
                p.wait(timeout=10)
            except subprocess.TimeoutExpired:
                pass
        for f in self._files:
            f.close()
        self._files.clear()
        for path, old in reversed(self._restore):
            if old is None:
                try:
                    os.remove(path)
                except FileNotFoundError:
                    pass
            else:
                write_atomically(path, old)
        self._restore.clear()
        for f in self._locks:
            f.close()  # releases the lock
        self._locks.clear()


def take_lock(path, timeout=600):
    """An exclusive lock on `path`, waiting (and saying so) while another run holds it."""
    f = open(path, "a")
    deadline = time.monotonic() + timeout
    told = False
    while True:
        try:
            fcntl.flock(f, fcntl.LOCK_EX | fcntl.LOCK_NB)
            return f
        except BlockingIOError:
            if time.monotonic() >= deadline:
                f.close()
                raise TimeoutError(f"{path} stayed locked by another run for {timeout} s")
            if not told:
                print(f"waiting for {os.path.basename(path)}: another run holds it", flush=True)
                told = True
            time.sleep(0.5)


def write_atomically(path, data):
    """Writes a file under a temporary name and renames it: readers see old or new, never half."""
    temp = f"{path}.{os.getpid()}.tmp"
    mode = "wb" if isinstance(data, bytes) else "w"
    with open(temp, mode) as f:
        f.write(data)
    os.replace(temp, path)


def replace_if_different(built, target):
    """Copies `built` over `target` by rename (write_atomically), and only when they differ."""
    with open(built, "rb") as f:
        data = f.read()
    try:
        with open(target, "rb") as f:
            if f.read() == data:
                return
    except FileNotFoundError:
        pass
    write_atomically(target, data)
