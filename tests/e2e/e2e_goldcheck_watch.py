#!/usr/bin/env python3
"""goldcheck --watch --json under wine, started before the sample fleet: each program that the
watchdog would terminate is reported once, with its rule, in the first cycles after its start
and never again while it runs; a policy edit, the policy file locked by another program and then
free again, goldhost terminating the programs (each reported as no longer to be terminated) and the stop file show as
their events; every line of standard output is one JSON object.
"""

import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import goldrun as g  # noqa: E402
from e2e_goldcheck import LANG_TABLE, WATCHDOG, host_rule, policy_text  # noqa: E402

# What the watchdog does to the fleet under policy_text(): tag -> rule.
EXPECTED = {"nodll": "core-module", "nlnotes": "core-module", "devenv": "core-module",
            "net_protected": "protected-address", "ie_child": "protected-address", "ie_parent": "iexplore-parent"}
# Every event begins with these: for a fleet's collector, the computer and the format's version.
HEAD = ["event", "schema", "host", "time", "cycle"]
START_FIELDS = HEAD + ["policy_file", "agent"]
PROGRAM_FIELDS = {"would-terminate": HEAD + ["pid", "created", "path", "rule", "policy", "group", "range", "entry",
                                             "reasons"],
                  "no-longer-terminated": HEAD + ["pid", "created", "path", "now", "reasons"]}
POLICY_FIELDS = {"policy-changed": HEAD + ["policy_file", "policies"],
                 "policy-readable": HEAD + ["policy_file", "policies"],
                 "policy-unreadable": HEAD + ["policy_file", "why"]}
# Controlled programs without the core module that end on their own, a few seconds apart: some
# end while a scan is under way (between their screening and the end of the walk, its second
# chance included).
BRIEF_LIVES_MS = [4000, 8000, 12000, 16000, 20000, 30000]
# Generous: a cycle is a 5 s pause, the walk and a 2 s second chance per controlled program
# without the core module; under load each can take several times as long.
WAIT_S = 90


class Watch:
    def __init__(self, path):
        self.path = path

    def lines(self):
        try:
            with open(self.path, encoding="utf-8") as f:
                return [l for l in f.read().splitlines() if l.strip()]
        except FileNotFoundError:
            return []

    def events(self):
        out = []
        for l in self.lines():
            try:
                out.append(json.loads(l))
            except ValueError:
                out.append({"event": "unparsed", "line": l})
        return out

    def wait(self, what, predicate, timeout=WAIT_S):
        """The events once predicate(events) holds; None when it does not within `timeout` s."""
        def ready():
            ev = self.events()
            return ev if predicate(ev) else None
        try:
            return g.wait_for(what, ready, timeout)
        except TimeoutError:
            return None


