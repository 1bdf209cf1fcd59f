#!/bin/sh
# Installs the Orvalune client for a user from a device-management script that runs as
# root. The installer installs for whoever runs it (that user's Desktop, rights and
# clients), so it is run as the user, never as root:
#   install-for-console-user.sh BUNDLE          macOS: for the user logged in at the console
#   install-for-console-user.sh BUNDLE USER     for USER (Linux: required; runuser)
# BUNDLE is the stamped installer bundle (its folder name carries the server); the user
# must be able to read it. Exit status 0 when the installation succeeded, 1 when it
# failed (the installer's own status is the other way round). Prints where that user's
# log file and install receipt are.
set -u
bundle=${1:-}
if [ -z "$bundle" ]; then
  echo "usage: $0 BUNDLE [USER]" >&2
  exit 1
fi
installer="$bundle/Contents/MacOS/OrvaluneInstaller"
if [ ! -x "$installer" ]; then
  echo "no installer in $bundle" >&2
  exit 1
fi

if [ "$(uname -s)" = Darwin ]; then
  user=${2:-$(stat -f %Su /dev/console)}   # the console's owner: the logged-in user
  case "$user" in "" | root | loginwindow) echo "nobody is logged in" >&2; exit 1 ;; esac
  uid=$(id -u "$user") || exit 1
  home=$(dscl . -read "/Users/$user" NFSHomeDirectory | awk '{print $2}')
  # In the user's login session, so that the Desktop dialog reaches them.
  launchctl asuser "$uid" sudo -u "$user" -H "$installer"
  status=$?
  log="$home/Library/Logs/OrvaluneInstaller.log"
  receipt="$home/Library/Application Support/Orvalune/InstallReceipt.plist"
else
  user=${2:-}
  if [ -z "$user" ]; then
    echo "name the user: $0 BUNDLE USER" >&2
    exit 1
  fi
  home=$(getent passwd "$user" | cut -d: -f6)
  if [ -z "$home" ]; then
    echo "no such user: $user" >&2
    exit 1
  fi
  # The user's own HOME, and none of root's state folders.
  runuser -u "$user" -- env -u XDG_STATE_HOME HOME="$home" "$installer"
  status=$?
  log="$home/.local/state/orvalune/OrvaluneInstaller.log"
  receipt="$home/.local/state/orvalune/InstallReceipt.plist"
fi

echo "log file: $log"
echo "receipt: $receipt"
if [ "$status" -eq 1 ]; then
  echo "installed for $user"
  exit 0
fi
echo "installation failed for $user (installer exit status $status); the log file says why" >&2
exit 1
