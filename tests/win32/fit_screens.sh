#!/usr/bin/env bash
# The main dialog on screens of other sizes and DPIs: runs the dialog suite's screen case once per screen, in a
# Wine prefix of its own whose virtual desktop and DPI are set to that screen, on an X display of its own (so
# that the suite's prefix, desktop and windows stay as they are):
#   fit_screens.sh DIALOG_TEST_EXE PREFIX ARCH
# The pictures it takes (fit_WIDTHxHEIGHT_DPIdpi_*.png) go to the test's output folder.
set -euo pipefail
exe=$1
export WINEPREFIX=$2 WINEARCH=$3 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
screens=(1366x768@96 1920x1080@96 1920x1080@144)

if [ -z "${TM_FIT_DISPLAY:-}" ]; then
    TM_FIT_DISPLAY=1 exec xvfb-run -a -n 180 -s "-screen 0 1920x1200x24" bash "$0" "$@"
fi
if [ -d "$WINEPREFIX" ] && ! grep -qx "#arch=$WINEARCH" "$WINEPREFIX/system.reg" 2>/dev/null; then
    rm -rf "$WINEPREFIX"
fi
if [ ! -f "$WINEPREFIX/.tm-ready" ]; then
    echo "== creating the $WINEARCH wine prefix $WINEPREFIX for the screens"
    wineboot -i
    wine reg add 'HKCU\Software\Wine\Explorer' /v Desktop /d Default /f >/dev/null
    wineserver -w
    touch "$WINEPREFIX/.tm-ready"
fi

status=0
for screen in "${screens[@]}"; do
    size=${screen%@*}
    dpi=${screen#*@}
    echo "== the dialog on a $size screen at $dpi DPI"
    wine reg add 'HKCU\Software\Wine\Explorer\Desktops' /v Default /d "$size" /f >/dev/null
    wine reg add 'HKCU\Control Panel\Desktop' /v LogPixels /t REG_DWORD /d "$dpi" /f >/dev/null
    # The new desktop and DPI take effect when Wine starts again.
    wineserver -k || true
    wineserver -w || true
    TM_FIT_SCREEN=$screen wine "$exe" --gtest_filter=MainDialog.FitsTheScreensWorkAreaAtEveryPreviewSize ||
        { echo "fit_screens: the dialog does not fit a $size screen at $dpi DPI" >&2; status=1; }
    wineserver -k || true
done
exit $status
