#!/usr/bin/env bash
# Builds the 32-bit Windows tree with its tests and runs them under Wine on a virtual X display.
# Folders (relative to the repository root, or absolute) may be changed with
#   TM_WIN32_BUILD (default build-win32) and TM_WIN32_GTEST (default build-win32-gtest); TM_JOBS sets the
# number of parallel jobs (default: the number of processors); TM_NATIVE_BUILD (default build) is the native
# build whose tonemap makes the outputs that tonemap.exe must reproduce exactly.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/deps.sh

root=$(pwd)
abs() { case "$1" in /*) echo "$1" ;; *) echo "$root/$1" ;; esac; }
build=$(abs "${TM_WIN32_BUILD:-build-win32}")
gtest_build=$(abs "${TM_WIN32_GTEST:-build-win32-gtest}")
native_build=$(abs "${TM_NATIVE_BUILD:-build}")
jobs=${TM_JOBS:-$(nproc 2>/dev/null || echo 2)}
toolchain="$root/cmake/toolchain-i686-w64-mingw32.cmake"

need_packages "${TM_CROSS_PACKAGES[@]}" cmake make googletest wine wine32:i386 xvfb xauth

stage() { printf '\n==== %s\n' "$*"; }

# GoogleTest for the cross compiler, from Debian's sources; built once per folder.
gtest_prefix="$gtest_build/install"
if [ ! -f "$gtest_prefix/lib/cmake/GTest/GTestConfig.cmake" ]; then
    stage "GoogleTest for 32-bit Windows"
    cmake -S /usr/src/googletest -B "$gtest_build" -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
        -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$gtest_prefix" -DBUILD_GMOCK=ON >/dev/null
    cmake --build "$gtest_build" -j "$jobs"
    cmake --install "$gtest_build" >/dev/null
fi

stage "32-bit Windows build with tests"
cmake -S . -B "$build" -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release \
    -DTM_BUILD_TESTS=ON -DTM_BUILD_BENCH=OFF \
    -DGTest_DIR="$gtest_prefix/lib/cmake/GTest" -DTM_NATIVE_TONEMAP="$native_build/host/tonemap/tonemap" \
    -DCMAKE_CROSSCOMPILING_EMULATOR="$root/scripts/wine-exec.sh;--prefix=$build/wineprefix" >/dev/null
cmake --build "$build" -j "$jobs"

stage "Windows tests under Wine"
# One virtual display and one wine server for the whole run (xvfb-run is a plain sh script that drops exported
# shell functions, so the part under the display is a script of its own).
xvfb-run -a -s "-screen 0 1280x1024x24" bash scripts/wine-ctest.sh "$build" "$jobs"
stage "Windows tests passed"
