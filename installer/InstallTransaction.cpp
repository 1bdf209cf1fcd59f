#include "installer/InstallTransaction.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>
#include <thread>
#include <utility>

#include "extract/DiskTree.h"
#include "platform/ExecutablePath.h"
#include "platform/SystemLog.h"

namespace varnesk {
namespace {

constexpr std::chrono::milliseconds kLockPoll{50};

std::string StagingPrefixFor(const std::string& bundleName) {
  return "." + bundleName + ".installing-";
}

std::string SetAsidePathFor(const std::string& root, const std::string& bundleName) {
  return root + "/." + bundleName + ".previous";
}

// Whether `name` is a staging folder a run made: the prefix and a process id, digits
// only, as std::to_string writes it (no sign, no leading zero, no blank).
bool IsStagingName(const std::string& name, const std::string& prefix) {
  if (name.size() <= prefix.size() || name.size() > prefix.size() + 10 || name.compare(0, prefix.size(), prefix) != 0) {
    return false;
  }
  const std::string id = name.substr(prefix.size());
  return id[0] != '0' && id.find_first_not_of("0123456789") == std::string::npos;
}

// Device and inode of every folder above this program's executable: a folder is, or
// holds, the running program when it is one of them. By device and inode, not by path:
// the system may run a program from a relocated copy, and one folder has many spellings.
std::set<std::pair<dev_t, ino_t>> FoldersOfThisProgram() {
  std::set<std::pair<dev_t, ino_t>> folders;
  std::string exe;
  if (!platform::ExecutablePath(exe)) return folders;
  for (std::size_t slash = exe.find_last_of('/'); slash != std::string::npos && slash > 0;
       slash = exe.find_last_of('/', slash - 1)) {
    struct stat folder {};
    if (::stat(exe.substr(0, slash).c_str(), &folder) == 0) folders.insert({folder.st_dev, folder.st_ino});
  }
  return folders;
}

bool IsOneOf(const std::string& path, const std::set<std::pair<dev_t, ino_t>>& folders) {
  struct stat st {};  // a link there is replaced or removed as a link, never its target
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && folders.count({st.st_dev, st.st_ino}) != 0;
}

// The staging folders a run of `bundleName` made in `root` and left there.
std::vector<std::string> StagingLeftovers(const std::string& root, const std::string& bundleName) {
  std::vector<std::string> leftovers;
  const std::string prefix = StagingPrefixFor(bundleName);
  if (DIR* dir = ::opendir(root.c_str())) {
    while (const dirent* entry = ::readdir(dir)) {
      if (IsStagingName(entry->d_name, prefix)) leftovers.push_back(root + "/" + entry->d_name);
    }
    ::closedir(dir);
  }
  return leftovers;
}

bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

void LogFailure(const char* what, const std::string& path, int error) {
  ORV_LOG_ERROR("%{public}s %{public}s: %{public}s", what, path.c_str(), std::strerror(error));
}

// Flushes the folder `path` itself (its entries), and then the drive's cache: a rename
// in it is on stable storage afterwards.
int FlushFolder(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  int rc = platform::FlushFile(fd, true);
  if (rc == 0) rc = platform::FlushDevice(fd);
  ::close(fd);
  return rc;
}

// A rename is atomic only for what is on the disk: flush the folder it changed.
void FlushAfterRename(const std::string& folder) {
  if (const int rc = FlushFolder(folder)) LogFailure("Could not flush", folder, rc);
}

// Removes the leftover staging folder `path` unless a live run holds its lock.
void RemoveLeftover(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
    ::close(fd);
    return;  // its run is still at work (in another namespace, or under another lock)
  }
  // Held while it goes, so that no run mistakes it for its own.
  StagedInstall::RemoveTree(path);
  if (fd >= 0) ::close(fd);
}

// Whether `path` (below the folder `folderFd`) is the entry as stored: a folder, a link
// to its stored target, or a file of its size. Otherwise `reason` says what it is not.
bool IsAsStored(int folderFd, const std::string& path, const zip::CentralEntry& entry, EntryKind kind,
                const LinkTargets& links, std::string& reason) {
  struct stat st {};
  if (::fstatat(folderFd, path.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    reason = std::strerror(errno);
    return false;
  }
  if (kind == EntryKind::kFolder) {
    reason = "not a folder";
    return S_ISDIR(st.st_mode);
  }
  if (kind == EntryKind::kLink) {
    char target[kMaxLinkTarget];
    const ssize_t length = ::readlinkat(folderFd, path.c_str(), target, sizeof target);
    reason = "not a link to its stored target";
    const auto stored = links.find(entry.name);
    return S_ISLNK(st.st_mode) && length >= 0 && stored != links.end() && !stored->second.empty() &&
           stored->second == std::string(target, static_cast<std::size_t>(length));
  }
  reason = "not a file of " + std::to_string(entry.uncompressedSize) + " bytes";
  return S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) == entry.uncompressedSize;
}

// Where no exchange is possible: moves what stands at `path` to `aside`, then
// `incoming` to `path`; when the second rename fails, the first is undone. For the
// moment between the two `path` is empty, which Recover puts right should the run end
// there. False, logged with the path and the reason, when either rename fails.
bool ReplaceInTwoRenames(const std::string& path, const std::string& aside, const std::string& incoming,
                         const char* asideFailure, const char* incomingFailure) {
  if (::rename(path.c_str(), aside.c_str()) != 0) {
    LogFailure(asideFailure, path, errno);
    return false;
  }
  if (::rename(incoming.c_str(), path.c_str()) != 0) {
    LogFailure(incomingFailure, path, errno);
    ::rename(aside.c_str(), path.c_str());
    return false;
  }
  return true;
}

}  // namespace

