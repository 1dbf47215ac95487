#!/usr/bin/env bash
# Fails when an include crosses the layers the wrong way: the engine, params/ and text/ include only their own
# headers, and no host folder includes a folder of the module.
set -euo pipefail
cd "$(dirname "$0")/.."

status=0
# The quoted includes of a folder's sources, as "file:line:included/path"; EXCLUDE (a folder inside it) left out.
includes() {
    grep -rnE --include='*.h' --include='*.cpp' --include='*.c' '^[[:space:]]*#[[:space:]]*include[[:space:]]+"' "$1" |
        sed -E 's/^([^:]+:[0-9]+):[[:space:]]*#[[:space:]]*include[[:space:]]+"([^"]+)".*/\1:\2/' |
        { if [ -n "${EXCLUDE:-}" ]; then grep -v "^$EXCLUDE/" || true; else cat; fi; }
}
# report FOLDER MODE REGEX WHY: with "only", every include of FOLDER whose path does not start with REGEX
# is a violation; with "never", every one whose path does.
report() {
    local folder=$1 mode=$2 regex=$3 why=$4 hits
    if [ ! -d "$folder" ]; then
        echo "check-layers: folder $folder is missing" >&2
        status=1
        return
    fi
    if [ "$mode" = only ]; then
        hits=$(includes "$folder" | grep -vE ":[0-9]+:($regex)" || true)
    else
        hits=$(includes "$folder" | grep -E ":[0-9]+:($regex)" || true)
    fi
    if [ -n "$hits" ]; then
        printf 'check-layers: %s\n%s\n' "$why" "$hits" >&2
        status=1
    fi
}

report engine only 'engine/' "the engine includes only engine/ headers:"
report params only 'params/' "params/ includes only params/ headers:"
report text only 'text/' "text/ includes only text/ headers:"
report fileio only 'fileio/|text/' "fileio/ includes only fileio/ and text/ headers:"
report display only 'display/|interface/' "display/ includes only display/ and interface/ headers:"
report interface only 'interface/' "interface/ includes only its own headers:"
report settings never 'module/|host/' "settings/ includes no module or host folder:"
report host never 'module/' "a host folder includes a module folder (use params/ or interface/):"
report host/core never 'host/image_io/|host/tonemap/|host/tmhost/|host/gimp/' \
    "the host core includes none of the hosts built on it:"
EXCLUDE=module/win32 report module never 'module/win32/|host/' \
    "the module's portable part includes neither its Windows part nor a host folder:"

# Each host folder's code is in the namespace named after the folder (its detail, anonymous and std
# namespaces and the alias fs aside).
namespaces() {
    local folder=$1 name=$2 hits
    hits=$(grep -rnE --include='*.h' --include='*.cpp' '^[[:space:]]*namespace[[:space:]]+[A-Za-z_]' "$folder" |
        grep -vE ":[0-9]+:[[:space:]]*namespace[[:space:]]+($name|$name::detail|detail|std)[[:space:]]*\{" |
        grep -vE ':[0-9]+:[[:space:]]*namespace[[:space:]]+fs[[:space:]]*=' || true)
    if [ -n "$hits" ]; then
        printf 'check-layers: the code of %s is in namespace %s:\n%s\n' "$folder" "$name" "$hits" >&2
        status=1
    fi
}
namespaces host/core host_core
namespaces host/image_io image_io
namespaces host/tonemap tonemap
namespaces host/tmhost tmhost
namespaces host/gimp gimp

if [ $status -eq 0 ]; then echo "check-layers: the layers hold"; fi
exit $status
