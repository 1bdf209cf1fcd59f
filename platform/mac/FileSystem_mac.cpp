#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/FileSystem.h"

#ifndef F_BARRIERFSYNC
#define F_BARRIERFSYNC 85  // in the SDKs of macOS 10.14 and later; older kernels refuse it
#endif

namespace platform {

std::uint64_t MountOf(int dirFd, const char* name) {
  // Every mount has a device of its own here: no bind mounts.
  struct stat st {};
  const int rc = *name == '\0' ? ::fstat(dirFd, &st) : ::fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW);
  return rc == 0 ? std::uint64_t{static_cast<std::uint32_t>(st.st_dev)} + 1 : 0;
}

int ExchangePaths(const std::string& first, const std::string& second) {
  // renamex_np came with macOS 10.12; older systems take the rename-aside path.
  if (__builtin_available(macOS 10.12, *)) {
    if (::renamex_np(first.c_str(), second.c_str(), RENAME_SWAP) == 0) return 0;
    if (errno == ENOTSUP || errno == EINVAL) return kSwapUnsupported;
    return errno;
  }
  return kSwapUnsupported;
}

// No call starts the write-out early without waiting: fsync does it all.
void StartWriteOut(int) {}

int FlushFile(int fd, bool) {
  // fsync hands the data and the metadata to the drive, which may still hold them in
  // its cache: OrderWrites and FlushDevice take care of that, once for all files.
  return ::fsync(fd) == 0 ? 0 : errno;
}

int OrderWrites(int fd) {
  // A barrier: the drive writes what it has before anything sent later, without
  // emptying its cache. File systems that cannot (HFS+, older systems) refuse it, and
  // the full flush gives the same order at a higher price.
  if (::fcntl(fd, F_BARRIERFSYNC) == 0) return 0;
  return FlushDevice(fd);
}

int FlushDevice(int fd) {
  // Empties the drive's cache; file systems that cannot (some network ones) refuse,
  // and fsync is then the most the system offers.
  if (::fcntl(fd, F_FULLFSYNC) == 0) return 0;
  return ::fsync(fd) == 0 ? 0 : errno;
}

}  // namespace platform
