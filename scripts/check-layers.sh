#!/usr/bin/env bash
# Fails when an include crosses the layers the wrong way: the engine, params/ and text/ include only their own
# headers, and no host folder includes a folder of the module.
set -euo pipefail
cd "$(dirname "$0")/.."

status=0
# The quoted includes of a folder's sources, as "file:line:included/path".
includes() {
    grep -rnE --include='*.h' --include='*.cpp' --include='*.c' '^[[:space:]]*#[[:space:]]*include[[:space:]]+"' "$1" |
        sed -E 's/^([^:]+:[0-9]+):[[:space:]]*#[[:space:]]*include[[:space:]]+"([^"]+)".*/\1:\2/'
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
report host never 'plugin/|pipeline/|ui/|module/' "a host folder includes a module folder (use params/ or interface/):"

if [ $status -eq 0 ]; then echo "check-layers: the layers hold"; fi
exit $status
