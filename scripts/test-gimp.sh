#!/usr/bin/env bash
# The GIMP 2.10 plug-in in GIMP itself, headless: installs tonemap-gimp with its module into a GIMP profile in
# a temporary folder, runs gimp-console's Script-Fu batch mode once, and compares what GIMP exports with
# tonemap's outputs sample for sample: a float EXR and a 16-bit PNG with the defaults and with a non-default
# set, Repeat, a rectangle selection (the filtered bounds equal tonemap on the cut-out, the rest untouched),
# and an 8-bit image, which the module refuses with its own message and which stays as it was. Then the
# dialog on a virtual display, and the GEGL operation tonemap:tone-mapping through the gegl command line.
# Run from anywhere; TM_BUILD names the build folder (default build/). Exits non-zero on any difference.
set -euo pipefail
cd "$(dirname "$0")/.."
root="$PWD"
source scripts/deps.sh
need_packages "${TM_NATIVE_PACKAGES[@]}" "${TM_GIMP_PACKAGES[@]}"

build=${TM_BUILD:-build}
cmake -S . -B "$build" >/dev/null
cmake --build "$build" -j "${TM_JOBS:-8}" --target tonemap tonemap-gimp tonemap-gegl >/dev/null
tonemap="$PWD/$build/host/tonemap/tonemap"
samples="$(scripts/fetch-samples.sh | tail -n 1)"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
export GIMP2_DIRECTORY="$work/profile"
cmake --install "$build" --component gimp --prefix "$GIMP2_DIRECTORY" >/dev/null
cd "$work"

# Small inputs keep GIMP's run short: a float EXR cut from a sample photo, and tonemap's 16-bit and 8-bit PNGs
# of it (display pictures, as a 16-bit photo from a raw converter would be).
oiiotool "$samples/courtyard.exr" --resize 384x192 -d float --compression zip -o in.exr
"$tonemap" -q in.exr -o in16.png
"$tonemap" -q in.exr -o in8.png --bits 8
oiiotool in.exr --cut 200x120+100+40 -o cut.exr

busy=(--strength 55 --saturation 60 --luminosity 3 --light-smoothing low --microcontrast 4 --micro-smoothing 5
      --white-clip 0.5 --black-clip 0.1 --gamma 1.3 --temperature 2 --saturation-highlights -3
      --saturation-shadows 4 --highlights-smoothing 20 --shadows-smoothing 30 --shadows-clipping 10 --wrap360)
busy_args="55 60 3 -1 4 5 0.5 0.1 1.3 2 -3 4 20 30 10 1"
defaults32="70 46 0 1 0 0 0.25 0 1.0 0 0 0 0 0 0 0"
defaults16="40 46 0 1 0 0 0.25 0 1.0 0 0 0 0 0 0 0"

"$tonemap" -q in.exr -o want-exr-defaults.exr
"$tonemap" -q in.exr -o want-exr-busy.exr "${busy[@]}"
"$tonemap" -q in16.png -o want-png-defaults.png
"$tonemap" -q in16.png -o want-png-busy.png "${busy[@]}"
"$tonemap" -q cut.exr -o want-cut.exr
oiiotool want-cut.exr in.exr --paste +100+40 -o want-selection.exr

# One batch command (definitions do not outlive a command): (tm-run MODE IN OUT ARGS [SELECT]) opens IN, runs
# the plug-in in MODE with ARGS (after a rectangle selection x y w h when SELECT is given) and exports OUT.
# Repeat (RUN-WITH-LAST-VALS) must take the busy set of the run before it, not its own arguments. The 8-bit
# image's run is caught, so that the image is exported as the refusal left it.
run() { echo "(tm-run ${5:-RUN-NONINTERACTIVE} \"$1\" \"$2\" '($3) ${4:-})"; }
batch="
(define (tm-run mode in out args . select)
  (let* ((image (car (gimp-file-load RUN-NONINTERACTIVE in in)))
         (drawable (car (gimp-image-get-active-drawable image))))
    (if (pair? select)
        (apply gimp-image-select-rectangle (append (list image CHANNEL-OP-REPLACE) (car select))))
    (apply plug-in-tone-mapping (append (list mode image drawable) args))
    (gimp-file-save RUN-NONINTERACTIVE image drawable out out)
    (gimp-image-delete image)))
