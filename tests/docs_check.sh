#!/usr/bin/env bash
# What the README and docs/ say against what the program and the tree are:
#  - every option that slitbeam --help lists stands in the reference;
#  - every relative link of README.md, docs/*.md and examples/*/README.md
#    leads to a file, and every #anchor to a heading of that file;
#  - the example input.txt of the README and of the reference read, through
#    the program's own reader, as examples/double-slit/input.txt does.
# Prints each fault and fails when there is one.
set -u
top=${1:?usage: docs_check.sh SOURCE_DIR SLITBEAM}
bin=${2:?usage: docs_check.sh SOURCE_DIR SLITBEAM}
case $bin in
  */*) bin=$(cd "$(dirname "$bin")" && pwd)/$(basename "$bin") ;;
esac
status=0
fail() {
  echo "$*"
  status=1
}

# The options of --help: the lines of its option list start with "  -".
help=$("$bin" --help) || fail "slitbeam --help failed"
options=$(printf '%s\n' "$help" | grep -E '^  -' | grep -oE '(^|[ ,])--?[A-Za-z][A-Za-z-]*' |
  tr -d ' ,' | sort -u)
[ -n "$options" ] || fail "no options found in slitbeam --help"
# The rows of the reference's table of options start with an option.
rows=$(grep -E '^\| `-' "$top/docs/reference.md")
for opt in $options; do
  printf '%s\n' "$rows" | grep -qE -- "^\|.*\`$opt( |\`)" ||
    fail "docs/reference.md: the option $opt of slitbeam --help has no row in the table of options"
done

# The text of a markdown file without its fenced code blocks.
prose() { awk '/^```/ { fence = !fence; next } !fence' "$1"; }

# GitHub's anchor of a heading: lower case, punctuation dropped, blanks to -.
slug() {
  printf '%s' "$1" | tr '[:upper:]' '[:lower:]' | sed -E 's/[^a-z0-9 _-]//g; s/ /-/g'
}

anchors_of() {
  prose "$1" | sed -nE 's/^#+[[:space:]]+(.*)$/\1/p' | while IFS= read -r h; do slug "$h"; echo; done
}

for file in "$top/README.md" "$top"/docs/*.md "$top"/examples/*/README.md; do
  name=${file#"$top"/}
  dir=$(dirname "$file")
  while IFS= read -r target; do
    case $target in
      http://* | https://* | mailto:*) continue ;;
    esac
    path=${target%%#*}
    anchor=
    [ "$path" != "$target" ] && anchor=${target#*#}
    if [ -n "$path" ]; then
      dest="$dir/$path"
    else
      dest=$file
    fi
    if [ ! -e "$dest" ]; then
      fail "$name: link to $target: no such file"
      continue
    fi
    if [ -n "$anchor" ] && [ -f "$dest" ]; then
      anchors_of "$dest" | grep -qxF -- "$anchor" ||
        fail "$name: link to $target: no heading with that anchor"
    fi
  done < <(prose "$file" | grep -oE '\]\([^) ]+\)' | sed -E 's/^\]\((.*)\)$/\1/')
done

# The example input files shown in the docs, read by slitbeam --gnuplot.
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir "$scratch/example"
cp "$top/examples/double-slit/input.txt" "$scratch/example/"
want=$(cd "$scratch/example" && "$bin" --gnuplot) || fail "examples/double-slit: slitbeam --gnuplot failed"
# The first code block after the heading $2 in the file $1.
block_after() {
  awk -v h="$2" 'index($0, h) == 1 { seen = 1; next }
                 seen && /^```/ { if (inside) exit; inside = 1; next }
                 inside' "$1"
}
for entry in "README.md|## The input in brief" "docs/reference.md|## The parameter file"; do
  file=${entry%%|*}
  heading=${entry#*|}
  d="$scratch/${file//\//_}"
  mkdir "$d"
  block_after "$top/$file" "$heading" >"$d/input.txt"
  if ! got=$(cd "$d" && "$bin" --gnuplot 2>&1); then
    fail "$file: the example input under '$heading' does not read: $got"
  elif [ "$got" != "$want" ]; then
    fail "$file: the example input under '$heading' reads otherwise than examples/double-slit/input.txt:"
    diff <(printf '%s\n' "$want") <(printf '%s\n' "$got")
  fi
done

[ $status -eq 0 ] && echo "docs: options, links and example inputs agree with the program"
exit $status
