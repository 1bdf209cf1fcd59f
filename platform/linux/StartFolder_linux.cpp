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

// Every descriptor of this program is opened close-on-exec.
short ExtraSpawnFlags() { return 0; }

}  // namespace platform
