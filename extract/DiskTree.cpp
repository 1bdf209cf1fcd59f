#include "extract/DiskTree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/FileSystem.h"

namespace varnesk {
namespace {

// Removes `name` in the folder `dirFd`; `path` names it in messages.
int RemoveAt(int dirFd, const std::string& name, const std::string& path, std::string& failed) {
  struct stat st {};
  if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return 0;
    failed = path;
    return errno;
  }
  const bool ours = st.st_uid == ::geteuid();
  if (S_ISDIR(st.st_mode)) {
    // A folder of ours that we may not list or change is opened up first: it is about
    // to go, and nothing below it could be removed otherwise.
    if (ours && (st.st_mode & S_IRWXU) != S_IRWXU) {
      ::fchmodat(dirFd, name.c_str(), (st.st_mode & 07777) | S_IRWXU, 0);
    }
    const int fd = ::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      failed = path;
      return errno;
    }
    std::vector<std::string> names;
    if (DIR* dir = ::fdopendir(::dup(fd))) {
      while (const dirent* entry = ::readdir(dir)) {
        const std::string child = entry->d_name;
        if (child != "." && child != "..") names.push_back(child);
      }
      ::closedir(dir);
    }
    int first = 0;
    for (const std::string& child : names) {
      const int rc = RemoveAt(fd, child, path + "/" + child, failed);
      if (first == 0) first = rc;
    }
    ::close(fd);
    if (first != 0) return first;
  }
  if (::unlinkat(dirFd, name.c_str(), S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0) == 0 || errno == ENOENT) {
    return 0;
  }
  failed = path;
  return errno;
}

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

int RemoveTree(const std::string& path, std::string& failed) {
  const std::size_t slash = path.find_last_of('/');
  const std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  const int parentFd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (parentFd < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return 0;  // nothing can stand there
    failed = parent;
    return errno;
  }
  const int rc = RemoveAt(parentFd, name, path, failed);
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
