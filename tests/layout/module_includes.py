#!/usr/bin/env python3
"""The module's include rule, checked on its include lines.

Every C++ file in plugin/ and watchdog/ may include
  - a contract header of the agent's libraries, spelled as on the include path host/
    ("quenby/hstring.h" for host/quenby/hstring.h);
  - a header of its own folder, as "<folder>/<name>.h", and, in plugin/, the watchdog's headers
    ("watchdog/<name>.h"): the plug-in starts the watchdog, the watchdog knows nothing of it;
  - a standard library header, in angle brackets.
<windows.h> is allowed in the entry-routine file, plugin/dllmain.cpp, and nowhere else; no other
system header anywhere. Resource scripts (.rc) are not C++ and are not checked.

Usage: module_includes.py <source root>. Prints every offending line and exits 1 if there is one.
"""
import pathlib
import re
import sys

ENTRY_ROUTINE = "plugin/dllmain.cpp"
MODULE_FOLDERS = {"plugin": ("plugin", "watchdog"), "watchdog": ("watchdog",)}

STANDARD_HEADERS = set("""
algorithm any array atomic bitset cassert cctype cerrno cfenv cfloat charconv chrono cinttypes
climits clocale cmath codecvt complex condition_variable csetjmp csignal cstdarg cstddef cstdint
cstdio cstdlib cstring ctime cuchar cwchar cwctype deque exception execution filesystem
forward_list fstream functional future initializer_list iomanip ios iosfwd iostream istream
iterator limits list locale map memory memory_resource mutex new numeric optional ostream queue
random ratio regex scoped_allocator set shared_mutex sstream stack stdexcept streambuf string
string_view system_error thread tuple type_traits typeindex typeinfo unordered_map unordered_set
utility valarray variant vector
""".split())

INCLUDE = re.compile(r'^\s*#\s*include\b\s*(.*)$')
FORM = re.compile(r'^(<([^<>"]+)>|"([^<>"]+)")\s*(//.*|/\*.*)?$')


def problem(root, rel, target):
    """Why the include of `target` (with its brackets or quotes) in file `rel` is wrong, or None."""
    m = FORM.match(target)
    if not m:
        return "not a plain <header> or \"header\""
    angle, quoted = m.group(2), m.group(3)
    if angle is not None:
        if angle in STANDARD_HEADERS:
            return None
        if angle == "windows.h":
            return None if rel == ENTRY_ROUTINE else "<windows.h> outside the entry routine (" + ENTRY_ROUTINE + ")"
        return "a system header that is not the standard library's"
    parts = quoted.split("/")
    if ".." in parts or quoted.startswith("/"):
        return "a path that leaves the include path"
    folder = rel.split("/")[0]
    if len(parts) == 2 and parts[0] in MODULE_FOLDERS[folder]:
        if (root / quoted).is_file():
            return None
        return "no such module header"
    if parts[0] in MODULE_FOLDERS:
        return "a header of " + parts[0] + "/, which " + folder + "/ may not include"
    if (root / "host" / quoted).is_file():
        return None
    return "neither a host/ header nor one of the module's own"


def main():
    if len(sys.argv) != 2:
        print(__doc__.strip().splitlines()[-1], file=sys.stderr)
        return 2
    root = pathlib.Path(sys.argv[1])
    files = sorted(p for folder in MODULE_FOLDERS for p in (root / folder).iterdir()
                   if p.suffix in (".cpp", ".h") and p.is_file())
    if not files:
        print("no module sources under " + str(root), file=sys.stderr)
        return 2
    bad = 0
    for path in files:
        rel = path.relative_to(root).as_posix()
        for number, line in enumerate(path.read_text(encoding="utf-8").splitlines(), 1):
            m = INCLUDE.match(line)
            if not m:
                continue
            why = problem(root, rel, m.group(1).strip())
            if why:
                print(f"{rel}:{number}: {line.strip()}: {why}")
                bad += 1
    print(f"{len(files)} files checked, {bad} bad include line(s)")
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
