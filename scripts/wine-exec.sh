#!/usr/bin/env bash
# Runs a Windows program of the cross build under Wine: CTest's emulator for the Windows test executables.
#   wine-exec.sh [--prefix=WINEPREFIX] PROGRAM [ARGS...]
# The prefix (made by scripts/test-wine.sh) is taken from WINEPREFIX when set, else from --prefix. Without a
# display the program runs on a virtual X server of its own.
set -euo pipefail
if [[ "${1:-}" == --prefix=* ]]; then
    export WINEPREFIX="${WINEPREFIX:-${1#--prefix=}}"
    shift
fi
if [ -z "${WINEPREFIX:-}" ] || [ ! -d "$WINEPREFIX" ]; then
    echo "wine-exec.sh: no wine prefix ${WINEPREFIX:-} (scripts/test-wine.sh creates it)" >&2
    exit 2
fi
export WINEDEBUG="${WINEDEBUG:--all}"
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=}"
run=(wine "$@")
[ -n "${DISPLAY:-}" ] || run=(xvfb-run -a -s "-screen 0 1280x1024x24" wine "$@")
# Wine's helper processes (services, devices, the desktop) outlive the program and inherit its output
# descriptors: the output goes through a file, so that the caller's pipe closes when the program ends.
out=$(mktemp)
trap 'rm -f "$out"' EXIT
status=0
"${run[@]}" </dev/null >"$out" 2>&1 || status=$?
cat "$out"
exit $status
