#include "ChildProcesses.h"

#include <signal.h>
#include <spawn.h>
#include <grp.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <thread>

extern char** environ;

namespace orvtest {
namespace {

constexpr auto kPoll = std::chrono::milliseconds(5);

// Tests that start, find or end processes run in a PID namespace of their own
// (tests/helpers/isolated.sh), where the test program is process 1. Started any other
// way they would see and signal this machine's processes: each test is skipped, or
// fails where ORVALUNE_REQUIRE_ISOLATION=1.
class IsolationCheck : public ::testing::Environment {
 public:
  void SetUp() override {
    if (::getpid() == 1) return;
    const char* required = std::getenv("ORVALUNE_REQUIRE_ISOLATION");
    if (required != nullptr && std::string(required) == "1") {
      FAIL() << "not in a PID namespace of its own; run through ctest or tests/helpers/isolated.sh";
    }
    GTEST_SKIP() << "not in a PID namespace of its own; run through ctest or tests/helpers/isolated.sh";
  }
};
::testing::Environment* const kIsolationCheck = ::testing::AddGlobalTestEnvironment(new IsolationCheck);

}  // namespace

bool WaitUntil(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + kWaitDeadline;
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(kPoll);
  }
}

bool WaitUntilRunning(pid_t pid, const fs::path& program) {
  const fs::path exe = "/proc/" + std::to_string(pid) + "/exe";
  return WaitUntil([&] {
    std::error_code ec;
    return fs::read_symlink(exe, ec) == program;
  });
}

bool WaitUntilGone(pid_t pid) {
  return WaitUntil([&] { return ::kill(pid, 0) != 0; });
}

pid_t ChildProcesses::Start(const fs::path& program, const std::vector<std::string>& args) {
  std::vector<std::string> argvText = {program.string()};
  argvText.insert(argvText.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : argvText) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ) != 0) {
    ADD_FAILURE() << "cannot start " << program;
    return 0;
  }
  m_pids.push_back(pid);
  EXPECT_TRUE(WaitUntilRunning(pid, program)) << program;
  return pid;
}

pid_t ChildProcesses::StartAs(uid_t uid, gid_t gid, const fs::path& program) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgroups(0, nullptr) == 0 && ::setgid(gid) == 0 && ::setuid(uid) == 0) {
      ::execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
    }
    ::_exit(127);
  }
  if (pid < 0) {
    ADD_FAILURE() << "cannot fork";
    return 0;
  }
  m_pids.push_back(pid);
  EXPECT_TRUE(WaitUntilRunning(pid, program)) << program;
  return pid;
}

namespace {

// Runs a useradd or userdel command line; while another one holds the password or group
// file (exit status 1 or 10), tries again until the deadline.
int UserCommand(const std::string& command) {
  int status = 0;
  WaitUntil([&] {
    status = Shell(command + " >/dev/null 2>&1");
    return status != 1 && status != 10;
  });
  return status;
}

}  // namespace

// Named apart from every other run's, here and in parallel runs, whose test programs
// all are process 1 of their namespaces.
ScratchUser::ScratchUser() {
  std::random_device random;
  char suffix[9];
  std::snprintf(suffix, sizeof suffix, "%08x", static_cast<unsigned>(random()));
  m_name = std::string("orvtest-") + suffix;
  if (::geteuid() != 0) return;
  if (UserCommand("useradd --system --no-create-home --shell /usr/sbin/nologin " + m_name) != 0) return;
  if (const passwd* entry = ::getpwnam(m_name.c_str())) {
    m_uid = entry->pw_uid;
    m_gid = entry->pw_gid;
    m_ok = true;
  }
}

ScratchUser::~ScratchUser() {
  // -f: a process of the user may still be on its way out.
  if (m_ok) UserCommand("userdel -f " + m_name);
}

void ChildProcesses::Reap(pid_t pid) {
  // Done once reaped, here or before (ECHILD).
  WaitUntil([&] {
    const pid_t reaped = ::waitpid(pid, nullptr, WNOHANG);
    return reaped == pid || (reaped < 0 && errno == ECHILD);
  });
  m_pids.erase(std::remove(m_pids.begin(), m_pids.end(), pid), m_pids.end());
}

void ChildProcesses::KillAll() {
  for (pid_t pid : m_pids) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  m_pids.clear();
}

ChildProcesses::~ChildProcesses() { KillAll(); }

}  // namespace orvtest
