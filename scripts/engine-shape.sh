#!/usr/bin/env bash
# Counts the shape of the engine's connection code from its sources: the lines of the files that
# define ProxyEngine's members, its methods, the methods whose first parameter is a slot number,
# those that begin by looking up their slot's Connection, and every lookup of a slot by number
# (slot(i), sckServer(i), sckClient(i), the per-slot buffers and header records). The same for
# the classes that take a connection's steps over from ProxyEngine, when they exist.
# Usage: scripts/engine-shape.sh [SOURCE-ROOT]   (default: this checkout)
set -euo pipefail
root=${1:-$(cd "$(dirname "$0")/.." && pwd)}
cd "$root/engine"

# A method definition: a line that starts at column 0, names Class:: and opens a parameter list.
methods() { grep -hE "^[A-Za-z].*\b$1::~?[A-Za-z_]+\(" "${@:2}" | grep -vE ';\s*$' || true; }
count() { { grep -hoE "$1" "${@:2}" || true; } | wc -l; }

report() {
    local class=$1
    mapfile -t files < <(grep -lE "^[A-Za-z].*\b$class::~?[A-Za-z_]+\(" ./*.cpp | sed 's|^\./||' | sort)
    if [ "${#files[@]}" -eq 0 ]; then
        echo "$class: no definitions"
        return
    fi
    local lines defs slotFirst lookUpFirst lookups
    lines=$(cat "${files[@]}" | wc -l)
    defs=$(methods "$class" "${files[@]}" | sed -E "s/.*\b$class::(~?[A-Za-z_]+)\(.*/\1/" | sort -u | wc -l)
    slotFirst=$(methods "$class" "${files[@]}" | grep -cE "\b$class::~?[A-Za-z_]+\(int [a-z]+[,)]" || true)
    lookUpFirst=$(count 'Connection& s = slot\([a-z]+\);' "${files[@]}")
    lookups=$(count '\b(slot|sckServer_?|sckClient_?|RequestBuffers|ResponseBuffers|RequestHeaders|ResponseHeaders)\([a-z][A-Za-z_.]*\)' "${files[@]}")
    echo "$class: ${#files[@]} files (${files[*]}), $lines lines, $defs methods, $slotFirst taking a slot number first, $lookUpFirst beginning with 'Connection& s = slot(i);', $lookups slot lookups"
}

for class in ProxyEngine ClientConnection OriginExchange CacheExchange; do
    report "$class"
done
