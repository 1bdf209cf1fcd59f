#pragma once
// The installation sequence and the platform operations it runs through.
// In installer/ (the installation): uses extract/, archive/, process/, platform/
// and common/.
#include <chrono>
#include <functional>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <Poco/Zip/ZipLocalFileHeader.h>

#include "common/Status.h"
#include "archive/ArchiveDirectory.h"
#include "archive/Payload.h"
#include "installer/InstallRecord.h"
#include "installer/InstallTransaction.h"
#include "platform/Launch.h"

namespace varnesk {

class ClientInstallerBase {
 public:
  using DecompressErrorArgs = std::pair<const Poco::Zip::ZipLocalFileHeader, const std::string>;

  ClientInstallerBase();
  virtual ~ClientInstallerBase();

  // Platform operations, in this order.

  /// Looks for a client installed system-wide; non-zero means one was found, and then
  /// `exePath` and `startDir` say how to start it.
  virtual Status OSFindIncompatibleVersion(std::string& exePath, std::string& startDir) = 0;
  /// Ends running clients and deletes earlier installs: OSEndRunningClients, then
  /// OSRemovePreviousInstalls.
  virtual Status OSDeletePrevInstall() = 0;
  /// Repairs the unpacked bundle (execute bit, symbolic links).
  virtual Status OSPostInstallTasks() = 0;
  /// Absolute path of the folder that receives the client bundle.
  virtual Status OSGetRootInstallDir(std::string& dir) = 0;
  /// Path of the installed client bundle.
  virtual Status OSGetBaseInstallDir(std::string& dir) = 0;
  /// Install folders that are removed before a new install (emptied, then filled).
  virtual Status OSGetPreviousInstallDirs(std::vector<std::string>& dirs) = 0;
  virtual Status OSGetBaseTempDir(std::string& dir) = 0;
  /// The client's executable and its arguments; the arguments are appended to `args`.
  virtual Status OSGetLaunchInfo(std::uint32_t ip, std::uint32_t ip2, std::uint16_t port,
                                 std::uint32_t id, std::string& exePath,
                                 std::vector<std::string>& args) = 0;
  /// Ends this user's running clients and waits for them to go.
  virtual Status OSEndRunningClients() = 0;
  /// Deletes the previous install folders (OSGetPreviousInstallDirs).
  virtual Status OSRemovePreviousInstalls() = 0;

  /// Runs the whole installation once for the installer bundle at `bundlePath`.
  /// On failure `errorText` holds the failing stage's sentence followed by the most
  /// recently recorded error text; on success it is empty. The new bundle replaces the
  /// installed one only once it is complete: any failure before that leaves the
  /// installed bundle and the running client as they were.
  Status DoAllFromUninstallToLaunch(const std::string& bundlePath, std::string& errorText);

  /// Replaces the recorded error text and logs it at error level.
  Status SetErrorString(const std::string& text);
  Status GetErrorString(std::string& text);

  /// Unpacks the embedded client archive into a staging folder in the root install
  /// folder, after checking that it fits there. "(A)": too little space, or entries
  /// failed or were missing; "(B)": the archive could not be read. On failure nothing
  /// of it is left.
  Status InstallClientFilesFromMem();
  /// Bound to the extractor's error event: marks the extraction as failed.
  void OnDecompressError(const void* sender, DecompressErrorArgs& args);

  /// Starts the installed client in its bundle; does not wait for it. A start that
  /// fails for a passing reason is tried again for about three seconds. When the new
  /// client cannot be started at all, the bundle it replaced (if any) is put back in
  /// place and its client started with the same arguments; the status is still a
  /// failure.
  Status LaunchClient(std::uint32_t ip, std::uint32_t ip2, std::uint16_t port, std::uint32_t id);
  /// Starts the given executable in `startDir` with the client's arguments, tried again
  /// like the installed client's.
  Status LaunchClient(std::uint32_t ip, std::uint32_t ip2, std::uint16_t port, std::uint32_t id,
                      const std::string& exePath, const std::string& startDir);

  /// "OrvaluneClient" followed by the platform's executable suffix.
  Status GetBaseExeName(std::string& name);
  /// `exists` tells whether `dir` exists; kStatusFail (and a recorded error) when the
  /// file system cannot say.
  Status CheckIfPreviousInstallExists(const std::string& dir, bool& exists);

  /// The archive compiled into the program, read from the program's file where the
  /// system allows (the file stays open, close-on-exec, for the rest of the process).
  static PayloadView EmbeddedPayload();
  /// The same archive, always read in place from the program's memory.
  static PayloadView EmbeddedPayloadInMemory();
  /// The embedded archive's directory, read once in the life of the process; every
  /// step of an installation is given this one value.
  static std::shared_ptr<const ArchiveDirectory> EmbeddedDirectory();
  /// Whether the embedded archive is the one the build recorded (size, CRC-32 and a
  /// sound end record).
  static bool EmbeddedPayloadIsIntact();

 protected:
  /// InstallClientFilesFromMem on any payload, given its directory (tests unpack
  /// archives of their own).
  Status InstallClientFilesFrom(const PayloadView& payload,
                                std::shared_ptr<const ArchiveDirectory> directory);
  /// The same, the directory read here.
  Status InstallClientFilesFrom(const PayloadView& payload);

  /// Takes the lock of the root install folder `root` (made first when missing),
  /// waiting for another installer that holds it. kStatusFail, with the reason
  /// recorded, when the wait runs out or no lock can be had.
  Status LockInstallFolder(InstallLock& lock, std::string& root);
  /// The staged bundle holds the whole archive and an executable client, and is on
  /// stable storage.
  Status VerifyStagedClient();
  /// Replaces the installed bundle with the staged one in one step.
  Status PutStagedClientInPlace();

  /// The new bundle from unpacking until it is in place. While it is staged, the
  /// platform's base install folder is the staged bundle, so that the repair works on
  /// it; once swapped, the previous bundle is where PreviousBundle() says.
  StagedInstall m_staging;
  /// How long the sequence waits for another installation of this user to end.
  std::chrono::milliseconds m_lockWait = InstallLock::kWait;
  /// Starts a program without waiting for it (platform::StartProgram; tests make it fail).
  std::function<int(const std::string&, const std::vector<std::string>&, const std::string&, pid_t&)>
      m_startProgram = platform::StartProgram;

  bool m_lFlag;
  bool m_sFlag;
  std::string m_errorString;
  bool m_decompressError;

 private:
  // Starts the client of the bundle just put in place; once it runs, records the
  // installation and removes the previous bundle. On failure `errorText` is composed.
  Status LaunchNewClient(const std::string& installerBundle, std::uint32_t ip, std::uint32_t ip2,
                         std::uint16_t port, std::uint32_t id, std::string& errorText);
  // What this run installed, for the receipt and the log's last line.
  InstallRecord Record(const std::string& installerBundle, std::uint32_t ip, std::uint16_t port,
                       std::uint32_t id);
  // One start of a program, tried again while it fails for a passing reason; every
  // failure is logged with its reason.
  Status StartClientProcess(const std::string& exePath, const std::vector<std::string>& args,
                            const std::string& startDir);
};

}  // namespace varnesk
