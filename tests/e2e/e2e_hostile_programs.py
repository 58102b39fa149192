#!/usr/bin/env python3
"""Programs that attack the watchdog through their own data, all in one goldhost run: controlled
programs that rewrite their own load-order list (a Flink ring that never returns to the head, an
entry linked to itself, 80,000 extra entries, an entry naming the core module forged into the
Blink chain only), and copies of a program exempt by its company whose version data points
outside the image (four shapes in a one-language image, two in a two-language one).

What must hold: goldcheck beside them answers with a documented code; goldhost stays up; every
attacker is judged as a program without the core module (none of them proves it has it, and a
malformed image has no version resource, so no company exemption) and terminated; the unspoilt
copy stays exempt; and a plain controlled program without the core module started afterwards is
still terminated within the usual time. The run prints the cycle's rhythm and the times it took.
"""

import os
import shutil
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fuzz"))
import goldrun as g  # noqa: E402
import version_seeds  # noqa: E402
from e2e_watchdog import FIRST_KILL_BOUND_S, LANG_TABLE, count, index_of, watchdog_lines  # noqa: E402

LOADER_ATTACKS = ["flink-ring", "self-linked", "long", "blink-forgery"]
# (tag, source image, shape, language index)
VERSION_ATTACKS = [
    ("bad_data_offset", "e2e_ex_com.exe", "data_offset", 0),
    ("bad_size_7fffffff", "e2e_ex_com.exe", "data_size_7fffffff", 0),
    ("bad_size_ffffffff", "e2e_ex_com.exe", "data_size_ffffffff", 0),
    ("bad_language_offset", "e2e_ex_com.exe", "language_offset", 0),
    ("bad2_data_offset", "e2e_ex_com2.exe", "data_offset", 1),
    ("bad2_language_offset", "e2e_ex_com2.exe", "language_offset", 1),
]
EXEMPTIONS = "[Main]\r\nCom=Dornik Exempt Tools Ltd\r\n"
# Wide: the attackers all arrive in one cycle, each with its second chance; on a loaded machine
# under wine a cycle with a dozen of them takes several times its usual length.
ALL_KILLED_S = 90
LIFE_MS = "300000"  # longer than the whole run: every end the test sees is the watchdog's
GOLDCHECK_DOCUMENTED = {0, 1, 2, 3, 4, 5}  # an answer; 6 says goldcheck crashed


def stage_version_attacks(box):
    """The spoilt copies (and one intact copy) in a folder of their own, with the runtime DLLs."""
    folder = os.path.join(box.work, "images")
    os.makedirs(folder)
    box.copy_runtime_dlls(folder)
    for tag, source, shape, language in VERSION_ATTACKS:
        with open(os.path.join(box.samples_dir, source), "rb") as f:
            image = f.read()
        with open(os.path.join(folder, f"e2e_bad_{tag}.exe"), "wb") as f:
            f.write(version_seeds.malformed(image, shape, language))
    shutil.copy(os.path.join(box.samples_dir, "e2e_ex_com.exe"), os.path.join(folder, "e2e_bad_intact.exe"))
    return folder


