#!/usr/bin/env python3
"""goldcheck under wine: its prediction for each running sample program, then what goldhost does
to the same programs in the same run, compared program by program; then goldcheck on bad input.

The watchdog's verdict shows in the agent log: "find gold exe ... pid N" (core-module rule),
"find NOT gold exe ... pid N" (protected-address rule), "...'s parent pid N" (the iexplore.exe
parent rule), each followed by the termination.
"""

import json
import re
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import goldrun as g  # noqa: E402

WATCHDOG = "HThreadCheckGoldenSafe"
LANG_TABLE = "G_PROT_FIND_NO_DLL=NO_DLL %pro%\nG_PROT_EXE_ACCESS_IP=GOLD_IP %pro%\n"
# One cycle's pause, a walk and the 2 s second chance, with slack: a program left alone by the
# first cycles is left alone for good in this run.
QUIET_S = 12


def policy_text(protected, vault):
    return ("[Policy:E2E]\n"
            "apps=e2e_ctl_*.exe|nlnotes.exe|e2e_ex_*.exe\n"
            f"group.protected=127.0.0.1:{protected}\n"
            "[Policy:Archive]\n"
            "identity=Product:No Such Product\n"
            f"group.vault=127.0.0.2-127.0.0.9:1-9; 127.0.0.1:{vault}\n")


def host_rule(lines, pid):
    """What the watchdog's log says it did to pid: (rule or None, terminated)."""
    rule = None
    for l in lines:
        if f"'s parent pid {pid} " in l.text:
            rule = "iexplore-parent"
        elif l.text.startswith("find gold exe ") and f", pid {pid} " in l.text:
            rule = rule or "core-module"
        elif l.text.startswith("find NOT gold exe ") and f", pid {pid} " in l.text:
            rule = rule or "protected-address"
    killed = any(l.text.startswith("KillProcessByPID") and (f", pid {pid} ret" in l.text or f"'s parent pid {pid} ret" in l.text)
                 for l in lines)
    return rule, killed


def goldcheck(box, *args):
    return box.run(os.path.join(box.bin_dir, "goldcheck.exe"), list(args), timeout=60)


