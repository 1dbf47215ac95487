#!/usr/bin/env bash
# The thread pool's cost: the small runs (a 400 x 200 document, the 512 preview) at 1, 2, 4 and all threads
# and the 24-megapixel document on all threads, on an idle machine and with busy loops on some cores.
# Several engine_bench builds (say, before and after a change) alternate within each round; every figure is
# the min and median of the rounds' repetitions, and each build's ratio to the first is of the same run.
#
#   bench/pool.sh [ENGINE_BENCH...]        (default build/bench/engine_bench)
#   RUNS=5 BUSY="0 4" FILTER='SmallDocument|SmallPreview|ToneMapDocument/0' bench/pool.sh old/engine_bench new/engine_bench
#
# BUSY lists how many busy loops (`yes`) share the machine in each pass. Prints a markdown table per pass.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/deps.sh
need_packages python3 coreutils

runs=${RUNS:-5}
busy=${BUSY:-0 4}
filter=${FILTER:-SmallDocument|SmallPreview|ToneMapDocument/0}
benches=("$@")
[ ${#benches[@]} -gt 0 ] || benches=(build/bench/engine_bench)
for b in "${benches[@]}"; do
    [ -x "$b" ] || { echo "pool.sh: no benchmark program $b (build it: cmake --build build --target engine_bench)" >&2; exit 1; }
done
out=$(mktemp -d)
loops=()
stop_loops() {
    local pid
    for pid in "${loops[@]}"; do kill "$pid" 2>/dev/null || true; done
    for pid in "${loops[@]}"; do wait "$pid" 2>/dev/null || true; done
    loops=()
}
trap 'stop_loops; rm -rf "$out"' EXIT

for n in $busy; do
    for ((i = 0; i < n; ++i)); do
        yes >/dev/null &
        loops+=($!)
    done
    for ((r = 1; r <= runs; ++r)); do
        for k in "${!benches[@]}"; do
            "${benches[$k]}" --benchmark_filter="$filter" --benchmark_repetitions=3 --benchmark_min_time=0.2 --benchmark_format=json \
                >"$out/busy$n-bench$k-round$r.json" 2>/dev/null
        done
    done
    stop_loops
    echo
    echo "### $n busy loops, $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg) after the pass"
    python3 - "$out" "$n" "${benches[@]}" <<'EOF'
import glob, json, statistics, sys
out, n, benches = sys.argv[1], sys.argv[2], sys.argv[3:]
times = [{} for _ in benches]  # per build: benchmark name -> real times (ms) of every repetition
order = []
for k in range(len(benches)):
    for path in sorted(glob.glob(f"{out}/busy{n}-bench{k}-round*.json")):
        for b in json.load(open(path))["benchmarks"]:
            if b.get("run_type") != "iteration":
                continue
            name = b["run_name"]
            if name not in order:
                order.append(name)
            times[k].setdefault(name, []).append(b["real_time"])
head = "| benchmark | " + " | ".join(f"{b} min / median ms" for b in benches)
head += "".join(f" | {b} / first (median)" for b in benches[1:]) + " |"
print(head)
print("|" + "---|" * (1 + 2 * len(benches) - 1))
for name in order:
    cells = []
    medians = []
    for k in range(len(benches)):
        t = times[k].get(name)
        if not t:
            cells.append("-")
            medians.append(None)
            continue
        medians.append(statistics.median(t))
        cells.append(f"{min(t):.2f} / {medians[-1]:.2f}")
    ratios = [f"{m / medians[0]:.2f}" if m and medians[0] else "-" for m in medians[1:]]
    print(f"| {name} | " + " | ".join(cells + ratios) + " |")
EOF
done
