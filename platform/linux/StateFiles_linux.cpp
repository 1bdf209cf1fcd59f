#include <cstdlib>

#include "platform/HomeDirectory.h"
#include "platform/StateFiles.h"

namespace platform {
namespace {

// $XDG_STATE_HOME/orvalune, or $HOME/.local/state/orvalune where it is unset, empty or
// relative (which the base directory rules say to ignore).
bool StateFolder(StateFile& file) {
  const char* xdg = std::getenv("XDG_STATE_HOME");
  file.folders.clear();
  if (xdg != nullptr && xdg[0] == '/') {
    file.base = xdg;
  } else {
    if (!FindHomeDirectory(file.base)) return false;
    file.folders = {".local", "state"};
  }
  file.folders.push_back("orvalune");
  return true;
}

}  // namespace

bool LogFileLocation(StateFile& file) {
  file.name = "OrvaluneInstaller.log";
  return StateFolder(file);
}

bool ReceiptLocation(StateFile& file) {
  file.name = "InstallReceipt.plist";
  return StateFolder(file);
}

}  // namespace platform
