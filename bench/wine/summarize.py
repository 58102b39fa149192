#!/usr/bin/env python3
"""Summary of a scripts/bench-cycle run: medians over the runs, ratios, linearity, memory.

  summarize.py <results folder> <netns|shared>

Reads results.txt (RESULT lines tagged n=<size>), memory_real.txt and memory_soak.txt; writes
summary.txt (also printed), summary.md (the tables for docs/performance.md), plot.dat and plot.gp.
"""
import os
import statistics
import sys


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


def main():
    folder, where = sys.argv[1], sys.argv[2]
    rows = {}
    with open(os.path.join(folder, "results.txt"), newline="\n") as f:
        for line in f:
            if line.startswith("RESULT "):
                r = parse(line)
                rows.setdefault(int(r["n"]), {}).setdefault(r["kind"], []).append(r)

    out = []
    md = []
    sizes = sorted(rows)
    table = []
    for n in sizes:
        cyc, flo = rows[n].get("cycle", []), rows[n].get("floor", [])
        if not cyc or not flo:
            continue
        t = {
            "n": n,
            "processes": med([r["processes"] for r in cyc]),
            "entries": med([r["entries"] for r in cyc]),
            "runs": min(len(cyc), len(flo)),
            "cycle_wall": med([r["wall_ms_median"] for r in cyc]),
            "floor_wall": med([r["wall_ms_median"] for r in flo]),
            "cycle_cpu": med([r["cpu_ms_mean"] for r in cyc]),
            "floor_cpu": med([r["cpu_ms_mean"] for r in flo]),
            "cycle_tcp": med([r["snap_ms"] for r in cyc]),
            "floor_tcp": med([r["tcp_ms"] for r in flo]),
            # Means over the same cycles on both sides of the subtraction.
            "cycle_rest": med([r["wall_ms_mean"] - r["snap_ms"] for r in cyc]),
            "floor_rest": med([r["wall_ms_mean"] - r["tcp_ms"] for r in flo]),
            "waits": max(r["second_chance_waits"] for r in cyc),
            "controlled": med([r["controlled"] for r in cyc]),
            "with_core": med([r["with_core"] for r in cyc]),
        }
        t["ratio_wall"] = t["cycle_wall"] / t["floor_wall"]
        t["ratio_cpu"] = t["cycle_cpu"] / t["floor_cpu"] if t["floor_cpu"] else float("nan")
        t["ratio_rest"] = t["cycle_rest"] / t["floor_rest"]
        table.append(t)

    out.append("Scan cycle against its floor (wall and thread CPU in ms per cycle; medians over runs)")
    out.append("network: " + ("own namespace (loopback only)" if where == "netns" else "shared with the machine"))
    hdr = ("  N  procs  conns | cycle wall  floor wall  ratio | cycle cpu  floor cpu  ratio |"
           " TCP table c/f     | rest: cycle  floor  ratio")
    out.append(hdr)
    for t in table:
        out.append(
            f"{t['n']:>3} {t['processes']:>6.0f} {t['entries']:>6.0f} | {t['cycle_wall']:>10.1f} {t['floor_wall']:>11.1f}"
            f" {t['ratio_wall']:>6.2f} | {t['cycle_cpu']:>9.1f} {t['floor_cpu']:>10.1f} {t['ratio_cpu']:>6.2f} |"
            f" {t['cycle_tcp']:>7.1f} / {t['floor_tcp']:>7.1f} | {t['cycle_rest']:>11.1f} {t['floor_rest']:>6.1f}"
            f" {t['ratio_rest']:>6.2f}")
    for t in table:
        if t["waits"] or t["controlled"] != t["with_core"]:
            out.append(f"  N={t['n']}: WARNING {t['controlled']:.0f} controlled, {t['with_core']:.0f} with the core "
                       f"module, {t['waits']:.0f} second-chance waits: not the quiet machine the benchmark means")
    worst = max((t["ratio_wall"] for t in table), default=float("nan"))
    worst_rest = max((t["ratio_rest"] for t in table), default=float("nan"))
    out.append(f"target cycle <= 1.25 x floor: worst wall ratio {worst:.2f}, worst ratio without the TCP table "
               f"{worst_rest:.2f}: {'met' if max(worst, worst_rest) <= 1.25 else 'MISSED'}")
    lin = {}
    if len(table) >= 2:
        xs = [t["processes"] for t in table]
        for key in ("cycle_rest", "floor_rest", "cycle_wall", "floor_wall"):
            lin[key] = line_fit(xs, [t[key] for t in table])
        out.append("per process, without the TCP table (ms): " + ", ".join(
            f"N={t['n']}: cycle {t['cycle_rest'] / t['processes']:.2f}, floor {t['floor_rest'] / t['processes']:.2f}"
            for t in table))
        out.append("linearity in the number of processes (fit a + b*processes):")
        for key, label in (("cycle_rest", "cycle without TCP table"), ("floor_rest", "floor without TCP table"),
                           ("cycle_wall", "cycle, all of it"), ("floor_wall", "floor, all of it")):
            a, b, dev = lin[key]
            out.append(f"  {label:<25} b = {b * 1000:8.1f} us per process, a = {a:7.1f} ms, "
                       f"largest deviation {dev * 100:5.1f} %")

    attribution = {}
    for n in sizes:
        att = rows[n].get("attribution", [])
        if att:
            attribution[n] = att[-1]
    if attribution:
        calls = ["policy", "processes", "snap", "path", "version", "exemption", "system", "mark", "modules", "address"]
        out.append("where the library calls' time goes (ms per cycle, the calls alone in module order):")
        out.append("    N " + " ".join(f"{c:>9}" for c in calls))
        for n, a in attribution.items():
            out.append(f"  {n:>3} " + " ".join(f"{a[c + '_ms']:>9.2f}" for c in calls))
        out.append("the floor's own calls (ms per cycle):")
        fcalls = ["policy", "processes", "tcp", "path", "version", "exemption", "modules"]
        out.append("    N " + " ".join(f"{c:>9}" for c in fcalls))
        for n in sizes:
            flo = rows[n].get("floor", [])
            if flo:
                out.append(f"  {n:>3} " + " ".join(f"{med([r[c + '_ms'] for r in flo]):>9.2f}" for c in fcalls))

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

    md.append("| N | processes | connections | cycle wall ms | floor wall ms | ratio | cycle CPU ms | floor CPU ms |"
              " ratio | TCP table ms (cycle / floor) | rest: cycle ms | floor ms | ratio |")
    md.append("|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
    for t in table:
        md.append(f"| {t['n']} | {t['processes']:.0f} | {t['entries']:.0f} | {t['cycle_wall']:.1f} | "
                  f"{t['floor_wall']:.1f} | {t['ratio_wall']:.2f} | {t['cycle_cpu']:.1f} | {t['floor_cpu']:.1f} | "
                  f"{t['ratio_cpu']:.2f} | {t['cycle_tcp']:.1f} / {t['floor_tcp']:.1f} | {t['cycle_rest']:.1f} | "
                  f"{t['floor_rest']:.1f} | {t['ratio_rest']:.2f} |")
    with open(os.path.join(folder, "summary.md"), "w") as f:
        f.write("\n".join(md) + "\n")

    with open(os.path.join(folder, "plot.dat"), "w") as f:
        f.write("# N processes cycle_wall floor_wall cycle_rest floor_rest\n")
        for t in table:
            f.write(f"{t['n']} {t['processes']:.0f} {t['cycle_wall']:.3f} {t['floor_wall']:.3f} "
                    f"{t['cycle_rest']:.3f} {t['floor_rest']:.3f}\n")
    with open(os.path.join(folder, "plot.gp"), "w") as f:
        f.write(f"""set terminal pngcairo size 1100,450 font "DejaVu Sans,10"
set output "{folder}/cycle_vs_floor.png"
set multiplot layout 1,2 title "Watchdog scan cycle on the real libraries under wine, against its floor"
set key top left
set grid
set xlabel "test programs N"
set ylabel "wall time per cycle (ms)"
set title "whole cycle"
plot "{folder}/plot.dat" using 1:3 with linespoints lw 2 pt 7 title "cycle", \\
     "" using 1:4 with linespoints lw 2 pt 5 dt 2 title "floor"
set title "without the TCP owner table (wine's share)"
plot "{folder}/plot.dat" using 1:5 with linespoints lw 2 pt 7 title "cycle", \\
     "" using 1:6 with linespoints lw 2 pt 5 dt 2 title "floor"
unset multiplot
""")


if __name__ == "__main__":
    main()
