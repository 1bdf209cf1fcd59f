#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/FileSystem.h"

#ifndef STATX_MNT_ID
#define STATX_MNT_ID 0x1000U  // Linux 5.8 and later; older kernels leave it out of the answer
#endif

namespace platform {

std::uint64_t MountOf(int dirFd, const char* name) {
  struct statx st {};
  const int flags = AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT | (*name == '\0' ? AT_EMPTY_PATH : 0);
  if (::statx(dirFd, name, flags, STATX_MNT_ID, &st) != 0) return 0;
  if ((st.stx_mask & STATX_MNT_ID) != 0) return st.stx_mnt_id;
  // No mount ids: the device at least tells another file system apart.
  return (std::uint64_t{st.stx_dev_major} << 32 | st.stx_dev_minor) + 1;
}

int ExchangePaths(const std::string& first, const std::string& second) {
  if (::renameat2(AT_FDCWD, first.c_str(), AT_FDCWD, second.c_str(), RENAME_EXCHANGE) == 0) return 0;
  // Older kernels and some file systems (network, FUSE) know no exchange.
  if (errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP) return kSwapUnsupported;
  return errno;
}

void StartWriteOut(int fd) {
  // Queues the dirty pages for writing and returns: the device works while the
  // workers unpack the next files. It promises nothing about metadata or the drive's
  // cache; FlushFile waits for all of that later.
  ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
}

int FlushFile(int fd, bool attributes) {
  // fdatasync writes the data and what is needed to read it back (size, blocks), not
  // the mode or times; fsync writes everything. Both end with a flush of the drive's
  // write cache on every file system that mounts with barriers, which is the default.
  const int rc = attributes ? ::fsync(fd) : ::fdatasync(fd);
  return rc == 0 ? 0 : errno;
}

// FlushFile already emptied the drive's cache: what it flushed is on the medium.
int OrderWrites(int) { return 0; }
int FlushDevice(int) { return 0; }

}  // namespace platform