// --- InstallLock -------------------------------------------------------------------

InstallLock::~InstallLock() {
  if (m_fd >= 0) ::close(m_fd);  // closing the last descriptor releases the lock
}

int InstallLock::DefaultLock(int fd, int operation) { return ::flock(fd, operation); }

int InstallLock::WaitForLock(std::chrono::steady_clock::time_point deadline, LockFunction lock) {
  for (;;) {
    if (lock(m_fd, LOCK_EX | LOCK_NB) == 0) return 0;
    if (errno != EWOULDBLOCK && errno != EINTR) return errno;
    if (std::chrono::steady_clock::now() >= deadline) return EWOULDBLOCK;
    std::this_thread::sleep_for(kLockPoll);
  }
}

Status InstallLock::Acquire(const std::string& folder, const std::string& fallbackName,
                            std::chrono::milliseconds timeout, LockFunction lock) {
  m_timedOut = false;
  if (m_fd >= 0) ::close(m_fd);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string path = folder;
  m_fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  int rc = m_fd >= 0 ? WaitForLock(deadline, lock) : errno;
  if (rc == EISDIR || rc == ENOTSUP || rc == EOPNOTSUPP) {
    // HFS, SMB and FAT lock no folders: a hidden file in it then stands for it. Never
    // through a link, which could point the lock anywhere.
    ::close(m_fd);
    path = folder + "/" + fallbackName;
    m_fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    rc = m_fd >= 0 ? WaitForLock(deadline, lock) : errno;
  }
  if (rc == 0) return kStatusOk;
  m_timedOut = rc == EWOULDBLOCK;
  if (!m_timedOut) LogFailure("Could not lock", path, rc);
  if (m_fd >= 0) ::close(m_fd);
  m_fd = -1;
  return kStatusFail;
}

// --- StagedInstall -----------------------------------------------------------------

StagedInstall::~StagedInstall() { Discard(); }

std::string StagedInstall::StagingPrefix() const { return StagingPrefixFor(m_bundleName); }
std::string StagedInstall::SetAsidePath() const { return SetAsidePathFor(m_root, m_bundleName); }

bool StagedInstall::RemoveTree(const std::string& path) {
  std::string failed;
  std::vector<std::string> otherMounts;
  const int rc = varnesk::RemoveTree(path, failed, otherMounts);
  // Said once a run: the staging folder that held a bundle is removed once more at
  // its end, and the mount point is still there.
  static std::set<std::string> told;
  for (const std::string& mount : otherMounts) {
    if (told.insert(mount).second) {
      ORV_LOG_ERROR("Left %{public}s in place: another file system is mounted there", mount.c_str());
    }
  }
  if (rc != 0) LogFailure("Could not remove", failed, rc);
  return rc == 0;
}

