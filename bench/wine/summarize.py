#!/usr/bin/env python3
"""Summary of a scripts/bench-cycle run: the cycle against both floors, medians with their spread,
ratios, per call kind, linearity, memory.

  summarize.py <results folder> <netns|shared>

Reads results.txt (RESULT and SAMPLES lines tagged n=<size>, LOAD and GOLDCHECK lines), memory_real.txt and
memory_soak.txt; writes summary.txt (also printed), summary.md (the tables for docs/performance.md),
plot.dat and plot.gp.

The cycle (kind=cycle) and the two floors (kind=floor: the same-API floor; kind=physical: the
cheapest calls that give the same answers) run interleaved cycle by cycle in one process, so
wall figures pool every measured cycle of every run; "rest" is a cycle without wine's TCP owner
lookup (the connection snapshot in the cycle, the TCP tables in the floors). Thread CPU comes in
10 ms ticks, so it is a mean per run, and its figure is the median over runs.

The reaction case (kind=react, k programs terminated per cycle) and goldcheck's dry run (its
process from start to exit, less a start of goldcheck --help) are given at the size they ran at,
with the spread over runs of each run's median.
"""
import os
import statistics
import sys

KINDS = ("cycle", "floor", "physical")
LABEL = {"cycle": "cycle", "floor": "same-API floor", "physical": "physical floor", "cached": "cached floor"}


def parse(line):
    fields = {}
    for part in line.split()[1:]:
        if "=" in part:
            k, v = part.split("=", 1)
            try:
                fields[k] = float(v)
            except ValueError:
                fields[k] = v
    return fields


def med(values):
    return statistics.median(values) if values else float("nan")


def quantile(values, q):
    v = sorted(values)
    if not v:
        return float("nan")
    pos = q * (len(v) - 1)
    lo = int(pos)
    hi = min(lo + 1, len(v) - 1)
    return v[lo] + (v[hi] - v[lo]) * (pos - lo)


def spread(values):
    """(median, min, q1, q3, max)"""
    return (quantile(values, 0.5), quantile(values, 0.0), quantile(values, 0.25), quantile(values, 0.75),
            quantile(values, 1.0))


def fmt_spread(s, digits=1):
    m, lo, q1, q3, hi = s
    return f"{m:.{digits}f} [{lo:.{digits}f} {q1:.{digits}f}-{q3:.{digits}f} {hi:.{digits}f}]"


def line_fit(xs, ys):
    """Least squares y = a + b*x; the largest relative deviation of a point from the line."""
    n = len(xs)
    mx, my = sum(xs) / n, sum(ys) / n
    sxx = sum((x - mx) ** 2 for x in xs)
    b = sum((x - mx) * (y - my) for x, y in zip(xs, ys)) / sxx if sxx else 0.0
    a = my - b * mx
    worst = max(abs(y - (a + b * x)) / y for x, y in zip(xs, ys)) if n else 0.0
    return a, b, worst


def memory_samples(path):
    samples = {}
    if not os.path.exists(path):
        return samples
    with open(path, newline="\n") as f:
        for line in f:
            if line.startswith("MEM "):
                m = parse(line)
                samples[int(m["cycle"])] = (m["private_kib"], m["working_set_kib"])
    return samples


