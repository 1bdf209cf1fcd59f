#include "platform/StartFolder.h"

namespace platform {

int SpawnInFolder(pid_t& pid, const std::string& program, const std::string& startDir,
                  posix_spawn_file_actions_t& actions, const posix_spawnattr_t& attr,
                  char* const argv[], char* const envp[]) {
  if (!startDir.empty()) {
    const int rc = ::posix_spawn_file_actions_addchdir_np(&actions, startDir.c_str());
    if (rc != 0) return rc;
  }
  // glibc reports a program that cannot be run (or a folder that cannot be entered)
  // here, from the child, before it returns.
  return ::posix_spawnp(&pid, program.c_str(), &actions, &attr, argv, envp);
}

short ExtraSpawnFlags() { return 0; }

// This program opens its own descriptors close-on-exec, but a caller may hand it
// others (a pipe, a socket): none of them reaches the program.
int CloseOtherDescriptors(posix_spawn_file_actions_t& actions) {
  return ::posix_spawn_file_actions_addclosefrom_np(&actions, 3);
}

}  // namespace platform
