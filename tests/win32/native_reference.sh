#!/usr/bin/env bash
# The native tonemap's outputs of the sample photo, which the Windows tonemap.exe must reproduce exactly:
#   native_reference.sh NATIVE_TONEMAP PHOTO OUTPUT_DIR PRESET
# The settings and formats are those of tests/win32/test_tonemap_exe.cpp; PRESET is the settings file of its
# case with files of any name, whose recorded action and saved preset are kept too.
set -euo pipefail
tonemap=$1
photo=$2
out=$3
preset=$4
if [ ! -x "$tonemap" ]; then
    echo "no native tonemap at $tonemap: build the native tree first (./test.sh does), or configure the" \
         "Windows build with -DTM_NATIVE_TONEMAP=PATH" >&2
    exit 1
fi
if [ ! -f "$photo" ]; then
    echo "no sample photo $photo: run scripts/fetch-samples.sh and configure again (oiiotool converts it)" >&2
    exit 1
fi
rm -rf "$out/native_default" "$out/native_custom" "$out/native_half" "$out/native_preset"
mkdir -p "$out/native_default" "$out/native_custom" "$out/native_half" "$out/native_preset"
"$tonemap" "$photo" --out-dir "$out/native_default" --format png,exr,hdr,pfm -q
"$tonemap" "$photo" --out-dir "$out/native_custom" --format png,exr -q \
    --strength 90 --temperature 5 --wrap360 --shadows-smoothing 40
"$tonemap" "$photo" --out-dir "$out/native_half" --format exr -q --half
"$tonemap" "$photo" -o "$out/native_preset/sample_photo.exr" -q --preset "$preset" \
    --record "$out/native_preset/action.json" --save-preset "$out/native_preset/saved.xmp"
echo "native outputs written to $out"
