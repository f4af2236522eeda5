#!/usr/bin/env bash
# The folders of the program stand in layers: a file may include headers of
# its own folder and of the folders below it, never of one above. Fails with
# the offending lines when an include points up (or names a header that no
# folder holds).
set -u
top=${1:-$(dirname "$0")/..}
layers=(dynamics io parallel input results run)
status=0
for ((i = 0; i < ${#layers[@]}; i++)); do
  dir=${layers[i]}
  allowed=("${layers[@]:0:i+1}")
  for file in "$top/$dir"/*.h "$top/$dir"/*.cpp "$top/$dir"/*.inc; do
    [ -e "$file" ] || continue
    while IFS= read -r line; do
      header=${line#*\"}
      header=${header%%\"*}
      found=
      for d in "${allowed[@]}"; do
        [ -e "$top/$d/$header" ] || [ -e "$top/$d/include/$header" ] && found=$d
      done
      if [ -z "$found" ]; then
        echo "$dir/${file##*/}: includes \"$header\", which is not in $dir/ or a folder below it (${allowed[*]})"
        status=1
      fi
    done < <(grep -E '^#include "' "$file")
  done
done
[ $status -eq 0 ] && echo "includes point down: ${layers[*]}"
exit $status