bool StagedInstall::HoldsRunningProgram(const std::string& folder) {
  return IsOneOf(folder, FoldersOfThisProgram());
}

Status StagedInstall::SparesRunningProgram(const std::string& root, const std::string& bundleName) {
  const std::set<std::pair<dev_t, ino_t>> folders = FoldersOfThisProgram();
  const std::string bundle = root + "/" + bundleName;
  const char* what = "replace";
  std::string held = IsOneOf(bundle, folders) ? bundle : std::string();
  // Recovery puts the set-aside bundle in the bundle's place or removes it, and removes
  // every staging folder a run left.
  std::vector<std::string> removed = StagingLeftovers(root, bundleName);
  removed.push_back(SetAsidePathFor(root, bundleName));
  for (const std::string& folder : removed) {
    if (held.empty() && IsOneOf(folder, folders)) {
      held = folder;
      what = "remove";
    }
  }
  if (held.empty()) return kStatusOk;
  ORV_LOG_ERROR("Could not %{public}s %{public}s: the running installer lies in it", what, held.c_str());
  return kStatusFail;
}

void StagedInstall::Recover(const std::string& root, const std::string& bundleName) {
  for (const std::string& leftover : StagingLeftovers(root, bundleName)) RemoveLeftover(leftover);
  // A run killed between setting the old bundle aside and renaming the new one in
  // leaves no bundle: the old one goes back. With a bundle in place the swap was done.
  const std::string bundle = root + "/" + bundleName;
  const std::string setAside = SetAsidePathFor(root, bundleName);
  if (!Exists(setAside)) return;
  if (!Exists(bundle)) {
    if (::rename(setAside.c_str(), bundle.c_str()) == 0) {
      FlushAfterRename(root);
    } else {
      LogFailure("Could not put back", setAside, errno);
    }
  } else {
    RemoveTree(setAside);
  }
}

bool StagedInstall::EnoughSpace(const std::string& root,
                                const std::vector<zip::CentralEntry>& entries,
                                std::uint64_t& needed, std::uint64_t& available) {
  needed = 0;
  available = 0;
  struct statvfs fs {};
  if (::statvfs(root.c_str(), &fs) != 0) return true;
  const std::uint64_t block = fs.f_frsize > 0 ? fs.f_frsize : 4096;
  // Every file takes whole blocks, every folder at least one; links take next to none.
  for (const zip::CentralEntry& entry : entries) {
    if (entry.IsDirectory()) {
      needed += block;
    } else if (!entry.IsSymlink()) {
      needed += (std::uint64_t{entry.uncompressedSize} + block - 1) / block * block;
    }
  }
  available = std::uint64_t{fs.f_bavail} * block;
  return needed <= available;
}

bool StagedInstall::Begin(const std::string& root, const std::string& bundleName,
                          std::shared_ptr<const EntryPolicy> policy) {
  Discard();
  m_root = root;
  m_bundleName = bundleName;
  const std::string folder = root + "/" + StagingPrefix() + std::to_string(::getpid());
  RemoveTree(folder);
  // Only this user may enter it while it is being filled.
  if (::mkdir(folder.c_str(), 0700) != 0) {
    LogFailure("Could not create", folder, errno);
    return false;
  }
  m_folder = folder;
  m_folderFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (m_folderFd < 0) {
    LogFailure("Could not open", folder, errno);
    Discard();
    return false;
  }
  // Tells Recover in any other run that this folder is alive. Where folders cannot be
  // locked, the lock on the install folder alone keeps other runs out.
  ::flock(m_folderFd, LOCK_EX | LOCK_NB);
  m_policy = std::move(policy);
  return true;
}

std::string StagedInstall::StagedBundle() const {
  return m_folder.empty() || !m_previous.empty() ? std::string() : m_folder + "/" + m_bundleName;
}

