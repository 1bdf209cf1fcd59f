#pragma once
// Starting a program that outlives the installer, in a clean state of its own.
// In platform/, at the ground: system calls behind one interface, a back end per
// system (linux/, mac/) chosen by the build; uses common/ only.
#include <signal.h>
#include <sys/types.h>

#include <string>
#include <vector>

namespace platform {

/// Starts `program` (looked up like execvp where it holds no "/") with `args` after
/// its name, in `startDir` (unless empty), with this process's environment, and does
/// not wait for it. The program starts with every signal at its default action and
/// none blocked, whatever this process holds or ignores, with standard input, output
/// and error on /dev/null and no other descriptor of this process's. 0 and its process
/// id, or the errno value of the failure (the program could not be run).
int StartProgram(const std::string& program, const std::vector<std::string>& args,
                 const std::string& startDir, pid_t& pid);

/// Holds SIGHUP, SIGINT and SIGTERM pending in the calling thread while it exists, so
/// that a closed terminal or a stop request cannot end the process between two steps
/// that must both happen; a signal that came meanwhile is delivered when it ends.
/// Meant for a process with one thread: other threads would still take them.
class HeldSignals {
 public:
  HeldSignals();
  ~HeldSignals();
  HeldSignals(const HeldSignals&) = delete;
  HeldSignals& operator=(const HeldSignals&) = delete;

  /// The held signal that came meanwhile (SIGTERM before SIGINT before SIGHUP), which
  /// ends the process once this object goes; 0 when none came.
  int Pending() const;

 private:
  bool m_held = false;
  sigset_t m_previous;  // the thread's mask before
};

}  // namespace platform
