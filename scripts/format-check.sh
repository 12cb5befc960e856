#!/usr/bin/env bash
# Fails, naming the files, when a C++ source of the repository is not as clang-format writes it
# with the repository's .clang-format. Run scripts/format-check.sh --fix to format them.
set -euo pipefail
cd "$(dirname "$0")/.."
formatter=clang-format-14
mapfile -t sources < <(git ls-files '*.cpp' '*.h')
if [ "${1:-}" = --fix ]; then
    "$formatter" -i "${sources[@]}"
    exit 0
fi
mapfile -t unformatted < <("$formatter" --dry-run --Werror "${sources[@]}" 2>&1 |
    sed -n 's/^\([^:]*\):[0-9]*:[0-9]*: error: .*/\1/p' | sort -u)
if [ ${#unformatted[@]} -gt 0 ]; then
    echo "Not formatted with .clang-format (scripts/format-check.sh --fix formats them):" >&2
    printf '  %s\n' "${unformatted[@]}" >&2
    exit 1
fi
echo "All ${#sources[@]} sources are formatted."