bool StagedInstall::Verify(const std::string& executable, std::string& reason) const {
  const std::string bundle = StagedBundle();
  if (bundle.empty() || !m_policy || m_policy->Directory().entries.empty() || m_folderFd < 0) {
    reason = "nothing staged";
    return false;
  }
  // Each entry where the policy says it lands, looked up from the staging folder (not
  // from "/" each time), as what the policy says it is.
  const ArchiveDirectory& directory = m_policy->Directory();
  std::string path;  // one buffer for every entry's path
  for (std::size_t i = 0; i < directory.entries.size(); ++i) {
    const EntryVerdict& verdict = m_policy->Verdicts()[i];
    path.assign(m_bundleName);
    if (!verdict.path.empty()) path.append("/").append(verdict.path);
    if (verdict.Refused()) {
      reason = verdict.refusal;
    } else if (IsAsStored(m_folderFd, path, directory.entries[i], verdict.kind, directory.links, reason)) {
      continue;
    }
    reason = m_folder + "/" + directory.entries[i].name + ": " + reason;
    return false;
  }
  // Where the links lead was checked on this same directory before anything was
  // unpacked; each link on disk has just been matched against its stored target.
  struct stat exe {};
  if (::stat((bundle + "/" + executable).c_str(), &exe) == 0 && S_ISREG(exe.st_mode) &&
      (exe.st_mode & S_IXUSR) != 0) {
    return true;
  }
  reason = bundle + "/" + executable + ": not an executable file";
  return false;
}

bool StagedInstall::MakeDurable() const {
  std::string failed;
  const int rc = m_folderFd < 0 ? EBADF : FlushTree(m_folderFd, m_policy->Directory().entries, failed);
  if (rc != 0) LogFailure("Could not flush", m_folder + "/" + failed, rc);
  return rc == 0;
}

bool StagedInstall::SwapIntoPlace(ExchangeFunction exchange) {
  const std::string staged = StagedBundle();
  if (staged.empty()) return false;
  const std::string bundle = m_root + "/" + m_bundleName;
  if (!Exists(bundle)) {
    if (::rename(staged.c_str(), bundle.c_str()) != 0) {
      LogFailure("Could not rename the new bundle to", bundle, errno);
      return false;
    }
    m_previous = staged;  // nothing there: the staging folder is left empty
    FlushAfterRename(m_root);
    return true;
  }
  const int swapped = exchange(staged, bundle);
  if (swapped == 0) {
    m_previous = staged;
    // Both folders changed; the bundle path's is the one that matters across a cut.
    FlushAfterRename(m_root);
    FlushAfterRename(m_folder);
    return true;
  }
  if (swapped != platform::kSwapUnsupported) {
    LogFailure("Could not exchange the new bundle with", bundle, swapped);
    return false;
  }
  // No exchange on this file system: the bundle path is empty for the moment between
  // the two renames; a run killed (or a power cut) there is put right by Recover.
  const std::string setAside = SetAsidePath();
  if (!RemoveTree(setAside) ||
      !ReplaceInTwoRenames(bundle, setAside, staged, "Could not set aside", "Could not rename the new bundle to")) {
    return false;
  }
  m_previous = setAside;
  FlushAfterRename(m_root);
  return true;
}

bool StagedInstall::PutPreviousBack(ExchangeFunction exchange) {
  if (m_previous.empty() || !Exists(m_previous)) return false;
  const std::string bundle = m_root + "/" + m_bundleName;
  // Where the new bundle waits until it is removed: the staging folder it came from.
  const std::string newAside = m_folder + "/" + m_bundleName;
  if (m_previous == newAside) {
    const int swapped = exchange(m_previous, bundle);
    if (swapped != 0) {
      LogFailure("Could not put back the previous bundle at", bundle,
                 swapped == platform::kSwapUnsupported ? ENOTSUP : swapped);
      return false;
    }
    FlushAfterRename(m_root);
    FlushAfterRename(m_folder);
  } else {
    // Set aside by SwapIntoPlace: for a moment the bundle path is empty again.
    if (!ReplaceInTwoRenames(bundle, newAside, m_previous, "Could not move the new bundle away from",
                             "Could not put back the previous bundle at")) {
      return false;
    }
    FlushAfterRename(m_root);
  }
  Discard();
  return true;
}

void StagedInstall::Discard() {
  if (!m_folder.empty()) RemoveTree(m_folder);
  if (m_folderFd >= 0) ::close(m_folderFd);  // released only once it is gone
  m_folderFd = -1;
  m_folder.clear();
  m_previous.clear();
  m_policy.reset();
}

}  // namespace varnesk
