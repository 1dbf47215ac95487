#!/usr/bin/env bash
# After the Windows suite: its 16-bit PNG outputs must hold exactly the native ones' samples, and say the
# same of their colour (gamma and ICC profile).
#   compare_png.sh IDIFF IINFO OUTPUT_DIR CASE...
set -euo pipefail
idiff=$1
iinfo=$2
out=$3
shift 3
colour() { "$iinfo" -v "$1" | grep -E '^ +(ICCProfile|oiio:Gamma)'; }
status=0
for name in "$@"; do
    native="$out/native_$name/sample_photo.png"
    windows="$out/windows_$name/sample_photo.png"
    if ! "$idiff" -fail 0 -warn 0 "$native" "$windows"; then
        echo "the PNG outputs of '$name' differ (or one is missing)" >&2
        status=1
    fi
    if ! diff <(colour "$native") <(colour "$windows"); then
        echo "the PNG outputs of '$name' say different things of their colour" >&2
        status=1
    elif ! colour "$windows" | grep -q 'ICCProfile:profile_description'; then
        echo "the PNG output of '$name' names no ICC profile" >&2
        status=1
    fi
done
exit $status
