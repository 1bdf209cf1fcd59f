#!/usr/bin/env bash
# The layout holds: every room (a top folder of code; tests/, fuzz/ and bench/ aside)
# includes only itself and the rooms below it (and the single headers named for it
# below), none holds more than 30 % of the code
# (lines of .cpp, .h and .sh files), and no function runs over 80 lines from its
# opening to its closing brace. Prints every breach and exits 1 when there is one.
#   layout_check.sh SOURCE_ROOT
set -euo pipefail
root=${1:?usage: layout_check.sh SOURCE_ROOT}
cd "$root"

# What each room may include besides itself, lowest rooms first.
declare -A below=(
  [common]=""
  [platform]="common"
  [archive]="platform common"
  [extract]="archive platform common"
  [process]="platform common"
  [installer]="extract archive process platform common"
  [client]="platform common"
  [stamp]="archive platform common tools"
  [tools]="installer archive platform common"
  [cmake]=""
  [scripts]=""
)
# Single headers a room may include from a room it may not use otherwise: the
# stamping tool describes the installer without carrying any of its code.
declare -A headers=(
  [stamp]="installer/Version.h"
)

# The tracked files, or, outside a git checkout, those in folders of the source tree.
list() {
  if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    git ls-files -- '*.cpp' '*.h' '*.sh'
  else
    find . -path './build*' -prune -o -type f \( -name '*.cpp' -o -name '*.h' -o -name '*.sh' \) -print |
      sed 's|^\./||'
  fi
}
mapfile -t files < <(list | grep -Ev '^(tests|fuzz|bench)/' | grep / | sort)
failures=0
breach() { echo "layout: $*"; failures=$((failures + 1)); }

total=0
declare -A lines=()
for f in "${files[@]}"; do
  room=${f%%/*}
  n=$(wc -l <"$f")
  lines[$room]=$((${lines[$room]:-0} + n))
  total=$((total + n))
  if [[ ! -v "below[$room]" ]]; then
    breach "$f: $room/ is no known room (add it to this script and to README's layout table)"
    continue
  fi
  while IFS= read -r included; do
    other=${included%%/*}
    [[ "$other" == "$room" || ! -v "below[$other]" ]] && continue
    [[ " ${below[$room]} " == *" $other "* || " ${headers[$room]:-} " == *" $included "* ]] ||
      breach "$f includes $included: $room/ may not use $other/${headers[$room]:+ (only ${headers[$room]})}"
  done < <(sed -n 's/^#include "\([^"]*\)".*/\1/p' "$f")
done
for room in "${!lines[@]}"; do
  ((lines[$room] * 100 <= total * 30)) ||
    breach "$room/ holds ${lines[$room]} of $total lines, over 30 %"
done

# A function starts with a line at the first column that is no preprocessor line,
# comment, closing brace or type, and opens at the first "{" that ends a line before any
# ";" does; it ends at the next closing brace in the first column.
for f in "${files[@]}"; do
  awk -v file="$f" '
    function reset() { sig = 0; open = 0 }
    open && /^}/ {
      if (NR - open + 1 > 80) printf "layout: %s:%d: %s runs %d lines\n", file, open, name, NR - open + 1
      reset(); next
    }
    open { next }
    /^[A-Za-z_~]/ && !/^(namespace|class|struct|enum|union|extern|using|typedef|template|static_assert)([^A-Za-z0-9_]|$)/ {
      sig = NR; name = $0; sub(/\(.*/, "", name)
    }
    sig && /;[[:space:]]*(\/\/.*)?$/ { reset(); next }
    sig && /\{[[:space:]]*$/ { open = NR; sig = 0 }
  ' "$f"
done | { grep . && exit 1 || true; } || failures=$((failures + 1))

((failures == 0)) || exit 1
printf 'layout: %d lines in %d rooms, the largest %s; no breach\n' "$total" "${#lines[@]}" \
  "$(for r in "${!lines[@]}"; do echo "$r/ $((lines[$r] * 100 / total)) %"; done | sort -k2 -n | tail -1)"
