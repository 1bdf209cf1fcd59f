#include "platform/Launch.h"

#include <fcntl.h>
#include <pthread.h>
#include <spawn.h>

#include <cerrno>

#include "platform/StartFolder.h"

extern char** environ;

namespace platform {
namespace {

// Frees a spawn attribute or file-action set on every way out.
struct SpawnSetup {
  SpawnSetup() {
    attrOk = ::posix_spawnattr_init(&attr) == 0;
    actionsOk = ::posix_spawn_file_actions_init(&actions) == 0;
  }
  ~SpawnSetup() {
    if (attrOk) ::posix_spawnattr_destroy(&attr);
    if (actionsOk) ::posix_spawn_file_actions_destroy(&actions);
  }
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  bool attrOk = false;
  bool actionsOk = false;
};

}  // namespace

int StartProgram(const std::string& program, const std::vector<std::string>& args,
                 const std::string& startDir, pid_t& pid) {
  pid = 0;
  SpawnSetup setup;
  if (!setup.attrOk || !setup.actionsOk) return ENOMEM;
  // Whatever this process blocks or ignores (SIGPIPE, SIGXFSZ, the held stop
  // signals), the program starts with an empty mask and every default action. (The
  // sigset calls are macros on macOS: never qualified with "::".)
  sigset_t none;
  sigset_t all;
  sigemptyset(&none);
  sigfillset(&all);
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | ExtraSpawnFlags();
  int rc = ::posix_spawnattr_setsigmask(&setup.attr, &none);
  if (rc == 0) rc = ::posix_spawnattr_setsigdefault(&setup.attr, &all);
  if (rc == 0) rc = ::posix_spawnattr_setflags(&setup.attr, flags);
  if (rc != 0) return rc;
  // The program holds nothing of this process's: its standard streams go to /dev/null
  // (a caller that reads this process's output to its end is not kept waiting by the
  // program), and every other descriptor is closed.
  const int streams[] = {O_RDONLY, O_WRONLY, O_WRONLY};
  for (int fd = 0; fd <= 2 && rc == 0; ++fd) {
    rc = ::posix_spawn_file_actions_addopen(&setup.actions, fd, "/dev/null", streams[fd], 0);
  }
  if (rc == 0) rc = CloseOtherDescriptors(setup.actions);
  if (rc != 0) return rc;

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  return SpawnInFolder(pid, program, startDir, setup.actions, setup.attr, argv.data(), environ);
}

HeldSignals::HeldSignals() {
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGHUP);
  sigaddset(&stops, SIGINT);
  sigaddset(&stops, SIGTERM);
  m_held = ::pthread_sigmask(SIG_BLOCK, &stops, &m_previous) == 0;
}

int HeldSignals::Pending() const {
  sigset_t pending;
  if (!m_held || ::sigpending(&pending) != 0) return 0;
  for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
    if (sigismember(&pending, signal) == 1) return signal;
  }
  return 0;
}

HeldSignals::~HeldSignals() {
  if (m_held) ::pthread_sigmask(SIG_SETMASK, &m_previous, nullptr);
}

}  // namespace platform
