#!/usr/bin/env bash
# The GEGL operation in GIMP 3: a Debian 13 system in a chroot of its own (build-gimp3/trixie, made with
# mmdebstrap the first time: about 2 GB and a few minutes of downloading), the project built there against
# GIMP 3's GEGL, then tonemap:tone-mapping applied by gimp-console-3.0 (Script-Fu) and by gegl, each compared
# with that system's tonemap sample for sample. Not part of ./test.sh. Run as root (chroot, mounts).
set -euo pipefail
cd "$(dirname "$0")/.."
root="$PWD"
if [ "$(id -u)" -ne 0 ]; then
    echo "test-gimp3: run as root (it makes a chroot and mounts /proc and /dev into it)" >&2
    exit 2
fi
source scripts/deps.sh
need_packages mmdebstrap openimageio-tools

chroot="${TM_GIMP3_CHROOT:-$root/build-gimp3/trixie}"
packages=gimp,gegl,libgimp-3.0-dev,libgegl-dev,cmake,make,g++,pkg-config,nlohmann-json3-dev,libcli11-dev
packages+=,libopenexr-dev,libpng-dev,libtiff-dev,libjpeg62-turbo-dev,openimageio-tools,xvfb,xauth,xdotool,imagemagick
if [ ! -x "$chroot/usr/bin/gimp-console-3.0" ] || [ ! -x "$chroot/usr/bin/gegl" ] || [ ! -x "$chroot/usr/bin/xdotool" ] ||
    [ ! -f "$chroot/usr/include/OpenEXR/ImfHeader.h" ] || [ ! -f "$chroot/usr/include/tiffio.h" ]; then
    echo "== making a Debian 13 system with GIMP 3 in $chroot"
    rm -rf "$chroot"
    mkdir -p "$(dirname "$chroot")"
    mmdebstrap --variant=apt --include="$packages" trixie "$chroot" http://deb.debian.org/debian
fi

mounted=()
cleanup() {
    local m
    for m in "${mounted[@]}"; do umount "$m" || true; done
}
trap cleanup EXIT
for m in proc dev; do
    mountpoint -q "$chroot/$m" || { mount --bind "/$m" "$chroot/$m"; mounted=("$chroot/$m" "${mounted[@]}"); }
done

cat >"$chroot/work-menu.sh" <<'MENU'
#!/usr/bin/env bash
# GIMP 3's window on a virtual display: Filters > Generic (the menu keeps its screenshot), then its last
# item, the operation's generated dialog, whose window must open.
export XDG_DATA_HOME=/work/data GIMP3_DIRECTORY=/work/profile-gui HOME=/work
cd /work
gimp-3.0 --no-splash in.exr >gui.log 2>&1 &
gimp=$!
for _ in $(seq 1 120); do
    xdotool search --name "GNU Image Manipulation Program" >/dev/null 2>&1 && break
    sleep 0.5
done
sleep 8
xdotool mousemove 400 300 key alt+r
sleep 2
xdotool key g
sleep 2
import -window root menu.png
xdotool key Up Return
found=1
for _ in $(seq 1 40); do
    xdotool search --name "^Tone Mapping" >/dev/null 2>&1 && { found=0; break; }
    sleep 0.25
done
sleep 3
import -window root dialog.png
kill $gimp
exit $found
MENU
chmod +x "$chroot/work-menu.sh"

# The sources as they are now (not only what is committed), and a small float EXR cut from a sample photo.
samples="$(scripts/fetch-samples.sh | tail -n 1)"
rm -rf "$chroot/src" "$chroot/work"
mkdir -p "$chroot/src" "$chroot/work"
tar -C "$root" --exclude='./build*' --exclude=./samples --exclude=./out --exclude=./.git -cf - . |
    tar -C "$chroot/src" -xf -
oiiotool "$samples/courtyard.exr" --resize 384x192 -d float --compression zip -o "$chroot/work/in.exr"

