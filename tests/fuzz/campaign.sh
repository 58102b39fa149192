#!/usr/bin/env bash
# A longer fuzzing run than the CTest smoke run: every target of the fuzz build for the same
# time, side by side, each from its committed corpus and regressions into a scratch folder.
# Prints per target the executions, the corpus it grew to and the crashes found; crash inputs
# stay in the scratch folder (copy each into regressions/<target>/ once it is fixed).
#
#   tests/fuzz/campaign.sh [seconds per target] [scratch folder]    (defaults 900, build/fuzz/campaign)
# Needs the fuzz build: cmake --preset fuzz && cmake --build --preset fuzz
set -euo pipefail
cd "$(dirname "$0")/../.."
seconds=${1:-900}
scratch=${2:-build/fuzz/campaign}
bin=build/fuzz/bin

targets=()
for exe in "$bin"/fuzz_*; do
  [ -x "$exe" ] && targets+=("$(basename "$exe" | sed 's/^fuzz_//')")
done
[ ${#targets[@]} -gt 0 ] || { echo "no fuzz targets in $bin: build the fuzz preset first" >&2; exit 2; }

rm -rf "$scratch"
for t in "${targets[@]}"; do
  mkdir -p "$scratch/$t/corpus" "$scratch/$t/crashes"
  dirs=(tests/fuzz/corpus/"$t")
  [ -d tests/fuzz/regressions/"$t" ] && dirs+=(tests/fuzz/regressions/"$t")
  # -fork keeps going after a crash, so one finding does not end the target's run.
  "$bin/fuzz_$t" -max_total_time="$seconds" -max_len=4096 -print_final_stats=1 -fork=1 -ignore_crashes=1 \
    -artifact_prefix="$scratch/$t/crashes/" "$scratch/$t/corpus" "${dirs[@]}" >"$scratch/$t/log.txt" 2>&1 &
done
wait

printf '%-16s %14s %10s %14s\n' target executions corpus oom/slow/crash
for t in "${targets[@]}"; do
  # Fork mode's last status line: "#<executions>: cov: ... oom/timeout/crash: <a>/<b>/<c> ..."
  last=$(grep -aE '^#[0-9]+: .*oom/timeout/crash' "$scratch/$t/log.txt" | tail -n 1 || true)
  runs=$(sed -E 's/^#([0-9]+):.*/\1/' <<<"$last")
  faults=$(sed -E 's/.*oom\/timeout\/crash: ([0-9]+\/[0-9]+\/[0-9]+).*/\1/' <<<"$last")
  units=$(find "$scratch/$t/corpus" -type f | wc -l)
  printf '%-16s %14s %10s %14s\n' "$t" "${runs:-?}" "$units" "${faults:-?}"
done
