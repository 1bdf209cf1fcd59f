#include "platform/HomeDirectory.h"
#include "platform/StateFiles.h"

namespace platform {

bool LogFileLocation(StateFile& file) {
  file.folders = {"Library", "Logs"};
  file.name = "OrvaluneInstaller.log";
  return FindHomeDirectory(file.base);
}

bool ReceiptLocation(StateFile& file) {
  file.folders = {"Library", "Application Support", "Orvalune"};
  file.name = "InstallReceipt.plist";
  return FindHomeDirectory(file.base);
}

}  // namespace platform
