#!/usr/bin/env bash
# The native tonemap's outputs of the sample photo, which the Windows tonemap.exe must reproduce exactly:
#   native_reference.sh NATIVE_TONEMAP PHOTO OUTPUT_DIR
# The settings and formats are those of tests/win32/test_tonemap_exe.cpp.
set -euo pipefail
tonemap=$1
photo=$2
out=$3
if [ ! -x "$tonemap" ]; then
    echo "no native tonemap at $tonemap: build the native tree first (./test.sh does), or configure the" \
         "Windows build with -DTM_NATIVE_TONEMAP=PATH" >&2
    exit 1
fi
if [ ! -f "$photo" ]; then
    echo "no sample photo $photo: run scripts/fetch-samples.sh and configure again (oiiotool converts it)" >&2
    exit 1
fi
rm -rf "$out/native_default" "$out/native_custom"
mkdir -p "$out/native_default" "$out/native_custom"
"$tonemap" "$photo" --out-dir "$out/native_default" --format png,exr,hdr,pfm -q
"$tonemap" "$photo" --out-dir "$out/native_custom" --format png,exr -q \
    --strength 90 --temperature 5 --wrap360 --shadows-smoothing 40
echo "native outputs written to $out"
