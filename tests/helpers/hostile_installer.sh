#!/usr/bin/env bash
# The installer's own defence, end to end: an installer built with the build's archive
# check turned off carries an archive that the check would refuse (two links that are
# harmless one by one and lead out of the bundle together). Run in a fresh HOME, it must
# refuse the archive itself: exit status 0 (failure), nothing on the Desktop, nothing
# made outside it.
#   hostile_installer.sh SOURCE_DIR CLIENT_EXECUTABLE [POCO_PREFIX]
set -euo pipefail
src=$1 client=$2 poco=${3:-}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAILED: $*" >&2; exit 1; }

bash "$src/tools/make_client_bundle.sh" "$client" "$work/src" "$work/plain.zip"
ln -s .. "$work/src/Orvalune Client.app/Contents/l1"
ln -s l1/../.. "$work/src/Orvalune Client.app/Contents/l2"
(cd "$work/src" && zip -qry "$work/hostile.zip" "Orvalune Client.app")

cmake -S "$src" -B "$work/build" -DORVALUNE_CHECK_ARCHIVE=OFF -DORVALUNE_CLIENT_ARCHIVE="$work/hostile.zip" \
  -DORVALUNE_BUILD_TESTS=OFF -DORVALUNE_BUILD_BENCH=OFF ${poco:+-DORVALUNE_POCO_PREFIX="$poco"} >/dev/null
cmake --build "$work/build" -j"$(nproc)" --target OrvaluneInstaller >/dev/null

exe="$work/bundles/OrvaluneClient_V2A7F000001I00000001.app/Contents/MacOS/OrvaluneInstaller"
mkdir -p "$(dirname "$exe")" "$work/home/Desktop"
cp "$work/build/OrvaluneInstaller.app/Contents/MacOS/OrvaluneInstaller" "$exe"
status=0
(cd / && env -u XDG_STATE_HOME HOME="$work/home" "$exe") || status=$?
[[ $status == 0 ]] || fail "the installer exited with $status; 0 (failure) was expected"
[[ -z $(ls -A "$work/home/Desktop") ]] || fail "the Desktop holds: $(ls -A "$work/home/Desktop")"
# The run's own log file (and the folders to it) is all it may make beside the Desktop.
state="$work/home/.local/state/orvalune"
grep -q "Installation Failed" "$state/OrvaluneInstaller.log" || fail "the log file holds no failure"
made=$(find "$work" -newer "$exe" -not -path "$work/home" -not -path "$work/home/Desktop" \
  -not -path "$work/home/.local" -not -path "$work/home/.local/state" -not -path "$state" \
  -not -path "$state/OrvaluneInstaller.log" -print)
[[ -z $made ]] || fail "made outside the Desktop: $made"
echo "1 passed, 0 failed"
