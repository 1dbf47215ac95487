#!/usr/bin/env bash
# The plug-in's dialog driven by keys on an X display (scripts/test-gimp.sh runs it under xvfb-run, in its
# work folder): opens photo.exr in gimp-console and the dialog on it, waits for the preview, moves the
# strength slider five steps (the preview must follow), keeps a screenshot as SHOT, saves the settings to
# XMP, resets, loads the file again and presses OK, after which GIMP exports got-dialog.exr.
#   test-gimp-dialog.sh SHOT XMP ARGUMENTS...    (ARGUMENTS: the procedure's settings, ignored by the dialog)
set -euo pipefail
shot=$1 xmp=$2
shift 2

gimp-console-2.10 -i -d -f -b "(let* ((image (car (gimp-file-load RUN-NONINTERACTIVE \"photo.exr\" \"photo.exr\")))
      (drawable (car (gimp-image-get-active-drawable image))))
  (plug-in-tone-mapping RUN-INTERACTIVE image drawable $*)
  (gimp-file-save RUN-NONINTERACTIVE image drawable \"got-dialog.exr\" \"got-dialog.exr\"))" \
    -b '(gimp-quit 0)' >dialog.log 2>&1 &
gimp=$!
fail() {
    echo "test-gimp-dialog: $*" >&2
    import -window root "$shot" || true
    kill "$gimp" 2>/dev/null || true
    exit 1
}
# window TITLE: the id of the first window of that title, once there.
window() {
    local id
    for _ in $(seq 1 120); do
        id=$(xdotool search --name "^$1\$" 2>/dev/null | head -n 1)
        [ -n "$id" ] && { echo "$id"; return 0; }
        sleep 0.25
    done
    return 1
}
dialog=$(window "Tone Mapping") || fail "no dialog window"
xdotool mousemove 0 0
# preview OUT [OTHER]: waits until the preview area holds a picture (other than the file OTHER), into OUT.
preview() {
    for _ in $(seq 1 120); do
        eval "$(xdotool getwindowgeometry --shell "$dialog")"
        import -window root -crop "400x200+$((X + 14))+$((Y + 14))" "$1"
        if [ "$(identify -format %k "$1")" -gt 1000 ]; then
            [ -z "${2:-}" ] && return 0
            [ "$(compare -metric AE "$1" "$2" null: 2>&1)" != 0 ] && return 0
        fi
        sleep 0.25
    done
    return 1
}
keys() { xdotool key --window "$1" --clearmodifiers --delay 40 "${@:2}"; }
# choose TITLE KEY PATH: types PATH into the file chooser of that title (after KEY: ctrl+a selects the name
# Save... proposes, ctrl+l opens Load...'s location entry) and confirms it.
choose() {
    local chooser
    chooser=$(window "$1") || fail "no '$1' window"
    sleep 0.5
    keys "$chooser" "$2"
    xdotool type --window "$chooser" --delay 10 "$3"
    keys "$chooser" Return
    for _ in $(seq 1 40); do
        xdotool search --name "^$1\$" >/dev/null 2>&1 || return 0
        sleep 0.25
    done
    fail "the '$1' window did not close"
}

preview first.png || fail "no preview drawn"
# Strength (the focused slider) five steps up, key by key: each change stops the preview of the one before.
keys "$dialog" Right Right Right Right Right
preview moved.png first.png || fail "the preview did not follow the slider"
sleep 0.5
import -window root "$shot"
keys "$dialog" alt+s
choose "Save Tone Mapping Settings" ctrl+a "$xmp"
[ -s "$xmp" ] || fail "Save... wrote no $xmp"
# The note that settings files have no 360-degree flag.
note=$(window "Tone Mapping Settings") || fail "no note that the file lacks the 360-degree flag"
keys "$note" Return
keys "$dialog" alt+r
preview reset.png moved.png || fail "Reset did not change the preview"
keys "$dialog" alt+l
# Load... starts in the folder of the file just saved.
choose "Load Tone Mapping Settings" ctrl+l "$(basename "$xmp")"
preview loaded.png reset.png || fail "Load... did not change the preview"
# OK by its mnemonic (Enter would press the focused Load... button again); the window may be gone before
# the key is released.
keys "$dialog" alt+o 2>/dev/null || true
for _ in $(seq 1 240); do
    kill -0 "$gimp" 2>/dev/null || break
    sleep 0.25
done
kill -0 "$gimp" 2>/dev/null && fail "the dialog did not close on OK"
wait "$gimp"