def run(box, check):
    protected, vault, unprotected = g.Listener(), g.Listener(), g.Listener()
    box.prepare_fleet_machine(LANG_TABLE)
    policy = os.path.join(box.work, "policy.ini")
    g.write_atomically(policy, policy_text(protected.port, vault.port))
    stop_watch = os.path.join(box.work, "stop-watch")
    watch = Watch(os.path.join(box.work, "watch.jsonl"))
    box.start("watch", os.path.join(box.bin_dir, "goldcheck.exe"),
              ["--watch", "--json", "--policy", g.win_path(policy), "--stop-file", g.win_path(stop_watch),
               "--run-seconds", "400"],
              stdout=open(watch.path, "w"), stderr=open(os.path.join(box.work, "watch.err"), "w"))
    started = watch.wait("the watch's start event", lambda ev: any(e.get("event") == "start" for e in ev), 60)
    check(started is not None, "--watch announces its start")

    # --- the fleet starts after the watch --------------------------------------------------------
    box.sample("nodll", "e2e_ctl_nodll.exe")
    tags = ["nodll"] + box.start_fleet(protected.port, unprotected.port)
    r = {tag: box.wait_started(tag) for tag in tags}
    pid = {tag: int(r[tag]["pid"]) for tag in tags}

    def flagged(ev):
        return {e["pid"]: e for e in ev if e.get("event") == "would-terminate"}
    watch.wait("a would-terminate event for each program the watchdog terminates",
               lambda ev: all(pid[t] in flagged(ev) for t in EXPECTED))
    f = flagged(watch.events())
    for tag in tags:
        want = EXPECTED.get(tag)
        got = f.get(pid[tag])
        check((got or {}).get("rule") == want and (got is None or (got["path"] == r[tag]["path"] and got["reasons"])),
              f"{tag}: reported as {want or 'not to be terminated'}", json.dumps(got))
    cycles = [f[pid[t]]["cycle"] for t in EXPECTED if pid[t] in f]
    check(cycles and max(cycles) - min(cycles) <= 1,
          "programs started together are reported within one cycle of each other", repr(cycles))

    # --- a policy edit: nlnotes.exe no longer controlled ------------------------------------------
    g.write_atomically(policy, policy_text(protected.port, vault.port).replace("|nlnotes.exe", ""))
    ev = watch.wait("the edit's events", lambda ev: any(e.get("event") == "no-longer-terminated" and
                                                        e.get("pid") == pid["nlnotes"] for e in ev))
    ev = ev or watch.events()
    changed = [i for i, e in enumerate(ev) if e.get("event") == "policy-changed"]
    gone = [i for i, e in enumerate(ev) if e.get("event") == "no-longer-terminated" and e.get("pid") == pid["nlnotes"]]
    check(len(changed) == 1 and ev[changed[0]]["policies"] == 2 and gone and gone[0] > changed[0]
          and ev[gone[0]]["now"] == "leave", "the edit shows as policy-changed, then nlnotes no longer terminated (now leave)",
          "\n".join(map(json.dumps, ev[-4:])))

    # --- the policy file locked by another program, then free -------------------------------------
    lock_out = os.path.join(box.work, "locker")
    os.makedirs(lock_out)
    box.start("locker", os.path.join(box.samples_dir, "e2e_net.exe"),
              ["--out", g.win_path(lock_out), "--tag", "locker", "--hold-file", g.win_path(policy)])
    g.wait_for("the locker", lambda: os.path.exists(os.path.join(lock_out, "locker.started")), 30)
    ev = watch.wait("policy-unreadable", lambda ev: any(e.get("event") == "policy-unreadable" for e in ev))
    check(ev is not None and "error 32" in [e for e in ev if e.get("event") == "policy-unreadable"][0]["why"],
          "the locked policy file shows as policy-unreadable, with the reason")
    g.write_atomically(os.path.join(lock_out, "stop"), "stop\n")
    ev = watch.wait("policy-readable", lambda ev: any(e.get("event") == "policy-readable" for e in ev))
    check(ev is not None, "the file free again shows as policy-readable")

    # --- goldhost terminates what the watch reported; each shows as ended -------------------------
    stop_host = os.path.join(box.work, "stop-host")
    box.start_host("--policy", g.win_path(policy), "--log-dir", g.win_path(box.logs),
                   "--stop-file", g.win_path(stop_host), "--run-seconds", "120")
    still = [t for t in EXPECTED if t != "nlnotes"]

    # Reported as ended, or, when the scan caught it while it was ending (listed, its connection
    # already closed), as left alone; either way once.
    def ended(ev):
        return {e["pid"] for e in ev if e.get("event") == "no-longer-terminated" and e.get("pid") != pid["nlnotes"]}
    watch.wait("the terminated programs reported as no longer terminated", lambda ev: all(pid[t] in ended(ev) for t in still))
    log = [l for l in g.read_log(box.agent_log) if l.source == WATCHDOG]
    for tag in tags:
        rule, killed = host_rule(log, pid[tag])
        want = EXPECTED.get(tag) if tag != "nlnotes" else None
        check(rule == want and killed == (want is not None) and (want is None or pid[tag] in ended(watch.events())),
              f"{tag}: goldhost acted on {want or 'nothing'} as the watch said, and the watch saw it end",
              f"goldhost: {rule} {killed}")
    g.write_atomically(stop_host, "stop\n")
    box.ended_within("goldhost", 30)

    # --- programs that end by themselves, some of them during a scan -------------------------------
    before = len(watch.events())  # ids repeat under wine: only the events from here on count
    brief = [f"brief{i}" for i in range(len(BRIEF_LIVES_MS))]
    for tag, life in zip(brief, BRIEF_LIVES_MS):
        box.sample(tag, "e2e_ctl_nodll.exe", "--life-ms", str(life))
    brief_pid = {tag: int(box.wait_started(tag)["pid"]) for tag in brief}
    check(all(box.ended_within(t, 60) for t in brief), "the brief programs end by themselves")

    def brief_flagged(ev):
        return [e for e in ev[before:] if e.get("event") == "would-terminate" and e.get("pid") in brief_pid.values()]
    ev = watch.wait("each brief program reported, and reported ended",
                    lambda ev: all(any(x.get("event") == "no-longer-terminated" and x.get("pid") == e["pid"]
                                       for x in ev[before:])
                                   for e in brief_flagged(ev)) and len(brief_flagged(ev)) >= 2) or watch.events()
    check(len(brief_flagged(ev)) >= 2 and all(e["created"] for e in brief_flagged(ev)),
          "each brief run is reported with its creation time, read when the scan saw it",
          "\n".join(map(json.dumps, brief_flagged(ev))))

    # --- the stop file ---------------------------------------------------------------------------
    g.write_atomically(stop_watch, "stop\n")
    check(box.ended_within("watch", 60) and box.processes["watch"].returncode == 0, "--watch ends on the stop file, exit 0")
    ev = watch.events()
    check(ev and ev[-1].get("event") == "stop" and ev[-1].get("why") == "stop-file", "the last line is the stop event",
          json.dumps(ev[-1] if ev else None))
    check(all(e.get("event") != "unparsed" for e in ev), "every line of standard output is a JSON object",
          "\n".join(watch.lines()[:5]))
    counts = {}
    for e in ev:
        if e.get("event") in ("would-terminate", "no-longer-terminated"):
            counts[(e["event"], e["pid"])] = counts.get((e["event"], e["pid"]), 0) + 1
    check(all(n == 1 for n in counts.values()), "each program reported once while it ran, and once when it no longer would",
          repr(counts))
    fields = dict(PROGRAM_FIELDS, **POLICY_FIELDS, start=START_FIELDS, stop=HEAD + ["why"])
    check(all(list(e.keys()) == fields.get(e.get("event")) for e in ev), "every event has its documented fields, in order",
          "\n".join(json.dumps(e) for e in ev if list(e.keys()) != fields.get(e.get("event")))[:2000])
    check(all(e.get("schema") == 2 and isinstance(e.get("host"), str) and e["host"] for e in ev),
          "every event names the computer and the format's version", json.dumps(ev[0] if ev else None))
    fleet = [(e["rule"], e["policy"], e["group"], e["range"], e["entry"]) for e in ev if e.get("event") == "would-terminate"]
    check(("protected-address", "E2E", "protected", f"127.0.0.1:{protected.port}", None) in fleet
          and ("core-module", "E2E", None, None, "e2e_ctl_*.exe") in fleet,
          "a verdict's policy, group and range, or the pattern that matched, are fields of its event", repr(fleet))
    box.stop_samples()
    for l in (protected, vault, unprotected):
        l.close()


if __name__ == "__main__":
    sys.exit(g.e2e_main(run, locks=[g.Sandbox.SHARED_AGENT]))
