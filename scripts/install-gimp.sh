#!/usr/bin/env bash
# Installs the Tone Mapping filter for GIMP: builds it (Release, in build-release/) and puts it with its module
# ToneMapping.so where GIMP finds it.
#   scripts/install-gimp.sh                # the GIMP 2.10 plug-in into ~/.config/GIMP/2.10/plug-ins/tonemap-gimp/
#   scripts/install-gimp.sh --gegl         # the GEGL operation (GIMP 3, gegl) into ~/.local/share/gegl-0.4/
#   scripts/install-gimp.sh --dir DIR      # into another GIMP profile (or, with --gegl, GEGL data) folder
#   scripts/install-gimp.sh --uninstall    # removes what the same command installed
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"

usage() {
    sed -n '2,7p' "$0" | sed 's/^# \{0,1\}//'
}

dir=
gegl=0
uninstall=0
while [ $# -gt 0 ]; do
    case "$1" in
        --dir)
            [ $# -ge 2 ] && [ -n "$2" ] || { echo "install-gimp: --dir needs a folder" >&2; exit 2; }
            dir=$2
            shift 2
            ;;
        --gegl) gegl=1; shift ;;
        --uninstall) uninstall=1; shift ;;
        -h|--help) usage; exit 0 ;;
        *) echo "install-gimp: unknown argument '$1'" >&2; usage >&2; exit 2 ;;
    esac
done
if [ $gegl -eq 1 ]; then
    dir="${dir:-${XDG_DATA_HOME:-$HOME/.local/share}/gegl-0.4}"
    installed=("$dir/plug-ins/tonemap-gegl.so" "$dir/tonemap-gegl")
    component=gegl
    target=tonemap-gegl
    where="the operation tonemap:tone-mapping"
else
    dir="${dir:-${GIMP2_DIRECTORY:-${XDG_CONFIG_HOME:-$HOME/.config}/GIMP/2.10}}"
    installed=("$dir/plug-ins/tonemap-gimp")
    component=gimp
    target=tonemap-gimp
    where="GIMP 2.10: Filters > Dravenholt > Tone Mapping..."
fi

if [ $uninstall -eq 1 ]; then
    removed=0
    for path in "${installed[@]}"; do
        if [ -e "$path" ]; then
            rm -rf "$path"
            echo "removed $path"
            removed=1
        fi
    done
    [ $removed -eq 1 ] && echo "restart GIMP to drop the menu item" || echo "nothing to remove in $dir"
    if [ $gegl -eq 0 ] && [ -f "$dir/tonemap-registry.json" ]; then
        echo "the last-used settings stay in $dir/tonemap-registry.json (delete it to forget them)"
    fi
    exit 0
fi

source "$root/scripts/deps.sh"
packages=(libgegl-dev pkg-config)
[ $gegl -eq 0 ] && packages+=(libgimp2.0-dev)
need_packages "${TM_NATIVE_PACKAGES[@]}" "${packages[@]}"

build="$root/build-release"
jobs=$(nproc 2>/dev/null || echo 2)
echo "== building $target (Release) in $build"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DTM_BUILD_TESTS=OFF -DTM_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" -j "$jobs" --target "$target" ToneMapping >/dev/null
cmake --install "$build" --component "$component" --prefix "$dir"
echo "installed into $dir; restart GIMP ($where)"
