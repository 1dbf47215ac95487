#!/usr/bin/env bash
# The module file as a user's editor receives it, read with the cross build's objdump:
#   check_module_file.sh OBJDUMP MODULE FORMAT EXPORT...
# FORMAT is pei-i386 (32-bit) or pei-x86-64 (64-bit, PE32+); the module imports system DLLs only (the compiler
# runtime is linked in) and exports exactly the names given.
set -euo pipefail
objdump=$1 module=$2 format=$3
shift 3
headers=$("$objdump" -p "$module")
status=0
fail() { echo "check_module_file: $module: $*" >&2; status=1; }

grep -q "file format $format\$" <<<"$headers" || fail "not of the format $format: $(grep -m1 'file format' <<<"$headers")"
magic=PE32
[ "$format" = pei-x86-64 ] && magic=PE32+
[ "$(awk '$1 == "Magic" { print $3 }' <<<"$headers")" = "($magic)" ] || fail "the optional header is not $magic"

system_dlls='^(kernel32|user32|gdi32|comctl32|comdlg32|shell32|advapi32|msvcrt)\.dll$'
imports=$(sed -n 's/^[[:space:]]*DLL Name: //p' <<<"$headers")
[ -n "$imports" ] || fail "no import table found"
for dll in $imports; do
    grep -qiE "$system_dlls" <<<"$dll" || fail "imports $dll, which is not a system DLL"
done

exports=$(sed -n '/^\[Ordinal\/Name Pointer\] Table/,/^$/s/^[[:space:]]*\[ *[0-9]*\] //p' <<<"$headers" | sort)
wanted=$(printf '%s\n' "$@" | sort)
[ "$exports" = "$wanted" ] || fail "exports [$(echo $exports)], not [$(echo $wanted)]"

[ $status -eq 0 ] && echo "check_module_file: $module: $format, imports $(echo $imports), exports $(echo $exports)"
exit $status
