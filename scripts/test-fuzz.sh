#!/usr/bin/env bash
# Fuzzes the settings-file reader with libFuzzer under AddressSanitizer and UndefinedBehaviorSanitizer for
# a bounded time (TM_FUZZ_SECONDS, default 60), then replays the fixture files and every input the run
# kept. Run from the repository root. Exits non-zero on any crash, hang, leak or failed check.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/deps.sh
need_packages clang-14 libclang-rt-14-dev

out=build-fuzz
seconds=${TM_FUZZ_SECONDS:-60}
fixtures=tests/settings/fixtures
mkdir -p "$out"

echo "== building the settings reader fuzzer"
clang++-14 -std=c++20 -O1 -g -fno-omit-frame-pointer -ffp-contract=off \
    -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
    -I. settings/xmp_settings.cpp tests/settings/fuzz_xmp_reader.cpp -o "$out/fuzz_xmp_reader"

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

# The fixtures seed a scratch corpus, so that the run never writes into the source tree.
corpus="$out/corpus"
rm -rf "$corpus"
mkdir -p "$corpus"
cp "$fixtures"/*.xmp "$corpus/"

echo "== fuzzing for ${seconds} s"
"$out/fuzz_xmp_reader" -max_total_time="$seconds" -max_len=4096 -len_control=0 -timeout=10 \
    -rss_limit_mb=2048 -dict=tests/settings/fuzz_xmp_reader.dict -artifact_prefix="$out/" \
    -print_final_stats=1 "$corpus"

echo "== replaying the fixtures and the kept inputs"
"$out/fuzz_xmp_reader" "$fixtures"/*.xmp
"$out/fuzz_xmp_reader" -runs=0 "$corpus"
echo "== settings reader fuzzing passed"
