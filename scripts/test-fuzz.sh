#!/usr/bin/env bash
# Fuzzes the readers of untrusted files with libFuzzer under AddressSanitizer and UndefinedBehaviorSanitizer
# for a bounded time each (TM_FUZZ_SECONDS, default 60; the action reader half of it), then replays the
# seeds and every input the run kept: the settings-file reader, the image readers as tonemap uses them, and
# tonemap's action and state-file (JSON) readers. The targets are built in build-fuzz (cmake/Fuzzing.cmake,
# TM_JOBS parallel jobs), which later runs reuse. Run from the repository root. Exits non-zero on any crash,
# hang, leak or failed check.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/deps.sh
need_packages cmake clang-14 libclang-rt-14-dev libopenexr-dev libpng-dev libtiff-dev libjpeg62-turbo-dev zlib1g-dev \
    openimageio-tools nlohmann-json3-dev

out=build-fuzz
seconds=${TM_FUZZ_SECONDS:-60}
mkdir -p "$out"

# The EXR library allocates an attribute of the size a header claims (up to 2 GB) before it finds the file too
# short, so a few bytes can take a large block for a moment. A small quarantine and freed memory handed back
# soon keep such blocks from piling up (the quarantine once held 2.2 GB on a replay); the memory limit below
# leaves room for one of them.
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:quarantine_size_mb=64:allocator_release_to_os_interval_ms=500
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

# fuzz NAME SECONDS SEEDS... -- OPTIONS...: fuzzes a scratch corpus seeded from SEEDS (the run never writes
# into the source tree), then replays the seeds and the corpus.
fuzz() {
    local name=$1 time=$2
    shift 2
    local seeds=()
    while [ "$1" != "--" ]; do seeds+=("$1"); shift; done
    shift
    local corpus="$out/corpus-$name"
    rm -rf "$corpus"
    mkdir -p "$corpus"
    cp "${seeds[@]}" "$corpus/"
    # The replays take the same memory limit as the fuzzing (libFuzzer's default is 2 GB).
    local limits=(-rss_limit_mb=4096 -artifact_prefix="$out/")
    echo "== fuzzing $name for ${time} s"
    "$out/$name" -max_total_time="$time" "${limits[@]}" -print_final_stats=1 "$@" "$corpus"
    echo "== replaying the seeds and the kept inputs of $name"
    "$out/$name" "${limits[@]}" "$@" "${seeds[@]}"
    "$out/$name" -runs=0 "${limits[@]}" "$@" "$corpus"
}

# The targets live in a CMake build folder of their own that later runs reuse: only what changed is rebuilt.
echo "== building the fuzz targets in $out"
cmake -S . -B "$out" -DTM_FUZZ=ON -DCMAKE_CXX_COMPILER=clang++-14 -DCMAKE_C_COMPILER=clang-14 >/dev/null
cmake --build "$out" -j "${TM_JOBS:-$(nproc 2>/dev/null || echo 2)}" \
    --target fuzz_xmp_reader fuzz_image_reader fuzz_action_reader

fuzz fuzz_xmp_reader "$seconds" tests/settings/fixtures/*.xmp -- \
    -max_len=4096 -len_control=0 -timeout=10 -dict=tests/settings/fuzz_xmp_reader.dict

# Small files of each format, made here; the first byte picks the extension, the second the depth.
seeds="$out/seeds-image"
rm -rf "$seeds"
mkdir -p "$seeds/files"
for ext in exr hdr tif; do
    oiiotool --pattern fill:top=0.1,0.2,0.3:bottom=2,3,4 8x6 3 -d float -o "$seeds/files/s.$ext"
done
oiiotool --pattern fill:top=0.1,0.2,0.3:bottom=0.9,0.8,0.7 8x6 3 -d uint16 -o "$seeds/files/s.png"
oiiotool --pattern fill:top=0.1:bottom=0.9 8x6 1 -d uint8 -o "$seeds/files/g.png"
# A camera's JPEG: its EXIF block with exposure data and the camera's and lens's names.
oiiotool --pattern fill:top=0.1,0.2,0.3:bottom=0.9,0.8,0.7 8x6 3 -d uint8 --attrib ExposureTime 0.01 \
    --attrib FNumber 2.8 --attrib Make Fieldcam --attrib Model FC-9 --attrib Exif:LensModel 24mm -o "$seeds/files/c.jpg"
oiiotool --pattern fill:top=0.1,0.2,0.3,1:bottom=2,3,4,0.5 8x6 4 -d half --tile 4 4 -o "$seeds/files/t.exr"
{ printf 'PF\n2 2\n-1.0\n'; head -c 48 /dev/zero | tr '\0' '\100'; } > "$seeds/files/s.pfm"
for file in "$seeds"/files/*; do
    case "$file" in
        *.exr) pick='\000' ;; *.hdr) pick='\001' ;; *.pfm) pick='\002' ;; *.tif) pick='\003' ;; *.png) pick='\004' ;; *.jpg) pick='\005' ;;
    esac
    for depth in 0 1 2; do
        { printf "$pick"; printf "\\00$depth"; cat "$file"; } > "$seeds/$(basename "$file")-$depth"
    done
done
# The image library keeps some allocations for the life of the process; its scratch files go to memory.
LSAN_OPTIONS=suppressions=tests/tonemap/image_library.supp TMPDIR=/dev/shm \
    fuzz fuzz_image_reader "$seconds" "$seeds"/*-? -- -max_len=65536 -timeout=60

# Actions and state files, each with one part of another type or value than expected (every branch of the
# readers), and a recorded action as tonemap --record writes it; the dictionary holds JSON's tokens and the
# formats' words.
seeds="$out/seeds-action"
rm -rf "$seeds"
mkdir -p "$seeds"
cp tests/tonemap/fuzz_action_seeds/*.json "$seeds/"
printf '%s' '{"descriptor":[{"key":"strength","type":"integer","value":70},{"key":"saturation","type":"integer","value":46},{"key":"luminosity","type":"integer","value":0},{"key":"smoothing","type":"integer","value":-1},{"key":"microcontrast","type":"integer","value":0},{"key":"micro-smoothing","type":"integer","value":0},{"key":"whiteclip","type":"float","value":0.25},{"key":"blackclip","type":"float","value":0.0},{"key":"gamma","type":"float","value":1.0},{"key":"CTem","type":"integer","value":0},{"key":"SatH","type":"integer","value":0},{"key":"SatS","type":"integer","value":0},{"key":"SmHL","type":"integer","value":0},{"key":"SmSH","type":"integer","value":0},{"key":"ClSH","type":"integer","value":0},{"key":"W360","type":"integer","value":0}],"filter":"Tone Mapping"}' \
    > "$seeds/recorded.json"
fuzz fuzz_action_reader "$((seconds / 2))" "$seeds"/*.json -- -max_len=4096 -timeout=10 \
    -dict=tests/tonemap/fuzz_action_reader.dict
echo "== fuzzing passed"