def reaction_summary(rows, checks, out):
    """The reaction case and goldcheck's dry run, as text lines (appended to out) and markdown lines."""
    md = []
    for n in sorted(rows):
        react = rows[n].get("react", [])
        if not react:
            continue
        by_k = {}
        for r in react:
            # the quiet cycle with bystanders goes under its own key, after the k's
            key = int(r["k"]) if int(r.get("bystanders", 0)) == 0 else (int(r["k"]), int(r["bystanders"]))
            by_k.setdefault(key, []).append(r)
        out.append(f"reaction at N={n}: k uncontrolled programs connected to a protected address before each cycle "
                   "(ms: median of the runs' medians [min max over runs])")
        md.append("")
        md.append(f"Reaction at N = {n}: k uncontrolled programs connected to a protected address before each cycle; "
                  "ms, median of the runs' medians [min, max over runs].")
        md.append("")
        md.append("| k | TCP rows | cycle | last termination after the cycle's start | snapshots in the cycle | survivors |")
        md.append("|---:|---:|---:|---:|---:|---:|")

        def over_runs(rs, key):
            v = [r[key] for r in rs if key in r]
            return (med(v), min(v), max(v)) if v else (float("nan"),) * 3

        def cell(t):
            return f"{t[0]:.1f} [{t[1]:.1f} {t[2]:.1f}]"

        def label(k):
            return f"{k[0]} + {k[1]} bystanders" if isinstance(k, tuple) else f"{k}"

        for k in sorted(by_k, key=lambda k: (isinstance(k, tuple), k)):
            rs = by_k[k]
            wall = over_runs(rs, "wall_ms_median")
            kill = over_runs(rs, "last_kill_ms_median") if not isinstance(k, tuple) and k else None
            snap = over_runs(rs, "snap_ms")
            surv = sum(int(r["survivors"]) for r in rs)
            lo = min((int(r["tcp_rows_min"]) for r in rs if "tcp_rows_min" in r), default=-1)
            hi = max((int(r["tcp_rows_max"]) for r in rs if "tcp_rows_max" in r), default=-1)
            tcp = "-" if lo < 0 else (f"{lo}" if lo == hi else f"{lo}-{hi}")
            out.append(f"  k={label(k)}: TCP rows {tcp}  cycle {cell(wall)}  last termination {cell(kill) if kill else '-'}  "
                       f"snapshot share {cell(snap)}  survivors {surv}")
            md.append(f"| {label(k)} | {tcp} | {cell(wall)} | {cell(kill) if kill else '-'} | {cell(snap)} | {surv} |")
        quiet = by_k.get(0)
        if quiet and 5 in by_k:
            q = over_runs(quiet, "wall_ms_median")[0]
            one_snap = over_runs(quiet, "snap_ms")[0]
            bound = q + 1.5 * one_snap
            worst = max(over_runs(by_k[5], "wall_ms_median")[0], over_runs(by_k[5], "last_kill_ms_median")[0])
            out.append(f"  goal k=5: cycle and last termination <= quiet cycle + 1.5 x one snapshot = "
                       f"{q:.1f} + 1.5 x {one_snap:.1f} = {bound:.1f}: {worst:.1f} "
                       f"({worst / q:.2f} x the quiet cycle) {'met' if worst <= bound else 'MISSED'}")
            md.append("")
            md.append(f"k = 5: {worst:.1f} ms against the goal of the quiet cycle plus 1.5 × one snapshot, "
                      f"{q:.1f} + 1.5 × {one_snap:.1f} = {bound:.1f} ms ({worst / q:.2f} × the quiet cycle).")
            same = by_k.get((0, 5))
            if same:
                q5 = over_runs(same, "wall_ms_median")[0]
                snap5 = over_runs(same, "snap_ms")[0]
                bound5 = q5 + 1.5 * snap5
                out.append(f"  the same over the TCP rows of k=5 (the quiet cycle with 5 bystanders): "
                           f"{q5:.1f} + 1.5 x {snap5:.1f} = {bound5:.1f}: {worst:.1f} "
                           f"{'met' if worst <= bound5 else 'MISSED'}")
                md.append(f"Over the same TCP rows (the quiet cycle with five bystanders): {q5:.1f} + 1.5 × "
                          f"{snap5:.1f} = {bound5:.1f} ms, {'met' if worst <= bound5 else 'missed'}.")
                # The reactions read no table of their own: over the same rows they cost the
                # terminations, their log lines and messages, which a quarter snapshot covers.
                tight = q5 + 0.25 * snap5
                out.append(f"  goal k=5 over the TCP rows of k=5: <= quiet cycle with 5 bystanders + 0.25 x one snapshot = "
                           f"{q5:.1f} + 0.25 x {snap5:.1f} = {tight:.1f}: {worst:.1f} "
                           f"{'met' if worst <= tight else 'MISSED'}")
                md.append(f"Against the quiet cycle over the same rows plus 0.25 × one snapshot: {q5:.1f} + 0.25 × "
                          f"{snap5:.1f} = {tight:.1f} ms, {'met' if worst <= tight else 'missed'}.")
        c = checks.get(n, {})
        if c.get("dry") and c.get("start") and quiet:
            q = over_runs(quiet, "wall_ms_median")[0]
            dry, start = med(c["dry"]), med(c["start"])
            out.append(f"  goldcheck dry run: process {fmt_spread(spread(c['dry']))}, a program start alone "
                       f"(goldcheck --help) {fmt_spread(spread(c['start']))}; dry run less the start "
                       f"{dry - start:.1f} = {(dry - start) / q:.2f} x the quiet cycle ({q:.1f}) "
                       f"{'met' if dry - start <= 1.3 * q else 'MISSED'} (goal 1.3)")
            md.append("")
            md.append(f"goldcheck's dry run at N = {n}: the process {fmt_spread(spread(c['dry']))} ms, a start of "
                      f"`goldcheck --help` {fmt_spread(spread(c['start']))} ms; the dry run less the start, "
                      f"{dry - start:.1f} ms, is {(dry - start) / q:.2f} × the quiet cycle ({q:.1f} ms).")
    return md


