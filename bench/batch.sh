#!/usr/bin/env bash
# A batch of 20 8-megapixel files through tonemap (one process, --out-dir): files per minute and peak memory.
# Several tonemap builds (say, before and after a change) alternate within each round; every figure is the
# min and median of the rounds, and each build's ratio to the first is of the same run. A program may be a
# command with an environment in front ("env TONEMAP_READ_AHEAD=0 build/host/tonemap/tonemap").
#
#   bench/batch.sh [TONEMAP...]           (default build/host/tonemap/tonemap)
#   RUNS=5 FILES=20 FORMAT=exr bench/batch.sh old/tonemap build/host/tonemap/tonemap
#
# The inputs are made here: the sample photos scaled to 3464 x 2309, float, ZIP-compressed (as a user's
# files are), each round of the samples turned another way, so that no two files are the same. The
# outputs (FORMAT, default png: 16-bit PNG) go to a scratch folder beside them. Prints a markdown table.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/deps.sh
need_packages python3 openimageio-tools time

runs=${RUNS:-3}
files=${FILES:-20}
format=${FORMAT:-png}
programs=("$@")
[ ${#programs[@]} -gt 0 ] || programs=(build/host/tonemap/tonemap)
for p in "${programs[@]}"; do
    binary=$(python3 -c 'import shlex, sys; print([w for w in shlex.split(sys.argv[1]) if "=" not in w and w != "env"][0])' "$p")
    [ -x "$binary" ] || { echo "batch.sh: no tonemap program $binary (build it: cmake --build build --target tonemap)" >&2; exit 1; }
done
samples="$(scripts/fetch-samples.sh | tail -n 1)"
work=$(mktemp -d "${TMPDIR:-/tmp}/tonemap-batch-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
echo "== making $files 8-megapixel inputs in $work" >&2
mkdir -p "$work/in" "$work/out"
photos=("$samples"/*.exr)
for ((k = 0; k < files; ++k)); do
    # Each round of the samples turned another way (unquoted: none, one or two options).
    turns=("" "--flop" "--flip" "--flip --flop")
    # shellcheck disable=SC2086
    oiiotool "${photos[k % ${#photos[@]}]}" --resize 3464x2309 ${turns[(k / ${#photos[@]}) % 4]} -d float \
        --compression zip -o "$work/in/photo$k.exr"
done

python3 - "$runs" "$work" "$format" "${programs[@]}" <<'PY'
import glob, shlex, shutil, statistics, subprocess, sys, time
runs, work, fmt, programs = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4:]
inputs = sorted(glob.glob(f"{work}/in/*.exr"))
def timed(program):
    shutil.rmtree(f"{work}/out")
    subprocess.run(["mkdir", f"{work}/out"], check=True)
    words = shlex.split(program)
    env = [w for w in words if "=" in w and not w.startswith("-")]
    command = [w for w in words if w not in env and w != "env"]
    report = f"{work}/rss"
    start = time.perf_counter()
    done = subprocess.run(["env"] + env + ["/usr/bin/time", "-f", "%M", "-o", report] + command + inputs +
                          ["--out-dir", f"{work}/out", "--format", fmt, "-q"],
                          stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    wall = time.perf_counter() - start
    if done.returncode != 0:
        sys.exit(f"batch.sh: {program} failed: {done.stderr.decode()}")
    return wall, int(open(report).read().split()[-1]) / 1024
results = {}
for r in range(runs):
    print(f"== round {r + 1} of {runs}", file=sys.stderr)
    for k, program in enumerate(programs):
        results.setdefault(k, []).append(timed(program))
print(f"| program | {len(inputs)} files EXR -> {fmt}: wall min s | median s | files per minute (median) "
      "| ratio to the first (median) | peak RSS MiB |")
print("|---|---|---|---|---|---|")
first = None
for k, program in enumerate(programs):
    walls = [w for w, _ in results[k]]
    median = statistics.median(walls)
    first = median if first is None else first
    print(f"| {program} | {min(walls):.2f} | {median:.2f} | {60 * len(inputs) / median:.1f} "
          f"| {median / first:.2f} | {max(m for _, m in results[k]):.0f} |")
PY
