#include "extract/DiskTree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <utility>

#include "platform/FileSystem.h"

namespace varnesk {
namespace {

// Folders kept open on the way down; deeper ones are closed and found again through
// "..", so that a tree of any depth needs no more descriptors than this.
constexpr std::size_t kOpenLevels = 32;

// One folder on the way down.
struct Level {
  std::string name;  // in the folder above
  dev_t dev = 0;     // recognises it again when it is reached through ".."
  ino_t ino = 0;
  int fd = -1;       // -1 while it lies too far above the walk
  std::vector<std::string> pending;  // entries still to remove
  bool keeps = false;  // something below stays, so the folder stays too
};

// Removes one tree, depth first, without recursion: `m_levels` is the way down from the
// folder that holds the tree's top, `m_prefix` its path followed by "/".
class TreeRemoval {
 public:
  TreeRemoval(std::string prefix, std::vector<std::string>& otherMounts)
      : m_prefix(std::move(prefix)), m_otherMounts(otherMounts) {}

  int Run(int holderFd, const std::string& name, std::string& failed) {
    struct stat holder {};
    if (::fstat(holderFd, &holder) != 0) return Fail(errno, m_prefix + name, failed);
    m_dev = holder.st_dev;
    m_mount = platform::MountOf(holderFd, "");
    m_levels.push_back({std::string(), holder.st_dev, holder.st_ino, holderFd, {name}, false});
    while (!m_levels.empty()) {
      Level& top = m_levels.back();
      if (top.pending.empty()) {
        if (!Leave(failed)) break;
        continue;
      }
      const std::string child = std::move(top.pending.back());
      top.pending.pop_back();
      RemoveEntry(child, failed);
    }
    for (std::size_t i = 1; i < m_levels.size(); ++i) {
      if (m_levels[i].fd >= 0) ::close(m_levels[i].fd);
    }
    return m_error;
  }

 private:
  int Fail(int error, const std::string& path, std::string& failed) {
    if (m_error == 0) {
      m_error = error;
      failed = path;
    }
    return m_error;
  }

  // A failure below `level`: it stays, and so does everything above it.
  void Keep(Level& level, int error, const std::string& path, std::string& failed) {
    Fail(error, path, failed);
    level.keeps = true;
  }

  // Removes the entry `name` of the deepest level: a file at once, a folder by going
  // into it.
  void RemoveEntry(const std::string& name, std::string& failed) {
    Level& top = m_levels.back();
    struct stat st {};
    if (::fstatat(top.fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) Keep(top, errno, m_prefix + name, failed);
      return;
    }
    if (!S_ISDIR(st.st_mode)) {
      if (::unlinkat(top.fd, name.c_str(), 0) != 0 && errno != ENOENT) Keep(top, errno, m_prefix + name, failed);
      return;
    }
    const std::uint64_t mount = platform::MountOf(top.fd, name.c_str());
    if (st.st_dev != m_dev || (mount != 0 && m_mount != 0 && mount != m_mount)) {
      // Another file system is mounted here: neither it nor anything in it is ours.
      m_otherMounts.push_back(m_prefix + name);
      top.keeps = true;
      return;
    }
    Enter(name, st, failed);
  }

