#!/usr/bin/env bash
# Whole-run comparison of tonemap with the open peers of the same method (luminance-hdr-cli's fattal
# operator and pfstmo_fattal02), on upscaled copies of a sample photo, on one core and on all cores.
# Programs alternate within each round; every figure is the min and median of RUNS rounds, and the
# ratios compare figures of the same run. Peak RSS comes from /usr/bin/time.
#
#   bench/compare.sh [PHOTO]        (default samples/interior.exr)
#   RUNS=3 SIZES="24 8" PERPIXEL="0.5 2 8 24" BUILD=build-release OUT=/tmp/tm-compare bench/compare.sh
#
# Prints markdown tables; the raw measurements are kept in $OUT/results.tsv.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/deps.sh
need_packages luminance-hdr pfstools pfstmo openimageio-tools time bc python3 coreutils util-linux cmake g++

photo=${1:-samples/interior.exr}
runs=${RUNS:-3}
sizes=${SIZES:-24 8}
build=${BUILD:-build-release}
out=${OUT:-/tmp/tm-compare}
cores=$(nproc)
[ -f "$photo" ] || { echo "compare.sh: no photo $photo (scripts/fetch-samples.sh fetches the samples)" >&2; exit 1; }

if [ ! -x "$build/host/tonemap/tonemap" ] || [ ! -x "$build/tools/engine_probe/engine_probe" ]; then
    cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
    cmake --build "$build" -j4 --target tonemap ToneMapping engine_probe >/dev/null
fi
tonemap=$PWD/$build/host/tonemap/tonemap
probe=$PWD/$build/tools/engine_probe/engine_probe
mkdir -p "$out"
results=$out/results.tsv
: >"$results"

declare -A dims=([24]=6000x4000 [8]=3464x2309 [2]=1732x1155 [0.5]=1024x512)
input_for() {  # input_for MP -> path of the upscaled photo
    local f=$out/photo-$1mp.exr
    [ -f "$f" ] || oiiotool "$photo" --resize "${dims[$1]}" -d float -o "$f"
    echo "$f"
}

# measure KEY CORES CMD... : one run; records wall seconds, peak RSS (MiB) and tonemap's filter time.
measure() {
    local key=$1 where=$2
    shift 2
    local pin=()
    [ "$where" = 1 ] && pin=(taskset -c 0)
    local log=$out/last.log start end
    start=$(date +%s.%N)
    /usr/bin/time -f 'rss %M' -o "$out/time.txt" "${pin[@]}" "$@" >"$log" 2>&1 || {
        echo "compare.sh: failed: $*" >&2
        cat "$log" >&2
        exit 1
    }
    end=$(date +%s.%N)
    local rss filter
    rss=$(awk '/^rss/ {printf "%.0f", $2 / 1024}' "$out/time.txt")
    filter=$(sed -n 's/.*filter \([0-9.]*\) s.*/\1/p' "$log" | head -1)
    printf '%s\t%s\t%.3f\t%s\t%s\n' "$key" "$where" "$(echo "$end - $start" | bc -l)" "$rss" "${filter:--}" >>"$results"
}

threads_of() { [ "$1" = 1 ] && echo 1 || echo "$cores"; }

# Rounds: every program once per round, in the same order, for each size and core count.
for mp in $sizes; do
    in=$(input_for "$mp")
    for where in 1 all; do
        t=$(threads_of "$where")
        for ((r = 1; r <= runs; ++r)); do
            echo "== $mp MP, cores $where, round $r" >&2
            measure "tonemap-exr-$mp" "$where" "$tonemap" -q --timings --threads "$t" "$in" -o "$out/tm.exr"
            measure "luminance-hdr-$mp" "$where" luminance-hdr-cli -l "$in" --tmo fattal -o "$out/lh.png"
            measure "tonemap-png-$mp" "$where" "$tonemap" -q --timings --threads "$t" "$in" -o "$out/tm.png"
            measure "pfstmo-$mp" "$where" sh -c "pfsin '$in' | pfstmo_fattal02 | pfsout '$out/pfs.png'"
            measure "pfs-io-$mp" "$where" sh -c "pfsin '$in' | pfsout '$out/pfs-io.png'"
        done
    done
done

# Speed-up with the thread count and time per pixel, all cores, filter time only.
big=$(echo $sizes | awk '{print $1}')
for ((r = 1; r <= runs; ++r)); do
    for t in 1 2 4 8 $cores; do
        measure "threads-$t" all "$tonemap" -q --timings --threads "$t" "$(input_for "$big")" -o "$out/tm.exr"
    done
    for mp in ${PERPIXEL:-0.5 2 8 24}; do
        measure "perpixel-$mp" all "$tonemap" -q --timings "$(input_for "$mp")" -o "$out/tm.exr"
    done
done

# The preview run on the largest document (the engine probe times the dialog's chain).
preview_tsv=$out/preview.tsv
: >"$preview_tsv"
for ((r = 1; r <= runs; ++r)); do
    for size in 512 768 1024; do
        "$probe" "$(input_for "$big")" --out-dir "$out/probe" --preview-size "$size" >/dev/null
        python3 -c "
import json
t = json.load(open('$out/probe/stats.json'))['preview']['timingsMs']
print('$size', t['total'], sum(v for k, v in t.items() if k != 'total'))" >>"$preview_tsv"
    done
done

