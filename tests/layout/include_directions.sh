#!/usr/bin/env bash
# Checks the directions between the source folders: each folder includes only
# the folders below it. Prints every include that breaks them.
set -euo pipefail
root=${1:-$(dirname "$0")/../..}
cd "$root"
status=0

# folder, then the include prefixes it may use ("" is the folder itself).
check() {
    local folder=$1
    shift
    local allowed=("$@")
    local file include ok prefix
    while IFS= read -r line; do
        file=${line%%:*}
        include=${line#*#include \"}
        include=${include%%\"*}
        ok=0
        for prefix in "${allowed[@]}"; do
            [[ $include == "$prefix"* ]] && ok=1
        done
        # A header beside the including file.
        [[ $include != */* && -e $(dirname "$file")/$include ]] && ok=1
        if [ $ok -eq 0 ]; then
            echo "$file includes \"$include\""
            status=1
        fi
    done < <(grep -rH '^#include "' "$folder" --include='*.h' --include='*.cpp' --include='*.c' || true)
}

check src/base base/
check src/mtp base/ mtp/
check src/hdc/screen base/ hdc/screen/ hdc/tool.h hdc/command.h
# The rest of src/hdc (the screen folder is checked above on its own).
for f in src/hdc/*.h src/hdc/*.cpp; do
    grep -H '^#include "' "$f" | while IFS= read -r line; do
        include=${line#*#include \"}; include=${include%%\"*}
        case $include in base/* | mtp/* | hdc/*) ;; *) echo "$f includes \"$include\""; exit 1 ;; esac
    done || status=1
done
# The phone library and the viewer are programs of their own: an include that
# names a file of src/ and none of their own folder breaks the direction.
for folder in device viewer; do
    [ -d $folder ] || continue
    while IFS= read -r line; do
        file=${line%%:*}
        include=${line#*#include \"}
        include=${include%%\"*}
        [ -e "$(dirname "$file")/$include" ] || [ -e "$folder/$include" ] && continue
        if [ -e "src/$include" ] || [[ $include == */src/* || $include == src/* ]]; then
            echo "$file includes \"$include\""
            status=1
        fi
    done < <(grep -rH '^#include "' $folder || true)
done
exit $status