  void Enter(const std::string& name, const struct stat& st, std::string& failed) {
    Level& top = m_levels.back();
    // A folder of ours that we may not list or change is opened up first: it is about
    // to go, and nothing below it could be removed otherwise.
    if (st.st_uid == ::geteuid() && (st.st_mode & S_IRWXU) != S_IRWXU) {
      ::fchmodat(top.fd, name.c_str(), (st.st_mode & 07777) | S_IRWXU, 0);
    }
    Level level{name, st.st_dev, st.st_ino, -1, {}, false};
    level.fd = ::openat(top.fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat opened {};
    if (level.fd >= 0 && (::fstat(level.fd, &opened) != 0 || opened.st_dev != st.st_dev ||
                          opened.st_ino != st.st_ino)) {
      ::close(level.fd);  // replaced since it was looked at: left for another run
      level.fd = -1;
      errno = EBUSY;
    }
    if (level.fd < 0 || !List(level)) {
      Keep(top, errno, m_prefix + name, failed);
      if (level.fd >= 0) ::close(level.fd);
      return;
    }
    if (m_levels.size() > kOpenLevels) {
      ::close(top.fd);  // found again through ".." on the way back
      top.fd = -1;
    }
    m_prefix += name + "/";
    m_levels.push_back(std::move(level));
  }

  static bool List(Level& level) {
    DIR* dir = ::fdopendir(::dup(level.fd));
    if (dir == nullptr) return false;
    errno = 0;
    while (const dirent* entry = ::readdir(dir)) {
      const std::string child = entry->d_name;
      if (child != "." && child != "..") level.pending.push_back(child);
    }
    const int error = errno;
    ::closedir(dir);
    errno = error;
    return error == 0;
  }

  // The deepest level is empty: goes back up and removes it there. False when the
  // folder above cannot be found again (the tree was moved meanwhile): the walk stops.
  bool Leave(std::string& failed) {
    Level done = std::move(m_levels.back());
    m_levels.pop_back();
    if (m_levels.empty()) return true;  // the holder: not ours to close or remove
    m_prefix.resize(m_prefix.size() - done.name.size() - 1);
    Level& up = m_levels.back();
    if (up.fd < 0) {
      up.fd = ::openat(done.fd, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      struct stat st {};
      if (up.fd < 0 || ::fstat(up.fd, &st) != 0 || st.st_dev != up.dev || st.st_ino != up.ino) {
        Fail(up.fd < 0 ? errno : ESTALE, m_prefix.substr(0, m_prefix.size() - 1), failed);
        ::close(done.fd);
        return false;
      }
    }
    ::close(done.fd);
    if (done.keeps) {
      up.keeps = true;
    } else if (::unlinkat(up.fd, done.name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
      Keep(up, errno, m_prefix + done.name, failed);
    }
    return true;
  }

  std::string m_prefix;
  std::vector<std::string>& m_otherMounts;
  std::vector<Level> m_levels;
  dev_t m_dev = 0;
  std::uint64_t m_mount = 0;
  int m_error = 0;
};

// Flushes one path below `folderFd`.
int FlushAt(int folderFd, const std::string& path, bool isFolder) {
  const int fd = ::openat(folderFd, path.c_str(),
                          O_RDONLY | O_NOFOLLOW | O_CLOEXEC | (isFolder ? O_DIRECTORY : 0));
  if (fd < 0) return errno;
  struct stat st {};
  int rc = ::fstat(fd, &st) == 0 ? 0 : errno;
  // fdatasync leaves a mode set after the data out: those files carry an execute bit.
  if (rc == 0) rc = platform::FlushFile(fd, isFolder || (st.st_mode & 0111) != 0);
  ::close(fd);
  return rc;
}

}  // namespace

int RemoveTree(const std::string& path, std::string& failed, std::vector<std::string>& otherMounts) {
  std::string trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  const std::size_t slash = trimmed.find_last_of('/');
  const std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : trimmed.substr(0, slash);
  const std::string name = slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
  const int parentFd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (parentFd < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return 0;  // nothing can stand there
    failed = trimmed;  // what could not be removed, whatever stood in the way
    return errno;
  }
  TreeRemoval removal(slash == std::string::npos ? std::string() : trimmed.substr(0, slash + 1), otherMounts);
  const int rc = removal.Run(parentFd, name, failed);
  ::close(parentFd);
  return rc;
}

int FlushTree(int folderFd, const std::vector<zip::CentralEntry>& entries, std::string& failed) {
  std::vector<std::string> folders;
  for (const zip::CentralEntry& entry : entries) {
    if (entry.IsSymlink()) continue;  // a link lives in its folder's entries
    std::string path = entry.name.substr(std::min(entry.name.find_first_not_of('/'), entry.name.size()));
    if (entry.IsDirectory()) {
      if (!path.empty()) path.pop_back();
      if (!path.empty()) folders.push_back(path);
      continue;
    }
    if (const int rc = FlushAt(folderFd, path, false)) {
      failed = path;
      return rc;
    }
    // Folders that only files name are flushed like the others.
    for (std::size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1)) {
      folders.push_back(path.substr(0, slash));
    }
  }
  std::sort(folders.begin(), folders.end());
  folders.erase(std::unique(folders.begin(), folders.end()), folders.end());
  // Deepest first: a folder's own entry in its parent is flushed after what it holds.
  std::stable_sort(folders.begin(), folders.end(), [](const std::string& a, const std::string& b) {
    return std::count(a.begin(), a.end(), '/') > std::count(b.begin(), b.end(), '/');
  });
  folders.push_back(".");
  for (const std::string& folder : folders) {
    if (const int rc = FlushAt(folderFd, folder, true)) {
      failed = folder;
      return rc;
    }
  }
  // The drive writes all of it before anything that comes later: the exchange.
  if (const int rc = platform::OrderWrites(folderFd)) {
    failed = ".";
    return rc;
  }
  return 0;
}

}  // namespace varnesk
