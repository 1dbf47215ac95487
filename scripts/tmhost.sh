#!/usr/bin/env bash
# Runs the Windows host program under Wine, to tone-map a photo interactively with the filter's dialog:
#   scripts/tmhost.sh [photo]
# Builds the 32-bit Windows tree first when needed (TM_WIN32_BUILD, default build-win32; with TM_WIN_BITS=64
# the 64-bit one, TM_WIN64_BUILD, default build-win64, which needs a 64-bit Wine prefix), registers the
# program's folder so that the dialog's "?" opens Help.html, and opens the photo. OpenEXR files with DWA
# compression (the sample photos use it), which the Windows reader lacks, are opened from a float ZIP copy
# made with oiiotool in out/windows/. Wine uses $WINEPREFIX, or its default prefix.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
source scripts/deps.sh

if [ $# -gt 1 ] || [[ "${1:-}" == -* ]]; then
    echo "usage: scripts/tmhost.sh [photo]" >&2
    exit 2
fi
if [ -z "${DISPLAY:-}" ]; then
    echo "tmhost.sh: no display (DISPLAY is not set); tmhost is a window program: run it on a desktop" >&2
    exit 1
fi
photo=""
if [ $# -eq 1 ]; then
    if [ ! -f "$1" ]; then
        echo "tmhost.sh: no file $1" >&2
        exit 1
    fi
    photo="$(cd "$(dirname "$1")" && pwd)/$(basename "$1")"
fi

need_packages "${TM_CROSS_PACKAGES[@]}" "${TM_WINE_PACKAGES[@]}" cmake make

case "${TM_WIN_BITS:-32}" in
    32) build="${TM_WIN32_BUILD:-build-win32}" toolchain=toolchain-i686-w64-mingw32.cmake ;;
    64) build="${TM_WIN64_BUILD:-build-win64}" toolchain=toolchain-x86_64-w64-mingw32.cmake ;;
    *)
        echo "tmhost.sh: TM_WIN_BITS is 32 or 64, not ${TM_WIN_BITS}" >&2
        exit 2
        ;;
esac
case "$build" in
    /*) ;;
    *) build="$root/$build" ;;
esac
if [ ! -f "$build/CMakeCache.txt" ]; then
    echo "== configuring the Windows build in $build"
    cmake -S . -B "$build" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/$toolchain" \
        -DCMAKE_BUILD_TYPE=Release -DTM_BUILD_TESTS=OFF -DTM_BUILD_BENCH=OFF >/dev/null
fi
echo "== building tmhost.exe"
cmake --build "$build" -j "$(nproc 2>/dev/null || echo 2)" --target tmhost >/dev/null
program="$build/host/tmhost/tmhost.exe"

if [ -n "$photo" ] && [[ "${photo,,}" == *.exr ]] &&
        oiiotool --info -v "$photo" 2>/dev/null | grep -qi 'compression: "\?dwa'; then
    mkdir -p "$root/out/windows"
    copy="$root/out/windows/$(basename "$photo")"
    if [ ! -f "$copy" ] || [ "$photo" -nt "$copy" ]; then
        echo "== $photo uses DWA compression: opening a ZIP copy, $copy"
        oiiotool "$photo" -d float --compression zip -o "$copy.tmp.exr"
        mv "$copy.tmp.exr" "$copy"
    fi
    photo="$copy"
fi

export WINEDEBUG="${WINEDEBUG:--all}"
wine "$program" --register
if [ -n "$photo" ]; then
    exec wine "$program" "$(winepath -w "$photo")"
fi
exec wine "$program"
