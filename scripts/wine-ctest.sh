#!/usr/bin/env bash
# Runs a cross build's tests under Wine on the display xvfb-run gave us: wine-ctest.sh BUILD_DIR JOBS ARCH
# ARCH is the prefix's kind, win32 or win64 (a 64-bit program needs a win64 prefix; left to itself Wine
# makes a win64 prefix whenever wine64 is installed). The prefix (one per build folder, created once, made
# again when it is of the other kind) shows every window on a virtual desktop of a fixed size: the tests'
# screen, and no waiting for a window manager that Xvfb does not have.
set -euo pipefail
build=$1
jobs=$2
export WINEARCH=$3
export WINEPREFIX="$build/wineprefix"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
if [ -d "$WINEPREFIX" ] && ! grep -qx "#arch=$WINEARCH" "$WINEPREFIX/system.reg" 2>/dev/null; then
    echo "== the wine prefix $WINEPREFIX is not a $WINEARCH prefix: making it again"
    rm -rf "$WINEPREFIX"
fi
if [ ! -f "$WINEPREFIX/.tm-ready" ]; then
    echo "== creating the $WINEARCH wine prefix $WINEPREFIX"
    wineboot -i
    wine reg add 'HKCU\Software\Wine\Explorer' /v Desktop /d Default /f >/dev/null
    wine reg add 'HKCU\Software\Wine\Explorer\Desktops' /v Default /d 1280x1024 /f >/dev/null
    wineserver -w
    touch "$WINEPREFIX/.tm-ready"
fi
wineserver -p
status=0
# Tests that drive real windows with real mouse input are timing-sensitive under Wine on a loaded machine:
# a failing suite gets two more tries, and its first failure stays in the log.
ctest --test-dir "$build" --output-on-failure -j "$jobs" --repeat until-pass:3 || status=$?
wineserver -k || true
exit $status
