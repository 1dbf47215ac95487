#!/usr/bin/env bash
# Builds everything (native, sanitized, 32-bit and 64-bit Windows) and runs every test suite. Exits non-zero on any failure.
set -euo pipefail
cd "$(dirname "$0")"
source scripts/deps.sh

jobs=$(nproc 2>/dev/null || echo 2)
need_packages "${TM_NATIVE_PACKAGES[@]}" "${TM_TEST_PACKAGES[@]}" "${TM_CROSS_PACKAGES[@]}" "${TM_GIMP_PACKAGES[@]}"

stage() { printf '\n==== %s\n' "$*"; }

stage "layers"
scripts/check-layers.sh

stage "sample photos"
# The command line's tests compare it with the engine probe on a real photo.
scripts/fetch-samples.sh

stage "native build"
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$jobs"
stage "native tests"
ctest --test-dir build --output-on-failure -j "$jobs"

stage "GIMP plug-in, headless in GIMP 2.10"
TM_BUILD=build TM_JOBS="$jobs" scripts/test-gimp.sh

stage "sanitized build (AddressSanitizer, UndefinedBehaviorSanitizer)"
cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DTM_SANITIZE=ON -DTM_BUILD_BENCH=OFF >/dev/null
cmake --build build-asan -j "$jobs"
stage "sanitized tests"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest --test-dir build-asan --output-on-failure -j "$jobs"
stage "sanitized GIMP plug-in"
# GTK, GEGL and GIMP's libraries keep memory to the end of the process, so leaks are not looked for here.
ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    TM_BUILD=build-asan TM_JOBS="$jobs" scripts/test-gimp.sh

stage "fuzzing: settings files, images, actions"
TM_JOBS="$jobs" scripts/test-fuzz.sh

# The 32-bit and 64-bit Windows builds with their tests, run under Wine (side by side), and the package.
scripts/test-wine.sh

stage "all tests passed"
