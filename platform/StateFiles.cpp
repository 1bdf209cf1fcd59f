/*
 * Opens and rewrites the installer's files in the user's home. Path joins base, folders and name
 * with slashes. OpenStateFolder checks who owns the home folder, then walks from the base down the
 * folders, making each one and opening it without following links. ReplaceStateFile writes through
 * that folder's descriptor, so every later step stays relative to the folder that was checked.
 */
#include "platform/StateFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/FileSystem.h"
#include "platform/HomeDirectory.h"

namespace platform {
namespace {

std::string Reason(const std::string& path, int error) { return path + ": " + std::strerror(error); }

}  // namespace

std::string StateFile::Path() const {
  std::string path = base;
  for (const std::string& folder : folders) path += "/" + folder;
  return path + "/" + name;
}

int OpenStateFolder(const StateFile& file, std::string& why) {
  std::string home;
  struct stat st {};
  if (!FindHomeDirectory(home) || ::stat(home.c_str(), &st) != 0) {
    why = "no home folder";
    return -1;
  }
  if (st.st_uid != ::geteuid()) {
    why = home + " belongs to user " + std::to_string(st.st_uid) + ", not to user " + std::to_string(::geteuid());
    return -1;
  }
  int fd = ::open(file.base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // For a base of /home/u/.local/state, the loop makes /home, /home/u and /home/u/.local, skipping
  // the leading slash, and then the base itself; folders that already exist just fail mkdir and
  // are left alone.
  if (fd < 0 && errno == ENOENT) {
    // A base the user named (XDG_STATE_HOME) that does not exist yet is made, with
    // the folders above it, as the base directory rules ask.
    for (std::size_t slash = file.base.find('/', 1); slash != std::string::npos; slash = file.base.find('/', slash + 1)) {
      ::mkdir(file.base.substr(0, slash).c_str(), 0700);
    }
    ::mkdir(file.base.c_str(), 0700);
    fd = ::open(file.base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  }
  if (fd < 0) {
    why = Reason(file.base, errno);
    return -1;
  }
  std::string path = file.base;
  for (const std::string& folder : file.folders) {
    path += "/" + folder;
    // An existing folder (EEXIST) is accepted here; whether it really is a folder is settled by
    // the open below.
    if (::mkdirat(fd, folder.c_str(), 0700) != 0 && errno != EEXIST) {
      why = Reason(path, errno);
      ::close(fd);
      return -1;
    }
    // A link planted on the way would carry the files anywhere: refused (ELOOP or
    // ENOTDIR), never followed.
    const int next = ::openat(fd, folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    const int error = errno;
    ::close(fd);
    if (next < 0) {
      why = Reason(path, error);
      return -1;
    }
    fd = next;
  }
  return fd;
}

bool ReplaceStateFile(const StateFile& file, const std::string& text, std::string& why) {
  const int folder = OpenStateFolder(file, why);
  if (folder < 0) return false;
  // For the name InstallReceipt.plist and pid 4242 this is .InstallReceipt.plist.4242; a leftover
  // from an earlier process with the same id is removed first, so that O_EXCL does not fail on it.
  const std::string temporary = "." + file.name + "." + std::to_string(::getpid());
  ::unlinkat(folder, temporary.c_str(), 0);
  const int fd = ::openat(folder, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  int error = fd < 0 ? errno : 0;
  for (std::size_t done = 0; error == 0 && done < text.size();) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    // EINTR and short writes loop again from where the last write stopped.
    if (n < 0 && errno != EINTR) error = errno;
    if (n > 0) done += static_cast<std::size_t>(n);
  }
  if (error == 0) error = FlushFile(fd, false);
  if (fd >= 0) ::close(fd);
  // renameat replaces whatever stands at the name, a link included, without following it.
  if (error == 0 && ::renameat(folder, temporary.c_str(), folder, file.name.c_str()) != 0) error = errno;
  if (error == 0) error = FlushFile(folder, true);
  if (error == 0) error = FlushDevice(folder);
  if (error != 0) {
    why = Reason(file.Path(), error);
    ::unlinkat(folder, temporary.c_str(), 0);
  }
  ::close(folder);
  return error == 0;
}

}  // namespace platform
