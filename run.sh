#!/usr/bin/env bash
# Tone-maps the sample HDR photos with the default settings into out/ (PNG to look at, EXR to keep), after
# installing what the build needs and building. With arguments, runs tonemap with them instead:
#   ./run.sh                                  # the samples
#   ./run.sh photo.exr -o photo.png --strength 50
set -euo pipefail
# Relative paths in the arguments are the caller's: the script does not change directory.
root="$(cd "$(dirname "$0")" && pwd)"
source "$root/scripts/deps.sh"
need_packages "${TM_NATIVE_PACKAGES[@]}"

build="$root/build-release"
jobs=$(nproc 2>/dev/null || echo 2)
# The build tool knows what is out of date: with nothing changed it does nothing, in about a second.
if [ ! -f "$build/CMakeCache.txt" ]; then
    echo "== configuring the Release build in $build"
    cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DTM_BUILD_TESTS=OFF -DTM_BUILD_BENCH=OFF >/dev/null
fi
log="$build/build.log"
if ! cmake --build "$build" -j "$jobs" --target tonemap ToneMapping >"$log" 2>&1; then
    cat "$log" >&2
    echo "run.sh: the build failed (its output is above and in $log)" >&2
    exit 1
fi
tonemap="$build/host/tonemap/tonemap"

if [ $# -gt 0 ]; then
    exec "$tonemap" "$@"
fi

samples="$("$root/scripts/fetch-samples.sh" | tail -n 1)"
mkdir -p "$root/out"
shopt -s nullglob
photos=("$samples"/*.exr)
if [ ${#photos[@]} -eq 0 ]; then
    echo "run.sh: no sample photos in $samples" >&2
    exit 1
fi
"$tonemap" "${photos[@]}" --out-dir "$root/out" --format png,exr --wrap360  # the samples are panoramas
echo "tone-mapped ${#photos[@]} sample photos into $root/out (PNG and EXR)"
