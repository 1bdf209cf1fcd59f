#!/usr/bin/env bash
# judge.sh REFERENCE DESKTOP: tells what a power cut left of the installed client.
#   REFERENCE  the archive's top folder "Orvalune Client.app", unpacked with unzip
#   DESKTOP    the Desktop folder of the mounted disk image
# Prints "complete old" (every archive entry with its bytes or link target, the client
# executable 0755, and the marker Contents/Resources/old-marker), "complete new" (the
# same without the marker) or "FAILED: ..." with the number of files left 0 bytes long,
# followed by up to 12 differences (ARCHIVE/... is the reference, DISK/... the bundle).
# Exit status 0 for complete old or new, 1 otherwise. run.sh sources it for judge_bundle.
set -euo pipefail

POWERCUT_MARKER=Contents/Resources/old-marker
POWERCUT_EXECUTABLE=Contents/MacOS/OrvaluneClient

judge_bundle() {
  local ref=$1 bundle="$2/Orvalune Client.app" found which="new (no marker)" empty=0 rel rest mode
  if [[ -L $bundle || ! -d $bundle ]]; then
    echo "FAILED: no folder Orvalune Client.app on the Desktop"
    return 1
  fi
  # diff compares bytes, entry types and link targets; the marker is the one extra entry.
  found=$(LC_ALL=C diff -rq --no-dereference "$ref" "$bundle" 2>&1 || true)
  found=${found//"$ref"/ARCHIVE}
  found=${found//"$bundle"/DISK}
  rest=$(grep -vxF "Only in DISK/${POWERCUT_MARKER%/*}: ${POWERCUT_MARKER##*/}" <<<"$found" || true)
  [[ $rest == "$found" ]] || which="old (marker present)"
  found=$rest
  mode=$(stat -c %a "$bundle/$POWERCUT_EXECUTABLE" 2>/dev/null || true)
  [[ -z $mode || $mode == 755 ]] || found+=${found:+$'\n'}"DISK/$POWERCUT_EXECUTABLE: mode 0$mode, expected 0755"
  if [[ -z $found ]]; then
    echo "complete ${which%% *}"
    return 0
  fi
  # Files that a missing flush leaves behind: empty where the archive has bytes.
  while IFS= read -r -d '' rel; do
    if [[ -s $ref/$rel ]]; then empty=$((empty + 1)); fi
  done < <(cd "$bundle" && find . -type f -empty -print0)
  echo "FAILED: $which, $empty file$( ((empty == 1)) || echo s) 0 bytes long," \
    "differences from the archive: $(wc -l <<<"$found")"
  head -n 12 <<<"$found" | sed 's/^/  /'
  return 1
}

if [[ ${BASH_SOURCE[0]} == "$0" ]]; then
  (($# == 2)) || { echo "usage: $0 REFERENCE_BUNDLE DESKTOP" >&2; exit 2; }
  judge_bundle "$1" "$2"
fi
