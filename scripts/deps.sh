# Installs missing Debian packages. Source this file, then: need_packages pkg...
# Works as root or through sudo; i386 packages (wine32) get their architecture added first.
tm_sudo() { if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi; }

tm_apt_updated=0
need_packages() {
    local missing=() pkg
    for pkg in "$@"; do
        dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed' || missing+=("$pkg")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    for pkg in "${missing[@]}"; do
        if [[ "$pkg" == *:i386 ]] && ! dpkg --print-foreign-architectures | grep -qx i386; then
            tm_sudo dpkg --add-architecture i386
            tm_apt_updated=0
        fi
    done
    # One line for what is installed; the package manager's own output goes to a log, shown on failure.
    local log="${TMPDIR:-/tmp}/tonemap-packages.log"
    echo "== installing: ${missing[*]} (package manager output in $log)"
    if [ "$tm_apt_updated" -eq 0 ]; then
        tm_sudo apt-get update -qq >>"$log" 2>&1 || { tail -n 20 "$log" >&2; return 1; }
        tm_apt_updated=1
    fi
    tm_sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" \
        >>"$log" 2>&1 || { tail -n 20 "$log" >&2; return 1; }
}

# Packages of the native build of tonemap and its module (what ./run.sh needs): the format libraries it reads
# and writes image files with.
TM_NATIVE_PACKAGES=(cmake make g++ libopenexr-dev libpng-dev libtiff-dev libjpeg62-turbo-dev zlib1g-dev
                    nlohmann-json3-dev libcli11-dev)
# Packages of the native test suites, developer tools and benchmarks (the golden test reads its kept outputs
# with zlib). The tests read and write files through the packaged image library, independently of tonemap's
# readers; its CMake package imports the programs of openimageio-tools and refuses to configure without them.
TM_TEST_PACKAGES=(libgtest-dev libgmock-dev libbenchmark-dev zlib1g-dev libopenimageio-dev openimageio-tools)
# Packages of the GIMP plug-in and its headless test (GIMP 2.10 itself, the gegl program, development files, the
# image tools that compare its outputs with tonemap's; a virtual display, a key sender and a screen grabber for
# its dialog).
TM_GIMP_PACKAGES=(gimp gegl libgimp2.0-dev libgegl-dev pkg-config openimageio-tools xvfb xauth xdotool imagemagick)
# Packages of the 32-bit and 64-bit Windows cross builds (posix-thread compilers; tonemap.exe's option parser
# is header-only; the Windows tests convert a sample photo with oiiotool; the package is a zip).
TM_CROSS_PACKAGES=(g++-mingw-w64-i686-posix binutils-mingw-w64-i686 g++-mingw-w64-x86-64-posix
                   binutils-mingw-w64-x86-64 libz-mingw-w64-dev libtinyexr-dev libstb-dev libcli11-dev
                   openimageio-tools)
# Wine for the Windows suites: the 32-bit loader runs the 32-bit flavour, wine64 the 64-bit one.
TM_WINE_PACKAGES=(wine wine32:i386 wine64 xvfb xauth)