def tcp_table_summary(rows, out):
    """One TCP table read against the table's row count (kind=tcp_table), as text and markdown lines."""
    tcp = rows.get(0, {}).get("tcp_table", [])
    if not tcp:
        return []
    out.append("one TCP table read against the IPv4 rows (ms, best of 5; this program's own connections; "
               "the IPv6 family holds none of them)")
    md = ["", "One TCP table read against the rows in the IPv4 table (ms, best of five reads; "
          "`gold_tcp_table_bench`, its own loopback connections; the IPv6 family holds none of them):", "",
          "| IPv4 rows | IPv4 owner-pid table | IPv4 owner-less table | IPv6 owner-pid table | IPv6 owner-less table "
          "| IPv4 owner-pid and IPv6 owner-less on two threads at once |",
          "|---:|---:|---:|---:|---:|---:|"]
    by_rows = {int(r["rows"]): r for r in tcp}
    shown = [n for n in sorted(by_rows) if n % 20 == 1 or 59 <= n <= 69 or n == 13]

    def ms(r, key):
        return float(r[key]) if key in r else float("nan")

    for n in shown:
        r = by_rows[n]
        out.append(f"  rows {n:3d}: IPv4 owner {ms(r, 'owner_ms'):7.2f}  owner-less {ms(r, 'basic_ms'):7.2f}   "
                   f"IPv6 owner {ms(r, 'owner6_ms'):7.2f}  owner-less {ms(r, 'basic6_ms'):7.2f}   "
                   f"IPv4 owner with IPv6 owner-less at once {ms(r, 'together_ms'):7.2f}")
        md.append(f"| {n} | {ms(r, 'owner_ms'):.2f} | {ms(r, 'basic_ms'):.2f} | {ms(r, 'owner6_ms'):.2f} | "
                  f"{ms(r, 'basic6_ms'):.2f} | {ms(r, 'together_ms'):.2f} |")
    return md