$(run in.exr got-exr-defaults.exr "$defaults32")
$(run in.exr got-exr-busy.exr "$busy_args")
$(run in.exr got-exr-repeat.exr "$defaults32" "" RUN-WITH-LAST-VALS)
$(run in.exr got-selection.exr "$defaults32" "'(100 40 200 120)")
$(run in16.png got-png-defaults.png "$defaults16")
$(run in16.png got-png-busy.png "$busy_args")
(let* ((image (car (gimp-file-load RUN-NONINTERACTIVE \"in8.png\" \"in8.png\")))
       (drawable (car (gimp-image-get-active-drawable image))))
  (catch #f (plug-in-tone-mapping RUN-NONINTERACTIVE image drawable $defaults32))
  (gimp-file-save RUN-NONINTERACTIVE image drawable \"got-8bit.png\" \"got-8bit.png\"))
"
mkdir -p "$GIMP2_DIRECTORY/gradients"
start=$(date +%s%N)
set +e
gimp-console-2.10 -i -d -f -b "$batch" -b '(gimp-quit 0)' >gimp.log 2>&1
status=$?
set -e
milliseconds=$((($(date +%s%N) - start) / 1000000))
if [ $status -ne 0 ] || ! grep -q "batch command executed successfully" gimp.log; then
    cat gimp.log >&2
    echo "test-gimp: gimp-console failed (exit $status)" >&2
    exit 1
fi

failed=0
# same GOT WANT [idiff tolerance options]: sample for sample unless a tolerance is given.
same() {
    local got=$1 want=$2
    shift 2
    local limits=(-fail 0 -warn 0 "$@")
    if idiff -q "${limits[@]}" "$got" "$want" >/dev/null 2>&1; then
        echo "test-gimp: $got equals $want${1:+ (within $*)}"
    else
        echo "test-gimp: $got differs from $want (or is missing):" >&2
        idiff "${limits[@]}" "$got" "$want" >&2 || true
        failed=1
    fi
}
same got-exr-defaults.exr want-exr-defaults.exr
same got-exr-busy.exr want-exr-busy.exr
same got-exr-repeat.exr want-exr-busy.exr
same got-png-defaults.png want-png-defaults.png
same got-png-busy.png want-png-busy.png
# GIMP's masked merge of the shadow buffer (replace mode, in + (new - in) x mask) rounds the float samples
# inside the selection by a few units in the last place; outside it nothing changes.
same got-selection.exr want-selection.exr -failrelative 1e-5 -warnrelative 1e-5
same got-8bit.png in8.png
# The refusal reached GIMP as the procedure's error, in the module's words with the way out.
if grep -A1 "error for procedure 'plug-in-tone-mapping'" gimp.log | grep -q "works with images in 32 or 16" &&
    grep -q "Image > Precision" gimp.log; then
    echo "test-gimp: the 8-bit image was refused with the module's message"
else
    echo "test-gimp: no refusal of the 8-bit image in GIMP's output:" >&2
    cat gimp.log >&2
    failed=1
fi
# The dialog, in a second GIMP session on a virtual display: it starts from the last-used store the batch
# left (the busy set of the last successful run), draws its preview of the whole photo reduced (1024 x 512
# to 400 x 200), redraws it when the strength slider moves, saves the settings (busy, strength 60), resets
# (the 360-degree flag off) and loads them back (settings files hold no flag), and OK filters the
# photo with the values shown. The screenshot is kept in the build folder.
shot="$root/$build/gimp-dialog.png"
cp "$samples/courtyard.exr" photo.exr
moved=("${busy[@]/#55/60}")  # strength 55 -> 60
"$tonemap" -q photo.exr -o want-dialog.exr "${moved[@]/--wrap360/--no-wrap360}"
# shellcheck disable=SC2086
if timeout 300 xvfb-run -a -s "-screen 0 1280x800x24" "$root/scripts/test-gimp-dialog.sh" "$shot" \
    "$PWD/dialog settings.xmp" $defaults32; then
    echo "test-gimp: the dialog drew its preview and redrew it for a moved slider, Save..., Reset and Load..." \
        "(screenshot $shot)"
    same got-dialog.exr want-dialog.exr
else
    cat dialog.log >&2 || true
    echo "test-gimp: the dialog failed (screenshot $shot)" >&2
    failed=1
fi

# The GEGL operation from the gegl command line, installed into a GEGL data folder of the test's own: the
# defaults and the busy set give tonemap's samples, and GEGL finds nothing else to load in its plug-in folder.
export XDG_DATA_HOME="$work/data"
cmake --install "$root/$build" --component gegl --prefix "$XDG_DATA_HOME/gegl-0.4" >/dev/null
gegl_busy="strength=55 saturation=60 luminosity=3 light-smoothing=-1 microcontrast=4 micro-smoothing=5 white-clip=0.5
    black-clip=0.1 gamma=1.3 temperature=2 saturation-highlights=-3 saturation-shadows=4 highlights-smoothing=20
    shadows-smoothing=30 shadows-clipping=10 wrap360=true"
# A sanitized operation needs its runtime loaded first into the (plain) gegl program.
asan=$(ldd "$XDG_DATA_HOME/gegl-0.4/plug-ins/tonemap-gegl.so" | awk '/libasan/ { print $3 }')
# shellcheck disable=SC2086
if LD_PRELOAD=$asan gegl in.exr -o gegl-defaults.exr -- tonemap:tone-mapping >gegl.log 2>&1 &&
    LD_PRELOAD=$asan gegl in.exr -o gegl-busy.exr -- tonemap:tone-mapping $gegl_busy >>gegl.log 2>&1; then
    same gegl-defaults.exr want-exr-defaults.exr
    same gegl-busy.exr want-exr-busy.exr
else
    cat gegl.log >&2
    echo "test-gimp: gegl failed with tonemap:tone-mapping" >&2
    failed=1
fi
if grep -E "load error|tonemap:tone-mapping:|unknown operation|invalid or out of range" gegl.log >&2; then
    echo "test-gimp: gegl complained about the operation" >&2
    failed=1
fi

# The module's last-used store, kept in the profile for the next GIMP session's dialog.
if grep -q '"7dabbb82-dd01-11db-8314-0800200c9a66"' "$GIMP2_DIRECTORY/tonemap-registry.json" 2>/dev/null; then
    echo "test-gimp: the last-used settings are kept in the GIMP profile"
else
    echo "test-gimp: no last-used store in $GIMP2_DIRECTORY/tonemap-registry.json" >&2
    failed=1
fi
printf 'test-gimp: one headless GIMP run (start, 7 images, quit) took %d.%03d s\n' $((milliseconds / 1000)) \
    $((milliseconds % 1000))
if [ $failed -ne 0 ]; then
    echo "test-gimp: FAILED" >&2
    exit 1
fi
echo "test-gimp: passed"
