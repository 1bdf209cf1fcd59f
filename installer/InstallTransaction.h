#pragma once
// The installation as one transaction. The new bundle is unpacked into a staging
// folder beside the installed one, repaired and verified there, and only then
// exchanged with the installed bundle in one rename; a run that is killed leaves
// leftovers that the next run clears away. At every moment the bundle path holds either
// the complete previous install or the complete new one.
//
//   root/Orvalune Client.app                         the installed bundle
//   root/.Orvalune Client.app.installing-PID/        staging folder of run PID
//   root/.Orvalune Client.app.previous               the previous bundle, set aside
//                                                    where paths cannot be exchanged
// In installer/ (the installation): uses extract/, archive/, process/, platform/
// and common/.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/Status.h"
#include "archive/ArchiveDirectory.h"
#include "archive/EntryPolicy.h"
#include "archive/ZipLayout.h"
#include "platform/FileSystem.h"

namespace varnesk {

/// One installer at a time for each install folder: an exclusive lock on the folder
/// itself, whatever the environment says, held until the object is destroyed or the
/// process ends. Where the file system refuses to lock a folder, a hidden file in it
/// is locked instead.
class InstallLock {
 public:
  InstallLock() = default;
  ~InstallLock();
  InstallLock(const InstallLock&) = delete;
  InstallLock& operator=(const InstallLock&) = delete;

  /// flock(2), or what a test puts in its place.
  using LockFunction = int (*)(int fd, int operation);

  /// Waits up to `timeout` for the lock on `folder` (`fallbackName` is the file in it
  /// that is locked where the folder cannot be). kStatusFail when another installer
  /// still holds it then (TimedOut()), or when no lock can be had at all: the reason
  /// is logged with the path.
  Status Acquire(const std::string& folder, const std::string& fallbackName,
                 std::chrono::milliseconds timeout = kWait, LockFunction lock = DefaultLock);
  /// Whether the last Acquire failed because another installer held the lock.
  bool TimedOut() const { return m_timedOut; }

  static constexpr std::chrono::milliseconds kWait{120 * 1000};
  static int DefaultLock(int fd, int operation);

 private:
  // Waits on m_fd; 0, EWOULDBLOCK when the time ran out, or the errno value.
  int WaitForLock(std::chrono::steady_clock::time_point deadline, LockFunction lock);

  int m_fd = -1;
  bool m_timedOut = false;
};

/// The staged bundle and its way into place.
class StagedInstall {
 public:
  StagedInstall() = default;
  ~StagedInstall();
  StagedInstall(const StagedInstall&) = delete;
  StagedInstall& operator=(const StagedInstall&) = delete;

  /// Clears what an interrupted run left in `root`: its staging folders, named by the
  /// staging prefix and a process id (digits only), are removed (never following a
  /// link; never one that a live run holds), and a set-aside
  /// previous bundle is put back when the bundle path is empty, or removed when a
  /// complete bundle stands there. What cannot be removed is logged.
  static void Recover(const std::string& root, const std::string& bundleName);

  /// Bytes the archive's entries take once unpacked on the file system of `root`, and
  /// the bytes free there for this user. False only when there is too little; a file
  /// system that cannot say how much it has counts as large enough.
  static bool EnoughSpace(const std::string& root, const std::vector<zip::CentralEntry>& entries,
                          std::uint64_t& needed, std::uint64_t& available);

  /// Creates a fresh staging folder beside the bundle `root`/`bundleName`, for the
  /// archive judged by `policy` (kept until the staging ends: the verification and the
  /// flush work from its directory and verdicts), and holds a lock on the folder that
  /// tells other runs it is alive. False, logged, when it cannot be made.
  bool Begin(const std::string& root, const std::string& bundleName,
             std::shared_ptr<const EntryPolicy> policy);

  /// The folder that receives the archive's entries ("" when nothing is staged).
  const std::string& Folder() const { return m_folder; }
  /// The staged bundle while it waits to be put in place; "" before and after.
  std::string StagedBundle() const;
  /// Where the bundle that was replaced lies once the swap is done (it may not exist,
  /// when there was none); "" before.
  const std::string& PreviousBundle() const { return m_previous; }

  /// True when the staged bundle holds every entry of the archive's directory with its
  /// size (a folder as a folder, a link as a link to its stored target) and `executable`,
  /// relative to the bundle, is an executable file. Otherwise `reason` names the
  /// first entry that is not as it should be, and why.
  bool Verify(const std::string& executable, std::string& reason) const;
  bool Verify(const std::string& executable) const {
    std::string reason;
    return Verify(executable, reason);
  }

  /// Puts the whole staged bundle on stable storage, so that once it is exchanged the
  /// bundle path can only ever hold complete files. False, logged with the path and
  /// the system's reason, when the system refuses.
  bool MakeDurable() const;

  /// Puts the staged bundle at the bundle path: exchanges the two where the file
  /// system can, otherwise sets the old bundle aside and renames the new one in; then
  /// flushes the folders around it, so that the new bundle stays in place across a
  /// power cut before anything of the old one is removed. False, with the installed
  /// bundle as it was and the reason logged, when neither works. `exchange` is the
  /// platform's exchange of two paths (tests give one that is never available).
  using ExchangeFunction = int (*)(const std::string&, const std::string&);
  bool SwapIntoPlace(ExchangeFunction exchange = platform::ExchangePaths);

  /// Undoes SwapIntoPlace when the new bundle turns out not to run: the bundle it
  /// replaced goes back to the bundle path (exchanged again where the file system can,
  /// otherwise renamed aside and back) and the folders around it are flushed; then the
  /// new bundle is removed with the staging folder. False, with nothing changed, when
  /// no bundle was replaced or it cannot be put back (the reason logged).
  bool PutPreviousBack(ExchangeFunction exchange = platform::ExchangePaths);

  /// Removes the staging folder and everything in it; nothing is staged afterwards.
  void Discard();

  /// Removes `path` and, for a folder, everything below it, never following a link nor
  /// leaving its file system (RemoveTree of DiskTree.h); a failure is logged with the
  /// path and the reason, a mount point left in place with its path (once a run).
  static bool RemoveTree(const std::string& path);

  /// Whether the folder `folder` is, or holds, this program's own executable (by
  /// device and inode: any spelling of it, a relocated copy).
  static bool HoldsRunningProgram(const std::string& folder);
  /// kStatusOk when the installation of `bundleName` into `root` leaves this program's
  /// own bundle alone. kStatusFail, with the folder logged, when it lies in a folder
  /// that the installation would replace (the bundle) or remove (the set-aside previous
  /// bundle, a staging folder left by a run): the run must stop before changing anything.
  static Status SparesRunningProgram(const std::string& root, const std::string& bundleName);

 private:
  std::string StagingPrefix() const;
  std::string SetAsidePath() const;

  std::string m_root;
  std::string m_bundleName;
  std::string m_folder;
  int m_folderFd = -1;  // the staging folder, open and locked while it exists
  std::string m_previous;
  std::shared_ptr<const EntryPolicy> m_policy;
};

}  // namespace varnesk
