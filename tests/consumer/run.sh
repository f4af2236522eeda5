#!/usr/bin/env bash
# Installs the build into a fresh prefix, builds a program of someone else's
# against it with find_package(slitbeam), and runs that program on an
# example: its files equal the command line's, and the histogram it was
# handed in memory equals outscreen.txt.
# Usage: run.sh BUILD_DIR SOURCE_DIR EXAMPLE_INPUT [COMPILER_FLAGS]
# (COMPILER_FLAGS: those the library was built with that a program linking
# it needs too, such as the sanitizers')
set -euo pipefail
build=$1 source=$2 example=$3 flags=${4:-}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cmake --install "$build" --prefix "$work/prefix" >/dev/null
cmake -S "$source/tests/consumer" -B "$work/build" -DCMAKE_PREFIX_PATH="$work/prefix" \
  -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="$flags" >/dev/null
cmake --build "$work/build" >/dev/null
mkdir "$work/cli" "$work/lib"
cp "$example" "$work/cli/input.txt"
cp "$example" "$work/lib/input.txt"
(cd "$work/cli" && "$build/slitbeam" -q -j 2 >stdout)
# The installed library alone: no build tree on the library path.
(cd "$work" && "$work/build/consumer" "$work/lib/input.txt" lib >consumer.out)
for f in output.txt outscreen.txt; do
  cmp "$work/cli/$f" "$work/lib/$f"
done
grep -q '^version [0-9]' "$work/consumer.out"
# The histogram handed back, printed in outscreen.txt's layout by the library.
cmp "$work/cli/outscreen.txt" "$work/memory-outscreen.txt"
# The counts handed back, against the histogram file.
awk 'NR == FNR { want[FNR] = $2 + 0; n = FNR; next }
     /^version|^snapshots/ { next }
     { if ($2 + 0 != want[++k]) { print "bin " k ": " $2 " in memory, " want[k] " in the file"; bad = 1 } }
     END { if (k != n) { print k " bins in memory, " n " in the file"; bad = 1 } exit bad }' \
  "$work/cli/outscreen.txt" "$work/consumer.out"
grep -q '^snapshots 9 particles 2000$' "$work/consumer.out"
echo "consumer: installed package found, files and histogram equal the command line's"
