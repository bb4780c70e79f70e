#!/usr/bin/env bash
# Checks the C library functions that the client binary calls against the table in
# docs/android.md, which gives each one the Android API level from which bionic has it.
# Fails when the client calls a function the table does not list, or one from a level
# above the client's (the level the page names) that the table does not mark as guarded.
# Run on the arm64 cross build (the libc imports are glibc's names there; the table also
# lists the few that only glibc or libstdc++ bring in).
#
#   bash scripts/android-libc-check.sh CLIENT_BINARY [NM]
set -euo pipefail
cd "$(dirname "$0")/.."
bin=$1
nm=${2:-aarch64-linux-gnu-nm}
doc=docs/android.md

# "The client needs API level 21" in the page.
level=$(grep -oE 'client needs API level [0-9]+' "$doc" | grep -oE '[0-9]+$' | head -n 1)
[[ -n $level ]] || { echo "android-libc-check: no API level named in $doc" >&2; exit 1; }

# Table rows: | `name` | level | how it is used |, level a number, "guarded N" or "none".
declare -A table
while IFS='|' read -r _ name lvl _; do
  name=${name//[ \`]/}
  lvl=$(echo "$lvl" | xargs)
  [[ -n $name ]] && table[$name]=$lvl
done < <(grep -E '^\| `[A-Za-z_][A-Za-z0-9_]*` \|' "$doc")

# The libc imports: undefined dynamic symbols with a GLIBC_ version.
mapfile -t calls < <("$nm" -D --undefined-only "$bin" | awk '{print $2}' | grep '@GLIBC_' |
                     sed 's/@.*//' | sort -u)
((${#calls[@]} > 0)) || { echo "android-libc-check: no libc imports found in $bin" >&2; exit 1; }

bad=0
for f in "${calls[@]}"; do
  lvl=${table[$f]-}
  if [[ -z $lvl ]]; then
    echo "android-libc-check: $f is called but not in the table of $doc" >&2
    bad=1
  elif [[ $lvl =~ ^[0-9]+$ ]] && ((lvl > level)); then
    echo "android-libc-check: $f is in bionic from API level $lvl only, above $level" >&2
    bad=1
  fi
done
if ((bad)); then
  echo "android-libc-check: add the function to the table (its level from bionic's headers)," >&2
  echo "  guard it where it is newer than API level $level, or raise the level" >&2
  exit 1
fi
echo "android-libc-check: ${#calls[@]} libc functions, all in bionic at API level $level or guarded"
