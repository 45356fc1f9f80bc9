#!/bin/bash
# Each folder includes only headers of the folders below it: a library that
# reached up into ddsctl's front (its console, its options) would print, and
# would drag the front into the window and the server; nor does a library
# below the front link one of the front's. Usage: check-layering.sh [SOURCE_DIR]
set -u
root=${1:-$(dirname "$0")/..}
cd "$root" || exit 2

# folder: the folders above it, whose headers it must not include
rules=(
    "link: scpi serve cli"
    "scpi: serve cli"
    "serve: cli"
    "tables: cli"
    "analysis: cli"
    "audio: cli"
)

status=0
for rule in "${rules[@]}"; do
    folder=${rule%%:*}
    for above in ${rule#*:}; do
        headers=$(find "$above" -name '*.h' -printf '%f\n' | sort -u)
        [ -n "$headers" ] || continue
        while IFS= read -r hit; do
            file=${hit%%:*}
            header=$(sed -n 's/.*#include *"\([^"]*\)".*/\1/p' <<<"${hit#*:*:}")
            # A header of the same name in the including folder is its own.
            [ -e "$(dirname "$file")/$header" ] && continue
            if grep -qxF "$(basename "$header")" <<<"$headers"; then
                echo "$file includes $header from $above/ (above $folder/)"
                status=1
            fi
        done < <(grep -rn --include='*.h' --include='*.cpp' '^#include "' "$folder")
    done
done
# The libraries follow the folders: none below the front links one of cli/'s.
front=$(sed -n 's/^ *add_library(\([A-Za-z0-9_]*\).*/\1/p' cli/CMakeLists.txt)
for folder in link scpi serve tables analysis audio; do
    for library in $front; do
        while IFS= read -r hit; do
            echo "$hit links $library from cli/"
            status=1
        done < <(grep -rn --include=CMakeLists.txt "target_link_libraries(.*\b$library\b" "$folder")
    done
done

[ $status -eq 0 ] && echo "no folder includes a header of a folder above it"
exit $status
