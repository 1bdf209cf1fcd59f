#include "installer/mac/ClientInstaller.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/Utf8.h"
#include "common/BundleNames.h"
#include "common/ClientLaunch.h"
#include "installer/mac/LinkTable.h"
#include "platform/HomeDirectory.h"
#include "platform/Sleep.h"
#include "platform/SystemLog.h"
#include "process/ProcessControl.h"

namespace varnesk {
namespace {

constexpr const char* kEarlierBundleName = "OrvaluneClient_V2.app";
constexpr const char* kClientProcessNames[] = {"OrvaluneClient", "OrvaluneClient_V2"};
constexpr int kClientExitChecks = 10;
constexpr mode_t kExecutableMode = 0755;

// The path and the system's reason, logged before the step's own sentence (which
// carries only the call's return value).
void LogReason(const char* what, const std::string& path, int error) {
  ORV_LOG_ERROR("Could not %{public}s %{public}s: %{public}s", what, path.c_str(), std::strerror(error));
}

}  // namespace

ClientInstaller::ClientInstaller() = default;
ClientInstaller::~ClientInstaller() = default;

Status ClientInstaller::OSFindIncompatibleVersion(std::string& exePath, std::string& startDir) {
  exePath.clear();
  startDir.clear();
  return kStatusOk;
}

Status ClientInstaller::OSGetRootInstallDir(std::string& dir) {
  // "~/Desktop" with the tilde replaced by the text of the home folder, never matched
  // as a pattern: a HOME holding "?", "*" or "[" names that folder and no other. Only
  // finding no home at all is the expansion failing; a missing Desktop folder is made
  // by the extraction below the home directory.
  std::string home;
  if (!platform::FindHomeDirectory(home)) {
    // Without any home there is no safe place to install or delete.
    ORV_LOG_ERROR("Could not glob home directory");
    return kStatusFail;
  }
  dir = home + kDesktopBelowHome;
  return kStatusOk;
}

Status ClientInstaller::OSGetBaseInstallDir(std::string& dir) {
  // A new bundle waiting in its staging folder is the one being repaired.
  dir = m_staging.StagedBundle();
  if (!dir.empty()) return kStatusOk;
  if (OSGetRootInstallDir(dir) != kStatusOk) return kStatusFail;
  dir += "/";
  dir += kClientBundleName;
  return kStatusOk;
}

Status ClientInstaller::OSGetPreviousInstallDirs(std::vector<std::string>& dirs) {
  dirs.clear();
  for (const char* bundle : {kClientBundleName, kEarlierBundleName}) {
    std::string root;
    if (OSGetRootInstallDir(root) != kStatusOk) {
      dirs.clear();
      return kStatusFail;
    }
    dirs.push_back(root + "/" + bundle);
  }
  // Once a new bundle has been swapped in, the bundle it replaced is what goes.
  if (!m_staging.PreviousBundle().empty()) dirs.front() = m_staging.PreviousBundle();
  return kStatusOk;
}

Status ClientInstaller::OSGetBaseTempDir(std::string& dir) {
  dir.clear();
  return kStatusOk;
}

Status ClientInstaller::GetExePath(std::string& path) {
  if (OSGetBaseInstallDir(path) != kStatusOk) return kStatusFail;
  std::string exeName;
  GetBaseExeName(exeName);
  path += kExecutableFolder;
  path += exeName;
  return kStatusOk;
}

Status ClientInstaller::GetPreviousInstallExes(std::vector<std::string>& names) {
  names.assign(std::begin(kClientProcessNames), std::end(kClientProcessNames));
  return kStatusOk;
}

Status ClientInstaller::OSDeletePrevInstall() {
  ProcessControl processes;
  return DeletePrevInstallWith(processes);
}

Status ClientInstaller::OSEndRunningClients() {
  ProcessControl processes;
  return EndRunningClientsWith(processes);
}

Status ClientInstaller::DeletePrevInstallWith(IProcessControl& processes) {
  EndRunningClientsWith(processes);
  return OSRemovePreviousInstalls();
}

Status ClientInstaller::EndRunningClientsWith(IProcessControl& processes) {
  std::vector<std::string> names;
  GetPreviousInstallExes(names);
  for (const std::string& name : names) {
    if (processes.Killall(name) != kStatusOk) ORV_LOG_ERROR("Could not Killall %{public}s", name.c_str());
    std::int32_t pid = 0;
    if (processes.Find(name, pid) == kStatusOk) ORV_LOG_ERROR("Still found process %{public}s", name.c_str());
    for (int check = 0; pid != 0 && check < kClientExitChecks; ++check) {
      platform::SleepSeconds(1);
      if (processes.Find(name, pid) == kStatusOk) {
        ORV_LOG_ERROR("Still found process %{public}s", name.c_str());
      }
    }
  }
  return kStatusOk;
}

Status ClientInstaller::OSRemovePreviousInstalls() {
  std::vector<std::string> dirs;
  if (OSGetPreviousInstallDirs(dirs) != kStatusOk) return kStatusFail;
  for (const std::string& dir : dirs) {
    bool exists = false;
    CheckIfPreviousInstallExists(dir, exists);
    if (!exists) continue;
    if (StagedInstall::HoldsRunningProgram(dir)) {
      // An installer bundle on the Desktop under an earlier install's name: never
      // remove the bundle this installer runs from.
      ORV_LOG_INFO("Kept %{public}s: the running installer lies in it", dir.c_str());
      continue;
    }
    // Our own removal, not Poco's: it removes a link (the bundle path itself, or one
    // inside) as a link, empties read-only folders of the user's own, reaches any depth
    // and never crosses into another file system mounted inside the bundle.
    if (!StagedInstall::RemoveTree(dir)) {
      SetErrorString("Could not remove previous install directory");
      return kStatusFail;
    }
  }
  return kStatusOk;
}

Status ClientInstaller::OSPostInstallTasks() {
  std::string exePath;
  GetExePath(exePath);
  const int rc = ::chmod(exePath.c_str(), kExecutableMode);
  if (rc != 0) {
    LogReason("chmod", exePath, errno);
    ORV_LOG_ERROR("Could not chmod %{public}s (error code %{public}d)", exePath.c_str(), rc);
  }
  return ReapplySymbolicLinks();
}

Status ClientInstaller::ReapplySymbolicLinks() {
  struct SymLinkEntry {
    SymLinkEntry(const std::string& dir, const std::string& linkTarget, const std::string& name)
        : directory(dir), target(linkTarget), linkName(name) {}
    std::string directory;
    std::string target;
    std::string linkName;
  };
  std::vector<SymLinkEntry> links;
  links.reserve(kBundleLinkCount);
  for (const LinkRow& row : kBundleLinks) links.emplace_back(row.directory, row.target, row.linkName);

  std::string base;
  if (OSGetBaseInstallDir(base) != kStatusOk) return kStatusFail;
  for (const SymLinkEntry& link : links) {
    std::string dirPath = base + "/" + link.directory;
    int rc = ::chdir(dirPath.c_str());
    if (rc != 0) {
      LogReason("chdir", dirPath, errno);
      ORV_LOG_ERROR("Could not chdir %{public}s (error code %{public}d)", dirPath.c_str(), rc);
      return kStatusFail;
    }
    rc = ::unlink(link.linkName.c_str());
    if (rc != 0) {
      const int error = errno;
      LogReason("unlink", dirPath + "/" + link.linkName, error);
      ORV_LOG_ERROR("Could not unlink %{public}s (error code %{public}d)", link.linkName.c_str(), rc);
      return kStatusFail;
    }
    rc = ::symlink(link.target.c_str(), link.linkName.c_str());
    if (rc != 0) {
      const int error = errno;
      LogReason("symlink", dirPath + "/" + link.linkName, error);
      ORV_LOG_ERROR("Could not symlink %{public}s to %{public}s (error code %{public}d)",
                    link.target.c_str(), link.linkName.c_str(), rc);
      return kStatusFail;
    }
    // chmod follows the new link, so the mode lands on what it finally resolves to.
    dirPath += "/" + link.linkName;
    rc = ::chmod(dirPath.c_str(), kExecutableMode);
    if (rc != 0) {
      LogReason("chmod", dirPath, errno);
      ORV_LOG_ERROR("Could not chmod %{public}s (error code %{public}d)", dirPath.c_str(), rc);
      return kStatusFail;
    }
  }
  return kStatusOk;
}

Status ClientInstaller::OSGetLaunchInfo(std::uint32_t ip, std::uint32_t, std::uint16_t port,
                                        std::uint32_t id, std::string& exePath,
                                        std::vector<std::string>& args) {
  GetExePath(exePath);
  const std::vector<std::string> client = ClientArguments(ip, port, id, m_sFlag);
  args.insert(args.end(), client.begin(), client.end());
  return kStatusOk;
}

}  // namespace varnesk
