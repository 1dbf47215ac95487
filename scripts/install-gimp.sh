#!/usr/bin/env bash
# Installs the Tone Mapping plug-in for GIMP 2.10: builds tonemap-gimp (Release, in build-release/) and puts it
# with its module ToneMapping.so into the user's GIMP 2.10 plug-in folder, PROFILE/plug-ins/tonemap-gimp/.
#   scripts/install-gimp.sh               # into ~/.config/GIMP/2.10 (or $GIMP2_DIRECTORY)
#   scripts/install-gimp.sh --profile DIR # into another GIMP profile folder
#   scripts/install-gimp.sh --uninstall   # removes the plug-in folder again
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"

usage() {
    sed -n '2,6p' "$0" | sed 's/^# \{0,1\}//'
}

profile="${GIMP2_DIRECTORY:-${XDG_CONFIG_HOME:-$HOME/.config}/GIMP/2.10}"
uninstall=0
while [ $# -gt 0 ]; do
    case "$1" in
        --profile)
            [ $# -ge 2 ] || { echo "install-gimp: --profile needs a folder" >&2; exit 2; }
            profile=$2
            shift 2
            ;;
        --uninstall) uninstall=1; shift ;;
        -h|--help) usage; exit 0 ;;
        *) echo "install-gimp: unknown argument '$1'" >&2; usage >&2; exit 2 ;;
    esac
done
folder="$profile/plug-ins/tonemap-gimp"

if [ $uninstall -eq 1 ]; then
    if [ -d "$folder" ]; then
        rm -rf "$folder"
        echo "removed $folder; restart GIMP to drop the menu item"
    else
        echo "nothing to remove: $folder does not exist"
    fi
    [ -f "$profile/tonemap-registry.json" ] &&
        echo "the last-used settings stay in $profile/tonemap-registry.json (delete it to forget them)"
    exit 0
fi

source "$root/scripts/deps.sh"
need_packages "${TM_NATIVE_PACKAGES[@]}" libgimp2.0-dev libgegl-dev pkg-config
command -v gimp-2.10 >/dev/null || command -v gimp-console-2.10 >/dev/null ||
    echo "install-gimp: note: GIMP 2.10 itself is not installed (package gimp)" >&2

build="$root/build-release"
jobs=$(nproc 2>/dev/null || echo 2)
echo "== building tonemap-gimp (Release) in $build"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DTM_BUILD_TESTS=OFF -DTM_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" -j "$jobs" --target tonemap-gimp ToneMapping >/dev/null
cmake --install "$build" --component gimp --prefix "$profile"
echo "installed into $folder; restart GIMP: Filters > Dravenholt > Tone Mapping..."