def main():
    folder, where = sys.argv[1], sys.argv[2]
    rows, samples, loads, checks = {}, {}, {}, {}
    with open(os.path.join(folder, "results.txt"), newline="\n") as f:
        for line in f:
            if line.startswith("RESULT "):
                r = parse(line)
                rows.setdefault(int(r["n"]), {}).setdefault(r["kind"], []).append(r)
            elif line.startswith("SAMPLES "):
                r = parse(line)
                runs = samples.setdefault(int(r["n"]), {}).setdefault(r["kind"], [])
                runs.append({k: [float(x) for x in str(r[k]).split(",") if x] for k in ("wall_ms", "rest_ms")})
            elif line.startswith("GOLDCHECK "):
                r = parse(line)
                checks.setdefault(int(r["n"]), {}).setdefault(r["kind"], []).append(float(r["wall_ms"]))
            elif line.startswith("LOAD "):
                r = parse(line)
                loads.setdefault(int(r["n"]), []).append(float(line.split()[-1]))

    out, md = [], []
    sizes = sorted(rows)
    table = []
    for n in sizes:
        if not all(rows[n].get(k) for k in KINDS) or not all(samples.get(n, {}).get(k) for k in KINDS):
            continue
        t = {"n": n, "runs": len(rows[n]["cycle"]),
             "processes": med([r["processes"] for r in rows[n]["cycle"]]),
             "entries": med([r["entries"] for r in rows[n]["cycle"]]),
             "waits": max(r["second_chance_waits"] for r in rows[n]["cycle"]),
             "controlled": med([r["controlled"] for r in rows[n]["cycle"]]),
             "with_core": med([r["with_core"] for r in rows[n]["cycle"]]),
             "load": loads.get(n, [])}
        kinds = KINDS + (("cached",) if rows[n].get("cached") and samples[n].get("cached") else ())
        t["kinds"] = kinds
        for k in kinds:
            runs = samples[n][k]
            t[k + "_wall"] = spread([x for r in runs for x in r["wall_ms"]])
            t[k + "_rest"] = spread([x for r in runs for x in r["rest_ms"]])
            t[k + "_cycles"] = sum(len(r["wall_ms"]) for r in runs)
            t[k + "_cpu"] = spread([r["cpu_ms_mean"] for r in rows[n][k]])
            t[k + "_cpu_rest"] = spread([r["cpu_rest_ms_mean"] for r in rows[n][k]])
        # Cycle by cycle: each cycle against the floors' cycles that ran right after it.
        for k in kinds[1:]:
            for part in ("wall_ms", "rest_ms"):
                ratios = []
                for c, fl in zip(samples[n]["cycle"], samples[n][k]):
                    ratios += [a / b for a, b in zip(c[part], fl[part]) if b > 0]
                t[f"paired_{part}_{k}"] = spread(ratios)
            t["ratio_wall_" + k] = t["cycle_wall"][0] / t[k + "_wall"][0]
            t["ratio_rest_" + k] = t["cycle_rest"][0] / t[k + "_rest"][0]
            t["ratio_cpu_" + k] = t["cycle_cpu"][0] / t[k + "_cpu"][0] if t[k + "_cpu"][0] else float("nan")
            t["ratio_cpu_rest_" + k] = (t["cycle_cpu_rest"][0] / t[k + "_cpu_rest"][0]
                                        if t[k + "_cpu_rest"][0] else float("nan"))
        table.append(t)

    out.append("Scan cycle against its two floors, interleaved cycle by cycle (ms per cycle: median "
               "[min q1-q3 max] over all measured cycles; thread CPU: mean per run, median [min q1-q3 max] over runs)")
    out.append("network: " + ("own namespace (loopback only)" if where == "netns" else "shared with the machine"))
    for t in table:
        load = ", ".join(f"{x:.1f}" for x in t["load"]) or "?"
        out.append(f"N={t['n']}: {t['processes']:.0f} processes, {t['entries']:.0f} connections, {t['runs']} runs, "
                   f"{t['cycle_cycles']} cycles of each; machine load (1-min average) at each run: {load}")
        for k in t["kinds"]:
            out.append(f"  {LABEL[k]:<15} wall {fmt_spread(t[k + '_wall'])}  without TCP {fmt_spread(t[k + '_rest'])}"
                       f"  CPU {fmt_spread(t[k + '_cpu'])}  CPU without TCP {fmt_spread(t[k + '_cpu_rest'])}")
        for k in t["kinds"][1:]:
            out.append(f"  cycle / {LABEL[k]:<15} wall {t['ratio_wall_' + k]:.2f}, without TCP {t['ratio_rest_' + k]:.2f}"
                       f" (cycle by cycle {fmt_spread(t['paired_rest_ms_' + k], 2)}), CPU {t['ratio_cpu_' + k]:.2f},"
                       f" CPU without TCP {t['ratio_cpu_rest_' + k]:.2f}")
        if t["waits"] or t["controlled"] != t["with_core"]:
            out.append(f"  N={t['n']}: WARNING {t['controlled']:.0f} controlled, {t['with_core']:.0f} with the core "
                       f"module, {t['waits']:.0f} second-chance waits: not the quiet machine the benchmark means")

    goals = []
    for t in table:
        if t["n"] in (100, 300):
            goals.append((f"N={t['n']} cycle without TCP <= 0.3 x same-API floor", max(
                t["ratio_rest_floor"], t["ratio_cpu_rest_floor"]), 0.3))
        goals.append((f"N={t['n']} cycle without TCP <= 1.15 x physical floor", max(
            t["ratio_rest_physical"], t["ratio_cpu_rest_physical"]), 1.15))
    out.append("goals (the larger of the wall and the thread-CPU ratio):")
    for what, got, bound in goals:
        out.append(f"  {what}: {got:.2f} {'met' if got <= bound else 'MISSED'}")

    if len(table) >= 2:
        xs = [t["processes"] for t in table]
        out.append("linearity in the number of processes, without the TCP table (fit a + b*processes on medians):")
        for k in KINDS:
            a, b, dev = line_fit(xs, [t[k + "_rest"][0] for t in table])
            out.append(f"  {LABEL[k]:<15} b = {b * 1000:8.1f} us per process, a = {a:7.1f} ms, "
                       f"largest deviation {dev * 100:5.1f} %")

    # The snapshot against the two owner tables the floors read in the same cycles: what the
    # snapshot read before it took each family's owner-less table first (the same two calls,
    # their buffers kept), so this is the snapshot against its own former cost, same rows.
    snap_md = []
    for n in sizes:
        cyc, fl = rows[n].get("cycle", []), rows[n].get("floor", [])
        ratios = [c["snap_ms"] / f["tcp_ms"] for c, f in zip(cyc, fl) if f.get("tcp_ms")]
        if ratios:
            text = ", ".join(f"{r:.2f}" for r in ratios)
            out.append(f"N={n} connection snapshot / the floors' two owner tables in the same cycles, per run: {text} "
                       f"{'met' if max(ratios) <= 0.6 else 'MISSED'} (goal 0.6)")
            snap_md.append(f"- N = {n}: the connection snapshot against the floors' two owner tables in the same "
                           f"cycles, per run: {text}.")
    react_md = reaction_summary(rows, checks, out)
    react_md += tcp_table_summary(rows, out)
    if snap_md:
        react_md += [""] + snap_md

    out.append("per call kind (ms per cycle; floors: medians over runs of the interleaved cycles; cycle: the "
               "library calls alone in module order, --attribute)")
    fcalls = ["policy", "processes", "tcp", "path", "version", "exemption", "modules"]
    out.append("    N kind            " + " ".join(f"{c:>9}" for c in fcalls))
    for n in sizes:
        for k in ("floor", "physical", "cached"):
            fl = rows[n].get(k, [])
            if fl:
                out.append(f"  {n:>3} {LABEL[k]:<15} " + " ".join(f"{med([r[c + '_ms'] for r in fl]):>9.2f}"
                                                              for c in fcalls))
        att = rows[n].get("attribution", [])
        if att:
            a = att[-1]
            vals = [a["policy_ms"], a["processes_ms"], a["snap_ms"], a["path_ms"], a["version_ms"], a["exemption_ms"],
                    a["modules_ms"]]
            out.append(f"  {n:>3} {'cycle (library)':<15} " + " ".join(f"{v:>9.2f}" for v in vals) +
                       f"   (+ system {a['system_ms']:.2f}, mark {a['mark_ms']:.2f}, address {a['address_ms']:.2f})")


    rt_calls = ["policy", "processes", "snap", "path", "version", "exemption", "modules", "system", "mark", "address"]
    rt_rows = [(n, rows[n]["attribution"][-1]) for n in sizes if rows[n].get("attribution")
               and "path_rt" in rows[n]["attribution"][-1]]
    if rt_rows:
        out.append("calls into the system per process and cycle, by kind (--attribute; under wine each a server round "
                   "trip; attribute queries apart, answered without one)")
        out.append("    N " + " ".join(f"{c:>9}" for c in ["policy", "processes", "snap", "path", "version",
                                                           "exemption", "modules"]) + "     total  attribute")
        for n, a in rt_rows:
            total = sum(a[c + "_rt"] for c in rt_calls)
            attrs = sum(a[c + "_attr"] for c in rt_calls)
            out.append(f"  {n:>3} " + " ".join(f"{a[c + '_rt']:>9.2f}" for c in rt_calls[:7]) +
                       f" {total:>9.2f} {attrs:>10.2f}")

    real = memory_samples(os.path.join(folder, "memory_real.txt"))
    if real:
        picks = [c for c in (1, 10, 50, 100) if c in real]
        out.append("real libraries, 100 cycles: private / working set KiB " +
                   ", ".join(f"cycle {c}: {real[c][0]:.0f} / {real[c][1]:.0f}" for c in picks))
        later = [real[c] for c in real if c >= 10]
        out.append(f"  from cycle 10 on: private {min(m[0] for m in later):.0f} to {max(m[0] for m in later):.0f}, "
                   f"working set {min(m[1] for m in later):.0f} to {max(m[1] for m in later):.0f} KiB")
    soak_path = os.path.join(folder, "memory_soak.txt")
    if os.path.exists(soak_path):
        with open(soak_path) as f:
            soak = [line.strip() for line in f if line.startswith("[ soak ]")]
        passed = any("[  PASSED  ] 1 test" in line for line in open(soak_path))
        if soak:
            out.append("fake host (unit tests' soak, native): " + soak[-1][len("[ soak ] "):] +
                       ("" if passed else "  FAILED"))
    text = "\n".join(out)
    print(text)
    with open(os.path.join(folder, "summary.txt"), "w") as f:
        f.write(text + "\n")

    md.append("Wall ms per cycle, median [min, q1–q3, max] over all measured cycles; thread CPU ms per cycle, "
              "median over runs of each run's mean.")
    md.append("")
    md.append("| N | | cycle | same-API floor | physical floor | cycle / same-API | cycle / physical |")
    md.append("|---:|---|---:|---:|---:|---:|---:|")

    def cell(s):
        m, lo, q1, q3, hi = s
        return f"{m:.1f} [{lo:.1f}, {q1:.1f}–{q3:.1f}, {hi:.1f}]"

    for t in table:
        md.append(f"| {t['n']} | wall | {cell(t['cycle_wall'])} | {cell(t['floor_wall'])} | "
                  f"{cell(t['physical_wall'])} | {t['ratio_wall_floor']:.2f} | {t['ratio_wall_physical']:.2f} |")
        md.append(f"| | wall without TCP | {cell(t['cycle_rest'])} | {cell(t['floor_rest'])} | "
                  f"{cell(t['physical_rest'])} | **{t['ratio_rest_floor']:.2f}** | **{t['ratio_rest_physical']:.2f}** |")
        md.append(f"| | thread CPU | {t['cycle_cpu'][0]:.1f} | {t['floor_cpu'][0]:.1f} | {t['physical_cpu'][0]:.1f} | "
                  f"{t['ratio_cpu_floor']:.2f} | {t['ratio_cpu_physical']:.2f} |")
        md.append(f"| | thread CPU without TCP | {t['cycle_cpu_rest'][0]:.1f} | {t['floor_cpu_rest'][0]:.1f} | "
                  f"{t['physical_cpu_rest'][0]:.1f} | **{t['ratio_cpu_rest_floor']:.2f}** | "
                  f"**{t['ratio_cpu_rest_physical']:.2f}** |")
    cached = [t for t in table if "cached" in t["kinds"]]
    if cached:
        md.append("")
        md.append("The cached floor (the physical floor with a stamp query per image instead of the version read, "
                  "and the module test through the image path's handle), wall ms without TCP and thread CPU:")
        md.append("")
        md.append("| N | cached floor, wall without TCP | thread CPU without TCP | cycle / cached floor: wall, CPU |")
        md.append("|---:|---:|---:|---:|")
        for t in cached:
            md.append(f"| {t['n']} | {cell(t['cached_rest'])} | {t['cached_cpu_rest'][0]:.1f} | "
                      f"{t['ratio_rest_cached']:.2f}, {t['ratio_cpu_rest_cached']:.2f} |")
    md.append("")
    md.append("| N | processes | connections | runs | cycles of each | load (1-min average) per run |")
    md.append("|---:|---:|---:|---:|---:|---|")
    for t in table:
        md.append(f"| {t['n']} | {t['processes']:.0f} | {t['entries']:.0f} | {t['runs']} | {t['cycle_cycles']} | "
                  + ", ".join(f"{x:.1f}" for x in t["load"]) + " |")
    md.append("")
    md.append("| N | kind | " + " | ".join(fcalls) + " |")
    md.append("|---:|---|" + "---:|" * len(fcalls))
    for n in sizes:
        for k in ("floor", "physical", "cached"):
            fl = rows[n].get(k, [])
            if fl:
                md.append(f"| {n} | {LABEL[k]} | " + " | ".join(f"{med([r[c + '_ms'] for r in fl]):.2f}"
                                                                for c in fcalls) + " |")
        att = rows[n].get("attribution", [])
        if att:
            a = att[-1]
            md.append(f"| {n} | cycle (library calls) | " + " | ".join(
                f"{a[c + '_ms']:.2f}" for c in ["policy", "processes", "snap", "path", "version", "exemption",
                                                "modules"]) + " |")
    if rt_rows:
        md.append("")
        md.append("Calls into the system per process and cycle, by kind of library call (`--attribute`; under "
                  "wine each is a round trip to the server; attribute queries by name are answered without one):")
        md.append("")
        md.append("| N | " + " | ".join(rt_calls[:7]) + " | total | attribute queries |")
        md.append("|---:|" + "---:|" * 9)
        for n, a in rt_rows:
            total = sum(a[c + "_rt"] for c in rt_calls)
            attrs = sum(a[c + "_attr"] for c in rt_calls)
            md.append(f"| {n} | " + " | ".join(f"{a[c + '_rt']:.2f}" for c in rt_calls[:7]) +
                      f" | {total:.2f} | {attrs:.2f} |")
    md += react_md
    with open(os.path.join(folder, "summary.md"), "w") as f:
        f.write("\n".join(md) + "\n")

    with open(os.path.join(folder, "plot.dat"), "w") as f:
        f.write("# N then, for cycle, same-API floor, physical floor: wall median q1 q3, rest median q1 q3\n")
        for t in table:
            cols = [str(t["n"])]
            for k in KINDS:
                w, r = t[k + "_wall"], t[k + "_rest"]
                cols += [f"{w[0]:.3f}", f"{w[2]:.3f}", f"{w[3]:.3f}", f"{r[0]:.3f}", f"{r[2]:.3f}", f"{r[3]:.3f}"]
            f.write(" ".join(cols) + "\n")
    with open(os.path.join(folder, "plot.gp"), "w") as f:
        f.write(f"""set terminal pngcairo size 1100,450 font "DejaVu Sans,10"
set output "{folder}/cycle_vs_floor.png"
set multiplot layout 1,2 title "Watchdog scan cycle on the real libraries under wine, against both floors (median, bars: quartiles)"
set key top left
set grid
set xlabel "test programs N"
set ylabel "wall time per cycle (ms)"
set title "whole cycle"
plot "{folder}/plot.dat" using 1:2:3:4 with yerrorlines lw 2 pt 7 title "cycle", \\
     "" using 1:8:9:10 with yerrorlines lw 2 pt 5 dt 2 title "same-API floor", \\
     "" using 1:14:15:16 with yerrorlines lw 2 pt 9 dt 3 title "physical floor"
set title "without the TCP owner lookup (wine's share)"
plot "{folder}/plot.dat" using 1:5:6:7 with yerrorlines lw 2 pt 7 title "cycle", \\
     "" using 1:11:12:13 with yerrorlines lw 2 pt 5 dt 2 title "same-API floor", \\
     "" using 1:17:18:19 with yerrorlines lw 2 pt 9 dt 3 title "physical floor"
unset multiplot
""")


if __name__ == "__main__":
    main()
