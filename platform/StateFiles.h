#pragma once
// The files the installer keeps for administrators in the user's home: its own log
// file and the receipt of the last installation. Both are extras: the installation
// never depends on them, and failing to write them fails nothing.
//
//   macOS   ~/Library/Logs/OrvaluneInstaller.log
//           ~/Library/Application Support/Orvalune/InstallReceipt.plist
//   Linux   $XDG_STATE_HOME/orvalune/OrvaluneInstaller.log      ($HOME/.local/state when
//           $XDG_STATE_HOME/orvalune/InstallReceipt.plist        unset, empty or relative)
//
// The folders below the base (the home folder, or XDG_STATE_HOME) are made as needed,
// and neither they nor the files are ever followed when they are links.
// In platform/, at the ground: system calls behind one interface, a back end per
// system (linux/, mac/) chosen by the build; uses common/ only.
#include <string>
#include <vector>

namespace platform {

/// A file below a base folder: `base` is followed as the user gave it, each of
/// `folders` below it is made when missing and never followed, nor is `name`.
struct StateFile {
  std::string base;
  std::vector<std::string> folders;
  std::string name;
  std::string Path() const;
};

/// Where the installer's log file and the install receipt lie for this user (the
/// platform's back end). False when there is no home folder.
bool LogFileLocation(StateFile& file);
bool ReceiptLocation(StateFile& file);

/// Opens the folder that holds `file`, making the folders on the way. -1, with `why`
/// saying so, when the effective user does not own the home folder (a run as root with
/// a user's HOME would leave files the user cannot replace), or when a folder cannot be
/// made or is a link.
int OpenStateFolder(const StateFile& file, std::string& why);

/// Replaces `file` with `text` so that it is whole before and after a power cut: a
/// temporary file beside it, flushed, renamed over it, the folder flushed. False, with
/// `why` (path and reason), when that fails; the previous file is then left as it was.
bool ReplaceStateFile(const StateFile& file, const std::string& text, std::string& why);

}  // namespace platform
