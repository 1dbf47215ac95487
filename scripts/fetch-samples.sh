#!/usr/bin/env bash
# Fetches the sample HDR photos (CC0 environment maps of Debian's blender-data package) into a cache folder:
# samples/ at the repository root, or $TM_SAMPLES_DIR. Does nothing when the photos are already there.
# Prints the folder on its last line of output.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
dest="${TM_SAMPLES_DIR:-$root/samples}"
subdir=usr/share/blender/datafiles/studiolights/world

shopt -s nullglob
cached=("$dest"/*.exr)
if [ ${#cached[@]} -gt 0 ]; then
    echo "samples: ${#cached[@]} photos cached in"
    echo "$dest"
    exit 0
fi

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

cd "$work"
# On standard error: the last line of standard output is the folder, for callers.
echo "== downloading the sample photos (Debian package blender-data) into $dest" >&2
if ! apt-get download blender-data >/dev/null 2>&1; then
    # A fresh machine has no package lists yet.
    source "$root/scripts/deps.sh"
    log="${TMPDIR:-/tmp}/tonemap-packages.log"
    tm_sudo apt-get update -qq >>"$log" 2>&1 || { tail -n 20 "$log" >&2; exit 1; }
    apt-get download blender-data >/dev/null
fi
debs=("$work"/blender-data_*.deb)
if [ ${#debs[@]} -ne 1 ]; then
    echo "fetch-samples: apt-get download blender-data gave no package file" >&2
    exit 1
fi
dpkg -x "${debs[0]}" "$work/x"
photos=("$work/x/$subdir"/*.exr)
if [ ${#photos[@]} -eq 0 ]; then
    echo "fetch-samples: the package holds no $subdir/*.exr" >&2
    exit 1
fi

# Copy into a temporary folder beside the cache and rename, so an interrupted fetch leaves no half cache.
mkdir -p "$dest"
staging="$(mktemp -d "$dest/.incoming.XXXXXX")"
cp "${photos[@]}" "$staging/"
for f in "$staging"/*.exr; do mv "$f" "$dest/"; done
rmdir "$staging"
echo "samples: ${#photos[@]} photos fetched into"
echo "$dest"