def prediction_vs_run(box, check):
    protected, vault, unprotected = g.Listener(), g.Listener(), g.Listener()
    box.prepare_fleet_machine(LANG_TABLE)
    policy = os.path.join(box.work, "policy.ini")
    g.write_atomically(policy, policy_text(protected.port, vault.port))

    box.sample("nodll", "e2e_ctl_nodll.exe")
    tags = ["nodll"] + box.start_fleet(protected.port, unprotected.port,
                                       extra=[("net_vault", "e2e_net.exe", ["--connect", str(vault.port)])])
    r = {tag: box.wait_started(tag) for tag in tags}
    pid = {tag: int(r[tag]["pid"]) for tag in tags}
    agent = g.win_path(os.path.join(box.bin_dir, "goldhost.exe"))

    # --- the prediction -----------------------------------------------------------------------
    rc, out, err = goldcheck(box, "--policy", g.win_path(policy), "--json")
    check(rc == 1, "goldcheck --json exits 1: something would be terminated", f"rc {rc}\n{err}")
    try:
        doc = json.loads(out)
    except ValueError as e:
        check(False, "goldcheck --json prints one JSON document", f"{e}\n{out[:2000]}")
        return
    procs = {p["pid"]: p for p in doc["processes"]}
    check(doc["policies"] == 2 and doc["agent"].lower() == agent.lower(), "the JSON names the policy count and the agent",
          f"{doc['policies']} {doc['agent']}")
    check(all(p in procs for p in pid.values()), "every sample program has a verdict")
    v = {tag: procs.get(pid[tag], {}) for tag in tags}
    time.sleep(0.5)
    check(all(box.processes[t].poll() is None for t in tags if t in box.processes), "goldcheck terminated nothing")
    check(not os.path.exists(box.agent_log) and not os.path.exists(box.messages_log),
          "goldcheck wrote nothing into the agent's log folder")

    def expect(tag, ok, what):
        check(ok, f"{tag}: predicted {what}", json.dumps(v[tag]))

    sys32 = "\\windows\\system32\\morvincore.dll"
    nd = v["nodll"]
    expect("nodll", nd.get("verdict") == "terminate" and nd.get("rule") == "core-module" and nd.get("second_chance") is True
           and nd["controlled"] == {"policy": "E2E", "by": "apps", "entry": "e2e_ctl_*.exe"}
           and nd["core_module"]["loaded"] is False and nd["core_module"]["path"].lower().endswith(sys32)
           and nd["core_module"]["loaded_from"] == [],
           "termination after a second chance, controlled by E2E apps 'e2e_ctl_*.exe', core module not loaded")
    expect("nlnotes", v["nlnotes"].get("verdict") == "terminate" and v["nlnotes"].get("refused_by") == "nlnotes.exe"
           and v["nlnotes"]["controlled"]["entry"] == "nlnotes.exe", "termination; listed as exempt but refused (nlnotes.exe)")
    expect("devenv", v["devenv"].get("verdict") == "terminate" and v["devenv"].get("refused_by") == "devenv.exe"
           and v["devenv"]["controlled"]["entry"] == "e2e_ex_*.exe", "termination; refused by the devenv.exe rule")
    expect("ex_short", v["ex_short"].get("exempt") == {"by": "file", "key": "Short", "pattern": "e2e_ex_short.exe",
                                                        "text": "e2e_ex_short.exe"}, "exempt by Short 'e2e_ex_short.exe'")
    expect("ex_com", v["ex_com"].get("exempt", {}) is not None and v["ex_com"].get("exempt", {}).get("key") == "Com"
           and v["ex_com"]["exempt"]["pattern"] == "Dornik Exempt Tools Ltd", "exempt by Com 'Dornik Exempt Tools Ltd'")
    expect("ex_marker", v["ex_marker"].get("exempt") == {"by": "marker"}, "exempt by the marker")
    co = v["core"]
    expect("core", co.get("verdict") == "leave" and co["core_module"]["loaded"] is True
           and any(p.lower().endswith(sys32) for p in co["core_module"]["loaded_from"]),
           "left alone, core module loaded from System32")
    hit = {"policy": "E2E", "group": "protected", "range": f"127.0.0.1:{protected.port}",
           "remote_address": "127.0.0.1", "remote_port": protected.port}
    expect("net_protected", v["net_protected"].get("rule") == "protected-address" and v["net_protected"]["connections"] == [hit]
           and v["net_protected"]["controlled"] is None, "termination for its connection to E2E/protected")
    expect("net_vault", v["net_vault"].get("rule") == "protected-address" and v["net_vault"]["connections"] == [
        {"policy": "Archive", "group": "vault", "range": f"127.0.0.1:{vault.port}", "remote_address": "127.0.0.1",
         "remote_port": vault.port}], "termination for its connection to Archive/vault, second range of the group")
    expect("net_open", v["net_open"].get("verdict") == "leave" and v["net_open"]["connections"] == [],
           "left alone (connected, but not to a protected range)")
    expect("ie_child", v["ie_child"].get("rule") == "protected-address"
           and (v["ie_child"].get("parent_first") or {}).get("pid") == pid["ie_parent"], "termination, its parent first")
    expect("ie_parent", v["ie_parent"].get("rule") == "iexplore-parent" and v["ie_parent"].get("parent_of") == pid["ie_child"],
           "termination as the iexplore.exe parent")

    rc_t, table, _ = goldcheck(box, "--policy", g.win_path(policy))
    rows = [l for l in table.splitlines() if l.strip()]
    kinds = [l.split()[0] for l in rows[1:-1]]
    rank = {"TERMINATE": 0, "exempt": 1}
    check(rc_t == 1 and rows[0].startswith("VERDICT") and re.match(r"^\d+ processes: \d+ would be terminated, ", rows[-1])
          and [rank.get(k, 2) for k in kinds] == sorted(rank.get(k, 2) for k in kinds),
          "the table: header, terminated first, then exempt, then the rest, summary line last", table)
    rc_a, only, _ = goldcheck(box, "--policy", g.win_path(policy), "--json", "--only-affected")
    check(rc_a == 1 and all(p["verdict"] == "terminate" for p in json.loads(only)["processes"]),
          "--only-affected lists only the processes that would be terminated")

    rc_g, as_agent, _ = goldcheck(box, "--policy", g.win_path(policy), "--json", "--agent", r["net_open"]["path"])
    mine = [p for p in json.loads(as_agent)["processes"] if p["path"] == r["net_open"]["path"]] if as_agent.strip() else []
    check(len(mine) == 3 and all(p["verdict"] == "skip" and p["skip_reason"] == "agent" for p in mine),
          "--agent: every process whose path begins with the agent's is skipped as the agent", as_agent[:3000])

    # --- what goldhost then does --------------------------------------------------------------
    stop_host = os.path.join(box.work, "stop-host")
    box.start_host("--policy", g.win_path(policy), "--log-dir", g.win_path(box.logs),
                   "--stop-file", g.win_path(stop_host), "--run-seconds", "120")
    predicted = [t for t in tags if v[t].get("verdict") == "terminate"]

    def lines():
        return [l for l in g.read_log(box.agent_log) if l.source == WATCHDOG]
    try:
        g.wait_for("the predicted terminations", lambda: all(host_rule(lines(), pid[t])[1] for t in predicted), 45)
    except TimeoutError:
        pass
    time.sleep(QUIET_S)
    log = lines()
    for tag in tags:
        rule, killed = host_rule(log, pid[tag])
        want = v[tag].get("verdict") == "terminate"
        check(killed == want and rule == v[tag].get("rule"),
              f"{tag}: goldhost {'terminated' if killed else 'left alone'} it ({rule}), as predicted "
              f"({v[tag].get('verdict')}, {v[tag].get('rule')})")
    shown = sorted(m for _, m in g.read_messages(box.messages_log))
    foretold = sorted(m for t in tags for m in v[t].get("messages", []))
    check(shown == foretold, "the user messages goldhost showed are the ones goldcheck foretold", f"{shown}\n{foretold}")
    g.write_atomically(stop_host, "stop\n")
    try:
        box.processes["goldhost"].wait(timeout=20)
    except Exception:
        pass
    for l in (protected, vault, unprotected):
        l.close()


