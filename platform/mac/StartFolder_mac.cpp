#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/StartFolder.h"

namespace platform {

int SpawnInFolder(pid_t& pid, const std::string& program, const std::string& startDir,
                  posix_spawn_file_actions_t& actions, const posix_spawnattr_t& attr,
                  char* const argv[], char* const envp[]) {
  if (startDir.empty()) return ::posix_spawnp(&pid, program.c_str(), &actions, &attr, argv, envp);
  if (__builtin_available(macOS 10.15, *)) {
    const int rc = ::posix_spawn_file_actions_addchdir_np(&actions, startDir.c_str());
    if (rc != 0) return rc;
    return ::posix_spawnp(&pid, program.c_str(), &actions, &attr, argv, envp);
  }
  // Older systems cannot set the child's folder: this process steps into it for the
  // spawn and back (the installer has one thread when it starts the client).
  const int here = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (here < 0) return errno;
  int rc = ::chdir(startDir.c_str()) == 0 ? 0 : errno;
  if (rc == 0) rc = ::posix_spawnp(&pid, program.c_str(), &actions, &attr, argv, envp);
  ::fchdir(here);
  ::close(here);
  return rc;
}

// Only the descriptors the file actions open (0 to 2, on /dev/null) reach the program,
// whether or not the others were opened close-on-exec (a caller's, POCO's and the
// system libraries' included).
short ExtraSpawnFlags() { return POSIX_SPAWN_CLOEXEC_DEFAULT; }

int CloseOtherDescriptors(posix_spawn_file_actions_t&) { return 0; }

}  // namespace platform
