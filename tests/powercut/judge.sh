#!/usr/bin/env bash
# judge.sh REFERENCE DESKTOP: tells what a power cut left of the installed client.
#   REFERENCE  the archive's top folder "Orvalune Client.app", unpacked with unzip
#   DESKTOP    the Desktop folder of the mounted disk image
# Prints one verdict line, then details:
#   complete old   every archive entry present with its bytes or link target, the client
#                  executable 0755, and the marker Contents/Resources/old-marker
#   complete new   the same without the marker
#   FAILED: ...    anything else; one line per difference follows ("  PATH: what")
# and "  left beside it: NAME" for each hidden folder beside the bundle (staging folders
# that the next run clears). Exit status 0 for complete old or new, 1 otherwise.
# Sourced by run.sh, which calls judge_bundle without starting a process per cut.
set -euo pipefail

POWERCUT_MARKER=Contents/Resources/old-marker
POWERCUT_EXECUTABLE=Contents/MacOS/OrvaluneClient
POWERCUT_MAX_DETAILS=12

# Describes in what way the installed entry differs from the reference one; prints
# nothing when they are equal.
compare_entry() {
  local ref=$1 got=$2 rel=$3
  if [[ -L $ref ]]; then
    if [[ ! -L $got ]]; then
      [[ -e $got ]] && echo "$rel: not a symbolic link" || echo "$rel: missing"
    elif [[ $(readlink "$got") != "$(readlink "$ref")" ]]; then
      echo "$rel: links to '$(readlink "$got")', expected '$(readlink "$ref")'"
    fi
  elif [[ -d $ref ]]; then
    if [[ -L $got || ! -d $got ]]; then
      [[ -e $got || -L $got ]] && echo "$rel: not a folder" || echo "$rel: missing"
    fi
  else
    if [[ -L $got || ! -f $got ]]; then
      [[ -e $got || -L $got ]] && echo "$rel: not a regular file" || echo "$rel: missing"
      return 0
    fi
    local want have
    want=$(stat -c %s "$ref")
    have=$(stat -c %s "$got")
    if ((have != want)); then
      echo "$rel: $have bytes, expected $want"
    elif ! cmp -s "$ref" "$got"; then
      if [[ -z $(tr -d '\0' <"$got" | head -c1) ]]; then
        echo "$rel: $have bytes, all NUL"
      else
        echo "$rel: $have bytes, contents differ"
      fi
    fi
    if [[ $rel == "$POWERCUT_EXECUTABLE" ]]; then
      local mode
      mode=$(stat -c %a "$got")
      [[ $mode == 755 ]] || echo "$rel: mode 0$mode, expected 0755"
    fi
  fi
  return 0
}

# judge_bundle REFERENCE DESKTOP: prints the verdict and details; returns 0 for a
# complete old or new bundle.
judge_bundle() {
  local ref=$1 desktop=$2
  local bundle="$desktop/Orvalune Client.app"
  local -a details=() leftovers=()
  local entry
  for entry in "$desktop"/.[!.]*; do
    [[ -e $entry || -L $entry ]] && leftovers+=("${entry##*/}")
  done

  local verdict="" status=1
  if [[ ! -e $bundle && ! -L $bundle ]]; then
    verdict="FAILED: no Orvalune Client.app on the Desktop"
  elif [[ -L $bundle || ! -d $bundle ]]; then
    verdict="FAILED: Orvalune Client.app is not a folder"
  else
    local -A known=()
    local rel line total=0 differing=0 marker=0
    while IFS= read -r -d '' rel; do
      rel=${rel#./}
      known[$rel]=1
      total=$((total + 1))
      line=$(compare_entry "$ref/$rel" "$bundle/$rel" "$rel")
      if [[ -n $line ]]; then
        differing=$((differing + 1))
        while IFS= read -r entry; do details+=("$entry"); done <<<"$line"
      fi
    done < <(cd "$ref" && find . -mindepth 1 -print0 | LC_ALL=C sort -z)
    while IFS= read -r -d '' rel; do
      rel=${rel#./}
      [[ -n ${known[$rel]:-} ]] && continue
      if [[ $rel == "$POWERCUT_MARKER" ]]; then
        marker=1
      else
        details+=("$rel: not in the archive")
      fi
    done < <(cd "$bundle" && find . -mindepth 1 -print0 | LC_ALL=C sort -z)

    if ((${#details[@]} == 0)); then
      status=0
      ((marker)) && verdict="complete old" || verdict="complete new"
    else
      local which="new (no marker)"
      ((marker)) && which="old (marker present)"
      verdict="FAILED: $differing of $total archive entries differ, $which$(zero_length_summary "${details[@]}")"
    fi
  fi

  echo "$verdict"
  local shown=0
  for entry in "${details[@]}"; do
    if ((shown == POWERCUT_MAX_DETAILS)); then
      echo "  ... and $((${#details[@]} - shown)) more"
      break
    fi
    echo "  $entry"
    shown=$((shown + 1))
  done
  for entry in "${leftovers[@]}"; do
    echo "  left beside it: $entry"
  done
  return "$status"
}

# ", N files 0 bytes long" when some files were cut to nothing.
zero_length_summary() {
  local count=0 entry
  for entry in "$@"; do
    [[ $entry == *": 0 bytes, expected "* ]] && count=$((count + 1))
  done
  ((count == 1)) && echo ", 1 file 0 bytes long"
  ((count > 1)) && echo ", $count files 0 bytes long"
  return 0
}

if [[ ${BASH_SOURCE[0]} == "$0" ]]; then
  (($# == 2)) || { echo "usage: $0 REFERENCE_BUNDLE DESKTOP" >&2; exit 2; }
  judge_bundle "$1" "$2"
fi
