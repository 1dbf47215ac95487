#!/usr/bin/env bash
# The whole tonemap process around the filter: start-up (`--version`) and 24-megapixel EXR -> EXR,
# EXR -> 16-bit PNG and EXR -> 16-bit TIFF runs (read, filter, write), wall time and peak memory, with the
# read and write stages of each run as `--timings` reports them. Several tonemap builds (say, before
# and after a change) alternate within each round; every figure is the min and median of the rounds, and each
# build's ratio to the first is of the same run.
#
#   bench/io.sh [TONEMAP...]           (default build/host/tonemap/tonemap)
#   RUNS=7 bench/io.sh old/host/tonemap/tonemap build/host/tonemap/tonemap
#
# The input is made here: a sample photo scaled to 6000 x 4000, float, ZIP-compressed (as a user's file is).
# Outputs go to a scratch folder on the same file system as the input. Prints a markdown table.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/deps.sh
need_packages python3 openimageio-tools time

runs=${RUNS:-5}
programs=("$@")
[ ${#programs[@]} -gt 0 ] || programs=(build/host/tonemap/tonemap)
for p in "${programs[@]}"; do
    [ -x "$p" ] || { echo "io.sh: no tonemap program $p (build it: cmake --build build --target tonemap)" >&2; exit 1; }
done
samples="$(scripts/fetch-samples.sh | tail -n 1)"
work=$(mktemp -d "${TMPDIR:-/tmp}/tonemap-io-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
echo "== making the 24-megapixel input in $work" >&2
oiiotool "$samples/courtyard.exr" --resize 6000x4000 -d float --compression zip -o "$work/in.exr"

python3 - "$runs" "$work" "${programs[@]}" <<'EOF'
import statistics, subprocess, sys, time
runs, work, programs = int(sys.argv[1]), sys.argv[2], sys.argv[3:]
cases = [("start-up", ["--version"]),
         ("EXR -> EXR", [f"{work}/in.exr", "-o", f"{work}/out.exr", "-q"]),
         ("EXR -> PNG16", [f"{work}/in.exr", "-o", f"{work}/out.png", "-q"]),
         ("EXR -> TIFF16", [f"{work}/in.exr", "-o", f"{work}/out.tif", "-q"])]
# Wall time and peak resident memory of one run (GNU time reports the memory; its own start is in the
# wall time, about a millisecond), and the stages tonemap's --timings line reports.
def timed(command):
    if command[1] != "--version":
        command = command + ["--timings"]
    report = f"{work}/rss"
    start = time.perf_counter()
    done = subprocess.run(["/usr/bin/time", "-f", "%M", "-o", report] + command, stdout=subprocess.DEVNULL,
                          stderr=subprocess.PIPE)
    wall = time.perf_counter() - start
    if done.returncode != 0:
        sys.exit(f"io.sh: {' '.join(command)} failed: {done.stderr.decode()}")
    stages = {}
    for line in done.stderr.decode().splitlines():
        for stage in ("read", "filter", "write"):
            if f" {stage} " in line and line.startswith("tonemap:"):
                stages[stage] = float(line.split(f" {stage} ")[1].split(" s")[0])
    return wall, int(open(report).read().split()[-1]) / 1024, stages
results = {}
for r in range(runs):
    print(f"== round {r + 1} of {runs}", file=sys.stderr)
    for name, args in cases:
        for k, program in enumerate(programs):
            results.setdefault((name, k), []).append(timed([program] + args))
print("| run | program | wall min s | wall median s | ratio to the first (median) | peak RSS MiB |")
print("|---|---|---|---|---|---|")
for name, _ in cases:
    first = None
    for k, program in enumerate(programs):
        walls = [w for w, _, _ in results[(name, k)]]
        median = statistics.median(walls)
        first = median if first is None else first
        print(f"| {name} | {program} | {min(walls):.4f} | {median:.4f} | {median / first:.2f} "
              f"| {max(m for _, m, _ in results[(name, k)]):.0f} |")
print()
print("| run | program | read median s | filter median s | write median s |")
print("|---|---|---|---|---|")
for name, _ in cases[1:]:
    for k, program in enumerate(programs):
        stage = lambda s: statistics.median(st[s] for _, _, st in results[(name, k)])
        print(f"| {name} | {program} | {stage('read'):.3f} | {stage('filter'):.3f} | {stage('write'):.3f} |")
EOF
