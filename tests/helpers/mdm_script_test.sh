#!/usr/bin/env bash
# The device-management script's Linux branch, run as root for a scratch user: the
# installer runs as that user, the script turns its 1 into 0 and names the user's log
# file and receipt, which hold the installation. Runs inside isolated.sh (the client it
# starts dies with the namespace). Exit status 77 (skipped) where no user can be added.
#   mdm_script_test.sh SOURCE_DIR INSTALLER
set -euo pipefail
source_dir=$1 installer=$2
script="$source_dir/scripts/mdm/install-for-console-user.sh"
shellcheck "$script"   # installed by scripts/install-deps.sh
if [[ $(id -u) != 0 ]] || ! command -v useradd >/dev/null; then
  echo "SKIPPED: needs root and useradd for a scratch user" >&2
  exit 77
fi
tmp=$(mktemp -d)
user="orvmdm-$(od -An -N4 -tx4 /dev/urandom | tr -d ' ')"
trap 'userdel -f "$user" >/dev/null 2>&1 || true; rm -rf "$tmp"' EXIT
chmod 0755 "$tmp"
home="$tmp/home"
useradd --no-create-home --home-dir "$home" --shell /usr/sbin/nologin "$user"
install -d -o "$user" "$home"
bundle="$tmp/bundles/OrvaluneClient_V2A7F000001I00000001.app"
install -D -m 0755 "$installer" "$bundle/Contents/MacOS/OrvaluneInstaller"
chmod -R go+rx "$tmp/bundles"

out=$(XDG_STATE_HOME=/root/elsewhere sh "$script" "$bundle" "$user")
state="$home/.local/state/orvalune"
expected="log file: $state/OrvaluneInstaller.log
receipt: $state/InstallReceipt.plist
installed for $user"
[[ $out == "$expected" ]] || { printf 'FAILED: the script printed\n%s\n' "$out" >&2; exit 1; }
grep -q "Installed 3.5.11296 for server 127.0.0.1:53100 id 1 from $bundle into $home/Desktop/Orvalune Client.app" \
  "$state/OrvaluneInstaller.log"
grep -q "Installation Succeeded" "$state/OrvaluneInstaller.log"
[[ $(stat -c %U "$state/InstallReceipt.plist") == "$user" ]]
grep -q "<string>127.0.0.1</string>" "$state/InstallReceipt.plist"
# A bundle the user cannot run: the script says so and exits 1.
chmod 0700 "$tmp/bundles"
if sh "$script" "$bundle" "$user" >/dev/null 2>&1; then
  echo "FAILED: a failed installation was reported as a success" >&2
  exit 1
fi
echo "mdm script: installed for a scratch user, log file and receipt in $state"