def bad_input(box, check):
    w = box.work
    missing = os.path.join(w, "missing.ini")
    folder = os.path.join(w, "policy-folder")
    os.makedirs(folder)
    garbage = os.path.join(w, "garbage.ini")
    with open(garbage, "wb") as f:
        f.write(bytes(range(256)) * 40 + b"\n[Policy:\nnot a line\n")
    big = os.path.join(w, "big.ini")
    with open(big, "wb") as f:
        f.write((b"# padding line of a policy file that is far too large\n") * (10 * 1024 * 1024 // 54 + 1))
    bad_utf8 = os.path.join(w, "exempt.arc")
    with open(bad_utf8, "wb") as f:
        f.write(b"[Main]\r\nShort=caf\xe9.exe|viewer.exe\r\nCom=\xff\xfe\xfd Ltd\r\n")
    cases = [
        # (what, arguments, exit code, text expected in the output or errors)
        ("missing policy file", ["--policy", g.win_path(missing)], 5, "cannot be read"),
        ("policy file that is a folder", ["--policy", g.win_path(folder)], 5, "folder"),
        ("garbage policy file", ["--policy", g.win_path(garbage)], 0, "holds no policy"),
        ("10 MB policy file", ["--policy", g.win_path(big)], 5, "larger than"),
        ("--lint on a missing file", ["--lint", g.win_path(missing)], 5, "cannot be read"),
        ("--lint on a folder", ["--lint", g.win_path(folder)], 5, "folder"),
        ("--lint on garbage", ["--lint", g.win_path(garbage)], 3, "error: expected key=value"),
        ("--lint on a 10 MB file", ["--lint", g.win_path(big)], 3, "larger than"),
        ("--lint-exemptions on invalid UTF-8", ["--lint-exemptions", g.win_path(bad_utf8)], 1, "not valid UTF-8"),
        ("--lint-exemptions on a folder", ["--lint-exemptions", g.win_path(folder)], 5, "folder"),
        ("an unknown option", ["--frobnicate"], 2, "unknown argument"),
        ("--policy without a value", ["--policy"], 2, "needs a value"),
        ("--lint --json on garbage", ["--lint", g.win_path(garbage), "--json"], 3, '"severity": "error"'),
        ("--lint-exemptions with --json", ["--lint-exemptions", g.win_path(garbage), "--json"], 2,
         "take no other option"),
    ]
    for what, args, want_rc, text in cases:
        rc, out, err = goldcheck(box, *args)
        check(rc == want_rc and text in out + err, f"{what}: exit {want_rc}, says '{text}'", f"rc {rc}\n{out}\n{err}")


def this_files_lines(box, check):
    """What goldcheck shows of the policy store is about the file it was given, in this run: ids
    repeat under wine, so a run must never find an earlier run's lines under its own."""
    w = box.work
    bad = os.path.join(w, "bad-ranges.ini")
    g.write_atomically(bad, "[Policy:Bad]\napps=e2e_nothing.exe\ngroup.s=10.0.0.300:80\n")
    clean = os.path.join(w, "clean.ini")
    g.write_atomically(clean, "[Policy:Clean]\napps=e2e_nothing.exe\ngroup.s=10.0.0.1:80\n")
    utf16 = os.path.join(w, "utf16.ini")
    with open(utf16, "wb") as f:
        f.write("[Policy:U]\napps=e2e_nothing.exe\ngroup.s=10.0.0.1:80\n".encode("utf-16-le"))
    rc, out, err = goldcheck(box, "--policy", g.win_path(bad), "--only-affected")
    check("10.0.0.300" in err, "goldcheck shows the store's lines about the file it reads", f"rc {rc}\n{err}")
    for args in (["--policy", g.win_path(clean), "--only-affected"], ["--lint", g.win_path(clean)]):
        rc, out, err = goldcheck(box, *args)
        check("10.0.0.300" not in out + err and "Bad" not in out + err,
              f"goldcheck {args[0]} on another file after it shows nothing of the first", f"rc {rc}\n{out}\n{err}")
    first = goldcheck(box, "--lint", g.win_path(bad))
    again = goldcheck(box, "--lint", g.win_path(bad))
    check(first == again and first[0] == 3, "the same lint twice gives the same lines, not the earlier run's too",
          f"{first}\n{again}")
    rc, out, err = goldcheck(box, "--lint", g.win_path(utf16))
    check("looks like UTF-16 without a byte-order mark" in out, "a UTF-16 file without a byte-order mark is named so",
          f"rc {rc}\n{out}")


def run(box, check):
    bad_input(box, check)
    this_files_lines(box, check)
    prediction_vs_run(box, check)


if __name__ == "__main__":
    sys.exit(g.e2e_main(run, locks=[g.Sandbox.SHARED_AGENT]))
