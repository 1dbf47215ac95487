#!/usr/bin/env bash
# After the Windows suite: its 16-bit PNG outputs must hold exactly the native ones' samples.
#   compare_png.sh IDIFF OUTPUT_DIR CASE...
set -euo pipefail
idiff=$1
out=$2
shift 2
status=0
for name in "$@"; do
    native="$out/native_$name/sample_photo.png"
    windows="$out/windows_$name/sample_photo.png"
    if ! "$idiff" -fail 0 -warn 0 "$native" "$windows"; then
        echo "the PNG outputs of '$name' differ (or one is missing)" >&2
        status=1
    fi
done
exit $status