chroot "$chroot" /usr/bin/env -i PATH=/usr/bin:/bin HOME=/work /bin/bash -euo pipefail -c '
cmake -S /src -B /src/build -DCMAKE_BUILD_TYPE=Release -DTM_BUILD_TESTS=OFF -DTM_BUILD_BENCH=OFF >/dev/null
cmake --build /src/build -j 8 --target tonemap tonemap-gegl ToneMapping >/dev/null
export XDG_DATA_HOME=/work/data GIMP3_DIRECTORY=/work/profile
cmake --install /src/build --component gegl --prefix "$XDG_DATA_HOME/gegl-0.4" >/dev/null
cd /work
gimp-console-3.0 --version
busy="\"strength\" 55 \"saturation\" 60 \"luminosity\" 3 \"light-smoothing\" -1 \"microcontrast\" 4
  \"micro-smoothing\" 5 \"white-clip\" 0.5 \"black-clip\" 0.1 \"gamma\" 1.3 \"temperature\" 2
  \"saturation-highlights\" -3 \"saturation-shadows\" 4 \"highlights-smoothing\" 20 \"shadows-smoothing\" 30
  \"shadows-clipping\" 10 \"wrap360\" TRUE"
run() {
  echo "(let* ((image (car (gimp-file-load RUN-NONINTERACTIVE \"in.exr\")))
               (layer (vector-ref (car (gimp-image-get-layers image)) 0)))
          (gimp-drawable-merge-new-filter layer \"tonemap:tone-mapping\" 0 LAYER-MODE-REPLACE 1.0 $2)
          (gimp-file-save RUN-NONINTERACTIVE image \"$1\" -1))"
}
gimp-console-3.0 -i --batch-interpreter=plug-in-script-fu-eval \
    -b "$(run gimp3-defaults.exr "")" -b "$(run gimp3-busy.exr "$busy")" -b "(gimp-quit 0)" >gimp3.log 2>&1 ||
    { cat gimp3.log; exit 1; }
grep -i "error" gimp3.log && { cat gimp3.log; exit 1; }
gegl in.exr -o gegl-defaults.exr -- tonemap:tone-mapping
/src/build/host/tonemap/tonemap -q in.exr -o want-defaults.exr
/src/build/host/tonemap/tonemap -q in.exr -o want-busy.exr --strength 55 --saturation 60 --luminosity 3 \
    --light-smoothing low --microcontrast 4 --micro-smoothing 5 --white-clip 0.5 --black-clip 0.1 --gamma 1.3 \
    --temperature 2 --saturation-highlights -3 --saturation-shadows 4 --highlights-smoothing 20 \
    --shadows-smoothing 30 --shadows-clipping 10 --wrap360
'
failed=0
same() {
    if idiff -q -fail 0 -warn 0 "$chroot/work/$1" "$chroot/work/$2" >/dev/null 2>&1; then
        echo "test-gimp3: $1 equals $2"
    else
        idiff -fail 0 -warn 0 "$chroot/work/$1" "$chroot/work/$2" >&2 || true
        echo "test-gimp3: $1 differs from $2 (or is missing)" >&2
        failed=1
    fi
}
if timeout 300 chroot "$chroot" /usr/bin/env -i PATH=/usr/bin:/bin xvfb-run -a -s "-screen 0 1280x800x24" \
    /work-menu.sh; then
    echo "test-gimp3: Filters > Generic > Tone Mapping... opens the operation's dialog in GIMP 3"
else
    echo "test-gimp3: no Tone Mapping dialog from GIMP 3's Filters > Generic menu" >&2
    failed=1
fi
cp "$chroot/work/menu.png" "$root/build-gimp3/gimp3-menu.png" 2>/dev/null || true
cp "$chroot/work/dialog.png" "$root/build-gimp3/gimp3-dialog.png" 2>/dev/null || true
echo "test-gimp3: screenshots in build-gimp3/gimp3-menu.png and build-gimp3/gimp3-dialog.png"
same gimp3-defaults.exr want-defaults.exr
same gimp3-busy.exr want-busy.exr
same gegl-defaults.exr want-defaults.exr
[ $failed -eq 0 ] && echo "test-gimp3: passed" || { echo "test-gimp3: FAILED" >&2; exit 1; }