# PNG zlib levels: writing time and size of the 16-bit PNG of the largest document.
png_tsv=$out/png.tsv
: >"$png_tsv"
for level in 0 1 2 3 4 5 6 7 8 9; do
    for ((r = 1; r <= runs; ++r)); do
        "$tonemap" -q --timings --compression "$level" "$(input_for "$big")" -o "$out/level.png" 2>"$out/last.log"
        w=$(sed -n 's/.*write \([0-9.]*\) s.*/\1/p' "$out/last.log")
        echo "$level $w $(stat -c %s "$out/level.png")" >>"$png_tsv"
    done
done
# JPEG and TIFF for the record.
for ext in jpg tif; do
    for ((r = 1; r <= runs; ++r)); do
        "$tonemap" -q --timings "$(input_for "$big")" -o "$out/other.$ext" 2>"$out/last.log"
        w=$(sed -n 's/.*write \([0-9.]*\) s.*/\1/p' "$out/last.log")
        echo "$ext $w $(stat -c %s "$out/other.$ext")" >>"$png_tsv"
    done
done

python3 - "$results" "$preview_tsv" "$png_tsv" "$cores" <<'EOF'
import statistics, sys
from collections import defaultdict
results, preview, png, cores = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4]
wall, rss, filt = defaultdict(list), defaultdict(list), defaultdict(list)
for line in open(results):
    key, where, w, r, f = line.rstrip("\n").split("\t")
    wall[key, where].append(float(w)); rss[key, where].append(float(r))
    if f != "-": filt[key, where].append(float(f))
def mm(v): return f"{min(v):.2f} / {statistics.median(v):.2f}" if v else "-"
def med(v): return statistics.median(v) if v else float("nan")
sizes = sorted({k.split("-")[-1] for k, _ in wall if k.startswith("tonemap-exr-")}, key=float, reverse=True)
print(f"## Whole runs (seconds, min / median; peak RSS MiB median); machine of {cores} cores\n")
print("| MP | cores | tonemap filter | tonemap EXR->EXR | tonemap EXR->PNG16 | luminance-hdr-cli fattal | pfstmo_fattal02 (pipeline) | pfsin+pfsout alone | RSS tonemap / luminance-hdr / pfstmo |")
print("|---|---|---|---|---|---|---|---|---|")
for mp in sizes:
    for where in ("1", "all"):
        k = lambda n: (f"{n}-{mp}", where)
        print(f"| {mp} | {where} | {mm(filt[k('tonemap-exr')])} | {mm(wall[k('tonemap-exr')])} | {mm(wall[k('tonemap-png')])} | "
              f"{mm(wall[k('luminance-hdr')])} | {mm(wall[k('pfstmo')])} | {mm(wall[k('pfs-io')])} | "
              f"{med(rss[k('tonemap-exr')]):.0f} / {med(rss[k('luminance-hdr')]):.0f} / {med(rss[k('pfstmo')]):.0f} |")
print("\n## Ratios (median peer time / median tonemap time, same run)\n")
print("| MP | cores | luminance-hdr whole / tonemap whole (EXR) | pfstmo whole / tonemap whole (EXR) | luminance-hdr whole / tonemap filter | (pfstmo - pfs io) / tonemap filter |")
print("|---|---|---|---|---|---|")
for mp in sizes:
    for where in ("1", "all"):
        k = lambda n: (f"{n}-{mp}", where)
        t, f = med(wall[k('tonemap-exr')]), med(filt[k('tonemap-exr')])
        lh, pf, io = med(wall[k('luminance-hdr')]), med(wall[k('pfstmo')]), med(wall[k('pfs-io')])
        print(f"| {mp} | {where} | {lh / t:.1f} | {pf / t:.1f} | {lh / f:.1f} | {(pf - io) / f:.1f} |")
print("\n## Filter time against the thread count (largest size)\n")
print("| threads | filter s (min / median) | speed-up (median) |")
print("|---|---|---|")
base = med(filt["threads-1", "all"])
for key in sorted({k for k, _ in filt if k.startswith("threads-")}, key=lambda s: int(s.split("-")[1])):
    print(f"| {key.split('-')[1]} | {mm(filt[key, 'all'])} | {base / med(filt[key, 'all']):.1f} |")
print("\n## Filter time per pixel, all cores\n")
print("| MP | filter s (median) | ns per pixel |")
print("|---|---|---|")
px = {"0.5": 1024 * 512, "2": 1732 * 1155, "8": 3464 * 2309, "24": 6000 * 4000}
for mp in ("0.5", "2", "8", "24"):
    v = filt.get((f"perpixel-{mp}", "all"), [])
    if v: print(f"| {mp} | {med(v):.3f} | {med(v) / px[mp] * 1e9:.0f} |")
print("\n## Preview run on the largest document (ms, min / median)\n")
print("The probe's total also allocates and clears its three work buffers, which the dialog keeps between runs;")
print("the engine stages alone are the second column.\n")
pv, ps = defaultdict(list), defaultdict(list)
for line in open(preview):
    s, t, stages = line.split(); pv[s].append(float(t)); ps[s].append(float(stages))
print("| preview | probe total ms | engine stages ms |"); print("|---|---|---|")
for s in ("512", "768", "1024"):
    print(f"| {s} | {min(pv[s]):.1f} / {statistics.median(pv[s]):.1f} | {min(ps[s]):.1f} / {statistics.median(ps[s]):.1f} |")
print("\n## Writing the largest document (seconds median, MiB)\n")
wr = defaultdict(list); sz = {}
for line in open(png):
    name, w, size = line.split(); wr[name].append(float(w)); sz[name] = int(size)
print("| output | write s | size MiB |"); print("|---|---|---|")
for name in wr:
    label = f"PNG 16-bit, level {name}" if name.isdigit() else name.upper()
    print(f"| {label} | {statistics.median(wr[name]):.2f} | {sz[name] / 1048576:.1f} |")
EOF