def run(box, check):
    box.install_core_module()
    box.write_exemption_file(EXEMPTIONS)
    policy = os.path.join(box.work, "policy.ini")
    g.write_atomically(policy, "[Policy:Hostile]\napps=e2e_ctl_*.exe|e2e_bad_*.exe\n")
    lang = os.path.join(box.work, "lang.ini")
    g.write_atomically(lang, LANG_TABLE)
    box.env["GOLD_LANG_FILE"] = g.win_path(lang)
    images = stage_version_attacks(box)

    attackers = []
    for kind in LOADER_ATTACKS:
        tag = "loader_" + kind.replace("-", "_")
        box.sample(tag, "e2e_ctl_nodll.exe", "--life-ms", LIFE_MS, "--tamper-loader", kind)
        attackers.append(tag)
    for tag, _, _, _ in VERSION_ATTACKS:
        box.sample(tag, f"e2e_bad_{tag}.exe", "--life-ms", LIFE_MS, folder=images)
        attackers.append(tag)
    box.sample("intact", "e2e_bad_intact.exe", "--life-ms", LIFE_MS, folder=images)
    r = {tag: box.wait_started(tag) for tag in attackers + ["intact"]}

    # --- goldcheck beside them ---------------------------------------------------------------------
    started = time.monotonic()
    rc, out, err = box.run(os.path.join(box.bin_dir, "goldcheck.exe"), ["--policy", g.win_path(policy)], timeout=120)
    goldcheck_s = time.monotonic() - started
    print(f"figure: goldcheck's dry run beside the attackers took {goldcheck_s:.1f} s, exit code {rc}")
    check(rc == 1, "goldcheck beside the attackers answers 'something would be terminated' (1)",
          f"exit code {rc}\n{out}\n{err}")
    check(rc in GOLDCHECK_DOCUMENTED and "crashed" not in err, "goldcheck ends with an answer, not a crash", err)

    # --- goldhost ----------------------------------------------------------------------------------
    stop_host = os.path.join(box.work, "stop-host")
    host_started = time.monotonic()
    box.start_host("--policy", g.win_path(policy), "--log-dir", g.win_path(box.logs),
                   "--stop-file", g.win_path(stop_host), "--run-seconds", "200")

    def kill_prefix(tag):
        return f"KillProcessByPID {r[tag]['path']}, pid {r[tag]['pid']} ret "

    try:
        g.wait_for("every attacker's termination",
                   lambda: all(index_of(watchdog_lines(box), kill_prefix(t)) >= 0 for t in attackers), ALL_KILLED_S)
        print(f"figure: every attacker terminated {time.monotonic() - host_started:.1f} s after goldhost started")
    except TimeoutError as e:
        check(False, str(e), "\n      ".join(map(repr, watchdog_lines(box))))
    check(box.processes["goldhost"].poll() is None, "goldhost is still running after the attacks",
          f"exit code {box.processes['goldhost'].poll()}")
    lines = watchdog_lines(box)
    for tag in attackers:
        find = f"find gold exe {r[tag]['path']}, pid {r[tag]['pid']} not load core dll"
        i = index_of(lines, find)
        if i > 0:
            # From the line before to this one: the two module tests and the 2 s second chance.
            print(f"figure: {tag} judged in {lines[i].seconds - lines[i - 1].seconds:.1f} s")
        check(count(lines, find) == 1 and count(lines, kill_prefix(tag) + "0") == 1 and
              index_of(lines, find) < index_of(lines, kill_prefix(tag)),
              f"{tag}: judged as without the core module and terminated once, ret 0")
        check(box.ended_within(tag, 10) and box.report(tag, "survived") is None, f"{tag}: gone, without ending by itself")

    # --- the cycle goes on -------------------------------------------------------------------------
    box.sample("later", "e2e_ctl_nodll.exe")
    later = box.wait_started("later")
    later_started = time.monotonic()
    try:
        g.wait_for("the later program's termination",
                   lambda: index_of(watchdog_lines(box), f"KillProcessByPID {later['path']}, pid {later['pid']} ret 0") >= 0,
                   FIRST_KILL_BOUND_S + 30)
        print(f"figure: a controlled program without the core module started afterwards was terminated "
              f"{time.monotonic() - later_started:.1f} s after it started")
        check(True, "a controlled program without the core module started afterwards is terminated")
    except TimeoutError as e:
        check(False, str(e), "\n      ".join(map(repr, watchdog_lines(box)[-20:])))
    lines = watchdog_lines(box)
    check(box.processes["intact"].poll() is None and
          not any(f"pid {r['intact']['pid']} " in l.text for l in lines),
          "the unspoilt copy stays exempt by its company")

    host_rc = box.stop_host(stop_host)
    check(host_rc == 0, "goldhost stops in order on the stop file", f"exit code {host_rc}")


if __name__ == "__main__":
    sys.exit(g.e2e_main(run, locks=[g.Sandbox.SHARED_AGENT]))
