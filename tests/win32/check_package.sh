#!/usr/bin/env bash
# The Windows package as a user unpacks it: check_package.sh ZIP
# README.txt, and x64/ and x86/ each with the module of its architecture, tonemap.exe, tmhost.exe and
# Help.html; nothing else; no program with debug data.
set -euo pipefail
zip=$(realpath "$1")
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
cmake -E tar xf "$zip"

wanted="README.txt"
for arch in x64 x86; do
    for file in Help.html ToneMapping.8bf tmhost.exe tonemap.exe; do wanted+=$'\n'"$arch/$file"; done
done
found=$(find . -type f | sed 's|^\./||' | LC_ALL=C sort)
if [ "$found" != "$(LC_ALL=C sort <<<"$wanted")" ]; then
    printf 'check_package: %s holds\n%s\ninstead of\n%s\n' "$zip" "$found" "$wanted" >&2
    exit 1
fi
grep -q "x64" README.txt && grep -q "tmhost.exe --register" README.txt ||
    { echo "check_package: README.txt does not say where the files go" >&2; exit 1; }

bash "$here/check_module_file.sh" x86_64-w64-mingw32-objdump x64/ToneMapping.8bf pei-x86-64 PluginMain
bash "$here/check_module_file.sh" i686-w64-mingw32-objdump x86/ToneMapping.8bf pei-i386 PluginMain _TMProc@16
for program in tonemap.exe tmhost.exe; do
    x86_64-w64-mingw32-objdump -f "x64/$program" | grep -q "file format pei-x86-64" ||
        { echo "check_package: x64/$program is not a 64-bit program" >&2; exit 1; }
    i686-w64-mingw32-objdump -f "x86/$program" | grep -q "file format pei-i386" ||
        { echo "check_package: x86/$program is not a 32-bit program" >&2; exit 1; }
done
# Shipped without debug data.
for arch in x64 x86; do
    for program in ToneMapping.8bf tonemap.exe tmhost.exe; do
        if x86_64-w64-mingw32-objdump -h "$arch/$program" | grep -q '\.debug'; then
            echo "check_package: $arch/$program carries debug sections" >&2
            exit 1
        fi
    done
done
echo "check_package: $zip holds"
sed 's/^/  /' <<<"$found"
