#!/usr/bin/env bash
# Builds the Windows trees with their tests and runs them under Wine on virtual X displays:
#   scripts/test-wine.sh [32|64|both]     (default: both)
# 32 is the 32-bit flavour (i686, a WINEARCH=win32 prefix), 64 the 64-bit one (x86_64, a win64 prefix). Both
# build at the same time and their test runs take turns, each with its own build folder, Wine prefix, wine
# server and display, their lines marked [win32] and [win64]; then the Windows package is made from the two
# builds and its content checked.
# Folders (relative to the repository root, or absolute): TM_WIN32_BUILD (default build-win32),
# TM_WIN64_BUILD (build-win64), TM_WIN32_GTEST (build-win32-gtest), TM_WIN64_GTEST (build-win64-gtest).
# TM_JOBS sets the number of parallel jobs (default: the number of processors; shared by the two flavours);
# TM_NATIVE_BUILD (default build) is the native build whose tonemap makes the outputs that tonemap.exe must
# reproduce exactly.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/deps.sh

which=${1:-both}
case "$which" in
    32 | 64 | both) ;;
    *)
        echo "usage: scripts/test-wine.sh [32|64|both]" >&2
        exit 2
        ;;
esac

root=$(pwd)
abs() { case "$1" in /*) echo "$1" ;; *) echo "$root/$1" ;; esac; }
native_build=$(abs "${TM_NATIVE_BUILD:-build}")
jobs=${TM_JOBS:-$(nproc 2>/dev/null || echo 2)}
test_jobs=$jobs

need_packages "${TM_CROSS_PACKAGES[@]}" "${TM_WINE_PACKAGES[@]}" cmake make googletest

stage() { printf '\n==== %s\n' "$*"; }

# flavour BITS JOBS: builds one flavour with its tests (and GoogleTest for its compiler) and runs them.
flavour() {
    local bits=$1 jobs=$2 display=$3 toolchain build gtest_build arch
    if [ "$bits" = 32 ]; then
        toolchain="$root/cmake/toolchain-i686-w64-mingw32.cmake"
        build=$(abs "${TM_WIN32_BUILD:-build-win32}")
        gtest_build=$(abs "${TM_WIN32_GTEST:-build-win32-gtest}")
        arch=win32
    else
        toolchain="$root/cmake/toolchain-x86_64-w64-mingw32.cmake"
        build=$(abs "${TM_WIN64_BUILD:-build-win64}")
        gtest_build=$(abs "${TM_WIN64_GTEST:-build-win64-gtest}")
        arch=win64
    fi

    # GoogleTest for the cross compiler, from Debian's sources; built once per folder.
    local gtest_prefix="$gtest_build/install"
    if [ ! -f "$gtest_prefix/lib/cmake/GTest/GTestConfig.cmake" ]; then
        stage "GoogleTest for $bits-bit Windows"
        cmake -S /usr/src/googletest -B "$gtest_build" -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
            -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$gtest_prefix" -DBUILD_GMOCK=ON >/dev/null
        cmake --build "$gtest_build" -j "$jobs"
        cmake --install "$gtest_build" >/dev/null
    fi

    stage "$bits-bit Windows build with tests"
    cmake -S . -B "$build" -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release \
        -DTM_BUILD_TESTS=ON -DTM_BUILD_BENCH=OFF \
        -DGTest_DIR="$gtest_prefix/lib/cmake/GTest" -DTM_NATIVE_TONEMAP="$native_build/host/tonemap/tonemap" \
        -DCMAKE_CROSSCOMPILING_EMULATOR="$root/scripts/wine-exec.sh;--prefix=$build/wineprefix" >/dev/null
    cmake --build "$build" -j "$jobs"

    stage "$bits-bit Windows tests under Wine ($arch prefix)"
    # One virtual display and one wine server for the whole run (xvfb-run is a plain sh script that drops
    # exported shell functions, so the part under the display is a script of its own).
    local run=(xvfb-run -a -n "$display" -s "-screen 0 1280x1024x24" bash scripts/wine-ctest.sh "$build"
               "$test_jobs" "$arch")
    if [ -n "$wine_lock" ]; then
        echo "(the tests start once the other flavour's tests have ended)"
        run=(flock "$wine_lock" "${run[@]}")
    fi
    "${run[@]}"
    stage "$bits-bit Windows tests passed"
}

wine_lock=""
if [ "$which" != both ]; then
    flavour "$which" "$jobs" 99
    exit 0
fi

# Both at once, the jobs shared out between them. The tests that drive windows with real mouse input are
# timing-sensitive, so the two flavours' test runs take turns (under a lock), while the other one builds.
half=$(((jobs + 1) / 2))
wine_lock=$(mktemp)
trap 'rm -f "$wine_lock"' EXIT
pids=()
# xvfb-run -a takes the first free display from the number given: two starting at the same moment from the
# same number could take the same one.
for bits in 32 64; do
    (flavour "$bits" "$half" $((bits == 32 ? 99 : 140)) 2>&1 | sed -u "s/^/[win$bits] /") &
    pids+=($!)
done
status=0
for i in 0 1; do
    wait "${pids[$i]}" || status=1
done
if [ $status -ne 0 ]; then
    echo "test-wine: a Windows flavour failed (its lines are marked [win32] or [win64] above)" >&2
    exit 1
fi

stage "Windows package"
win64=$(abs "${TM_WIN64_BUILD:-build-win64}")
cmake "$win64" -DTM_PACKAGE_OTHER_BUILD="$(abs "${TM_WIN32_BUILD:-build-win32}")" >/dev/null
CMAKE_BUILD_PARALLEL_LEVEL=$jobs cmake --build "$win64" --target package
bash tests/win32/check_package.sh "$win64"/ToneMapping-*-windows.zip
stage "Windows tests passed"
