#pragma once
// The platforms' part of StartProgram: how the new program gets its start folder.
// In platform/, at the ground: system calls behind one interface, a back end per
// system (linux/, mac/) chosen by the build; uses common/ only.
#include <spawn.h>
#include <sys/types.h>

#include <string>

namespace platform {

/// posix_spawnp of `program` in `startDir` (unless empty): 0 or the errno value.
int SpawnInFolder(pid_t& pid, const std::string& program, const std::string& startDir,
                  posix_spawn_file_actions_t& actions, const posix_spawnattr_t& attr,
                  char* const argv[], char* const envp[]);

/// Flags the platform adds to every spawn.
short ExtraSpawnFlags();

/// Adds to `actions` what closes every descriptor above 2 in the new program (where
/// ExtraSpawnFlags does not already): 0 or the errno value.
int CloseOtherDescriptors(posix_spawn_file_actions_t& actions);

}  // namespace platform
