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
if [ ! -x "$build/host/tonemap/tonemap" ] || [ -n "$(cd "$root" && find host plugin pipeline engine settings \
        interface CMakeLists.txt -newer "$build/host/tonemap/tonemap" -type f 2>/dev/null | head -1)" ]; then
    echo "== building (Release) in $build"
    cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DTM_BUILD_TESTS=OFF -DTM_BUILD_BENCH=OFF >/dev/null
    cmake --build "$build" -j "$jobs" --target tonemap ToneMapping >/dev/null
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
