// Fault tests of the installation as a transaction, with the built installer in a
// fresh HOME each: killed at many moments, a full disk, two installers at once, another
// user's client; and the build's archive check against archives whose local headers
// and central directory disagree (the installer reads the local headers, so such an
// archive could unpack something the directory never names).
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <thread>

#include "ArchiveFixtures.h"
#include "ChildProcesses.h"
#include "InstallerRuns.h"
#include "RootedInstaller.h"
#include "TestSupport.h"
#include "archive/ZipLayout.h"

namespace {

using orvtest::fs::path;
namespace zip = varnesk::zip;

const char* const kName = "OrvaluneClient_V2A7F000001I00000001.app";
const char* const kOldMarker = "Contents/Resources/old-marker";

// What the archive holds, to judge a bundle on disk complete.
struct ArchiveListing {
  std::vector<zip::CentralEntry> entries;
  std::map<std::string, std::string> linkTargets;
  std::uint64_t blocksNeeded = 0;  // as the installer counts them, in 4 KiB blocks
};

const ArchiveListing& Listing() {
  static const ArchiveListing listing = [] {
    ArchiveListing l;
    const std::vector<unsigned char> bytes = orvtest::ReadBytes(ORVALUNE_TEST_CLIENT_ARCHIVE);
    zip::EndRecord end;
    std::string error;
    if (!zip::FindEndRecord(bytes.data(), bytes.size(), 0, end) ||
        !zip::ReadCentralDirectory(bytes, end, l.entries, error)) {
      ADD_FAILURE() << "cannot read the client archive " << error;
    }
    for (const auto& e : l.entries) {
      if (e.IsSymlink()) zip::ReadStoredData(bytes, e, l.linkTargets[e.name]);
      if (e.IsDirectory()) l.blocksNeeded += 1;
      if (!e.IsDirectory() && !e.IsSymlink()) l.blocksNeeded += (e.uncompressedSize + 4095) / 4096;
    }
    return l;
  }();
  return listing;
}

enum class State { kMissing, kIncomplete, kOld, kNew };

const char* StateName(State s) {
  switch (s) {
    case State::kMissing: return "missing";
    case State::kIncomplete: return "incomplete";
    case State::kOld: return "complete old";
    case State::kNew: return "complete new";
  }
  return "?";
}

// Whether the bundle below `desktop` is a complete install, and which one (the previous
// install carries a marker file the archive does not have).
State BundleState(const path& desktop) {
  const path bundle = desktop / "Orvalune Client.app";
  struct stat st {};
  if (::lstat(bundle.c_str(), &st) != 0) return State::kMissing;
  for (const zip::CentralEntry& e : Listing().entries) {
    std::string rel = e.name;
    if (e.IsDirectory()) rel.pop_back();
    const path p = desktop / rel;
    if (::lstat(p.c_str(), &st) != 0) return State::kIncomplete;
    std::error_code ec;  // the bundle may be swapped while it is looked at
    if (e.IsDirectory() ? !S_ISDIR(st.st_mode)
        : e.IsSymlink()  ? !S_ISLNK(st.st_mode) || orvtest::fs::read_symlink(p, ec) != Listing().linkTargets.at(e.name)
                         : !S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) != e.uncompressedSize) {
      return State::kIncomplete;
    }
  }
  if (::stat((bundle / "Contents/MacOS/OrvaluneClient").c_str(), &st) != 0 || (st.st_mode & 0100) == 0) {
    return State::kIncomplete;
  }
  std::error_code ec;
  return orvtest::fs::exists(bundle / kOldMarker, ec) ? State::kOld : State::kNew;
}

class FaultTest : public orvtest::InstallerRuns {
 protected:
  void TearDown() override {
    InstallerRuns::TearDown();  // the clients that run from a small disk go first
    m_disk.reset();
  }

  State Now() const { return BundleState(home / "Desktop"); }
  void MarkOld() { orvtest::WriteFile(Bundle() / kOldMarker, "old"); }

  std::unique_ptr<orvtest::ScopedTmpfs> m_disk;  // a small Desktop, where a test mounts one

};

TEST_F(FaultTest, KilledAtAnyMomentLeavesTheOldOrTheNewInstallAndARerunCompletes) {
  orvtest::fs::create_directories(home / "Desktop");
  ASSERT_EQ(Install(kName), 1);

  // One run watched throughout: at no moment is the bundle anything but complete. It
  // also times the run: when the new bundle was first seen in place, and the exit.
  Listing();
  MarkOld();
  using Clock = std::chrono::steady_clock;
  std::atomic<bool> done{false};
  std::map<State, int> seen;
  const Clock::time_point start = Clock::now();
  Clock::duration swapSeen{};
  std::thread watcher([&] {
    while (!done) {
      const State state = Now();
      if (state == State::kNew && seen[State::kNew] == 0) swapSeen = Clock::now() - start;
      ++seen[state];
    }
  });
  const pid_t watched = Spawn(kName);
  int watchedStatus = 0;
  ::waitpid(watched, &watchedStatus, 0);
  const Clock::duration end = Clock::now() - start;
  done = true;
  watcher.join();
  EXPECT_TRUE(WIFEXITED(watchedStatus) && WEXITSTATUS(watchedStatus) == 1);
  EXPECT_EQ(seen[State::kIncomplete] + seen[State::kMissing], 0)
      << "watched " << seen[State::kOld] << " old, " << seen[State::kNew] << " new";
  EXPECT_GT(seen[State::kOld], 0);
  ASSERT_GT(seen[State::kNew], 0);

  // Kills at moments taken from that run: ten over the unpacking and the flushes, five
  // close around the swap, and six from the swap to past the exit (ending clients,
  // removal, the launch), where a run may be killed too.
  const auto ms = [](Clock::duration d) {
    return static_cast<double>(std::chrono::duration_cast<std::chrono::microseconds>(d).count()) / 1000;
  };
  // The watcher slows the run it watches: the moments are scaled to the median length
  // of three unwatched runs.
  std::vector<double> lengths;
  for (int i = 0; i < 3; ++i) {
    MarkOld();
    const Clock::time_point unwatchedStart = Clock::now();
    ::waitpid(Spawn(kName), nullptr, 0);
    lengths.push_back(ms(Clock::now() - unwatchedStart));
  }
  std::sort(lengths.begin(), lengths.end());
  const double endMs = lengths[1];
  const double swapMs = std::min(ms(swapSeen) * endMs / std::max(ms(end), 1.0), endMs);
  std::printf("run: swap after about %.1f ms, exit after %.1f ms\n", swapMs, endMs);
  std::vector<int> delaysMs;
  for (int i = 0; i < 10; ++i) delaysMs.push_back(static_cast<int>(swapMs * i / 10));
  for (const double f : {0.95, 0.98, 1.0, 1.02, 1.05}) delaysMs.push_back(static_cast<int>(swapMs * f));
  for (const double f : {0.2, 0.4, 0.6, 0.8, 1.0, 1.3}) {
    delaysMs.push_back(static_cast<int>(swapMs + (endMs - swapMs) * f));
  }
  std::map<State, int> afterKill;
  int finishedFirst = 0;
  for (const int delay : delaysMs) {
    SCOPED_TRACE("killed after " + std::to_string(delay) + " ms");
    MarkOld();
    const pid_t pid = Spawn(kName);
    std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    Signal(pid, SIGKILL);
    ASSERT_GT(pid, 0) << "the installer did not start";
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFSIGNALED(status)) ++finishedFirst;
    const State state = Now();
    ++afterKill[state];
    EXPECT_TRUE(state == State::kOld || state == State::kNew) << StateName(state);

    ASSERT_EQ(Install(kName), 1);
    EXPECT_EQ(Now(), State::kNew);
    EXPECT_EQ(DesktopNames(), std::vector<std::string>{"Orvalune Client.app"}) << "leftovers";
    OnlyClient();
  }
  std::printf("kills: %zu, complete old: %d, complete new: %d, anything else: %d, finished before the kill: %d\n",
              delaysMs.size(), afterKill[State::kOld], afterKill[State::kNew],
              afterKill[State::kIncomplete] + afterKill[State::kMissing], finishedFirst);
}

TEST_F(FaultTest, FullDiskLeavesThePreviousInstallAndItsClient) {
  // Room for one bundle and a half: the new one cannot be staged beside the old.
  const std::uint64_t oneBundle = Listing().blocksNeeded * 4096;
  m_disk = std::make_unique<orvtest::ScopedTmpfs>(home / "Desktop", oneBundle + oneBundle / 2);
  if (!m_disk->error().empty()) {
    GTEST_SKIP() << "no tmpfs can be mounted here; the file-size limit case covers the rest";
  }
  ASSERT_EQ(Install(kName), 1);
  MarkOld();
  orvtest::WriteFile(Bundle() / "kept-by-the-user", "mine");
  const pid_t running = OnlyClient().pid;

  EXPECT_EQ(Install(kName), 0);
  EXPECT_EQ(Now(), State::kOld);
  EXPECT_EQ(orvtest::ReadFile(Bundle() / "kept-by-the-user"), "mine");
  EXPECT_EQ(OnlyClient().pid, running) << "the running client was left alone";
  EXPECT_EQ(DesktopNames(), std::vector<std::string>{"Orvalune Client.app"});

  // What the failed run said, seen through the same step in this process.
  orvtest::LogCapture log;
  orvtest::RootedInstaller installer((home / "Desktop").string());
  EXPECT_FAILED(installer.InstallInPlace(varnesk::ClientInstallerBase::EmbeddedPayload()));
  ASSERT_EQ(log.Texts().size(), 2u);
  EXPECT_EQ(log.Texts()[0].rfind("Not enough free space for Client: " +
                                     std::to_string(oneBundle) + " bytes needed, ", 0),
            0u)
      << log.Texts()[0];
  EXPECT_EQ(log.Texts()[1], "Could not put Client into place (A)");
}

TEST_F(FaultTest, WriteFailureWhileStagingLeavesThePreviousInstallAndItsClient) {
  orvtest::fs::create_directories(home / "Desktop");
  ASSERT_EQ(Install(kName), 1);
  MarkOld();
  const pid_t running = OnlyClient().pid;
  // The space check passes, but no file may grow past 64 KiB: the client cannot be written.
  EXPECT_EQ(Install(kName, ORVALUNE_TEST_UNPAUSED_INSTALLER, "ulimit -f 64"), 0);
  EXPECT_EQ(Now(), State::kOld);
  EXPECT_EQ(OnlyClient().pid, running);
  EXPECT_EQ(DesktopNames(), std::vector<std::string>{"Orvalune Client.app"}) << "staging removed";
}

TEST_F(FaultTest, TwoInstallersAtOnceEndWithOneBundleAndTheLastOnesClient) {
  orvtest::fs::create_directories(home / "Desktop");
  const std::string names[] = {"OrvaluneClient_V2A7F000001I00000001.app",
                               "OrvaluneClient_V2A7F000002I00000002.app"};
  const std::vector<std::string> args[] = {{"-ip", "127.0.0.1", "-port", "53100", "-identifyid", "1"},
                                           {"-ip", "127.0.0.2", "-port", "53100", "-identifyid", "2"}};
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    pid_t pids[2] = {Spawn(names[0]), Spawn(names[1])};
    int statuses[2] = {-1, -1};
    int last = -1;
    for (int left = 2; left > 0;) {
      for (int i = 0; i < 2; ++i) {
        if (statuses[i] == -1 && ::waitpid(pids[i], &statuses[i], WNOHANG) == pids[i]) {
          last = i;
          --left;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_EQ(WEXITSTATUS(statuses[0]), 1);
    EXPECT_EQ(WEXITSTATUS(statuses[1]), 1);
    EXPECT_EQ(Now(), State::kNew);
    EXPECT_EQ(DesktopNames(), std::vector<std::string>{"Orvalune Client.app"});
    EXPECT_EQ(OnlyClient().args, args[last]) << "the client of the installer that finished last";
  }
}

TEST_F(FaultTest, AnotherUsersClientIsLeftRunning) {
  orvtest::ScratchUser other;
  if (!other.ok()) GTEST_SKIP() << "no scratch user can be added here (needs root and useradd)";
  orvtest::ChildProcesses children;
  const path theirs = tmp.path() / "theirs" / "OrvaluneClient";
  orvtest::fs::create_directories(theirs.parent_path());
  orvtest::fs::copy_file(ORVALUNE_TEST_CLIENT, theirs);
  orvtest::fs::permissions(tmp.path(), orvtest::fs::perms(0755));
  orvtest::fs::permissions(theirs.parent_path(), orvtest::fs::perms(0755));
  const pid_t theirPid = children.StartAs(other.uid(), other.gid(), theirs);

  orvtest::fs::create_directories(home / "Desktop");
  ASSERT_EQ(Install(kName), 1);
  EXPECT_EQ(Now(), State::kNew);
  EXPECT_EQ(OnlyClient().args, (std::vector<std::string>{"-ip", "127.0.0.1", "-port", "53100",
                                                         "-identifyid", "1"}));
  EXPECT_EQ(::kill(theirPid, 0), 0) << "the other user's client still runs";
  children.KillAll();
}

// The scratch user's own HOME below the test folder, and the installer run as that user.
class AsScratchUser {
 public:
  AsScratchUser(std::string& runAs, const orvtest::ScratchUser& user, const path& home, const path& top)
      : m_user(user), m_home(home) {
    orvtest::fs::permissions(top, orvtest::fs::perms(0755));
    orvtest::fs::create_directories(home / "Desktop");
    Own(home);
    runAs = "setpriv --reuid=" + std::to_string(user.uid()) + " --regid=" +
                 std::to_string(user.gid()) + " --clear-groups --";
  }
  // Gives `path` and everything below it to the scratch user.
  void Own(const path& p) const {
    orvtest::Shell("chown -R " + std::to_string(m_user.uid()) + ":" + std::to_string(m_user.gid()) + " " +
                   orvtest::Quote(p.string()));
  }

 private:
  const orvtest::ScratchUser& m_user;
  path m_home;
};

// Sets or clears the immutable attribute; false where the file system has none.
bool SetImmutable(const path& p, bool on) {
  const int fd = ::open(p.c_str(), O_RDONLY | O_DIRECTORY);
  if (fd < 0) return false;
  int flags = 0;
  bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
  ok = ok && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  ::close(fd);
  return ok;
}

TEST_F(FaultTest, ABundleThatCannotBeReplacedLeavesTheRunningClientAlone) {
  orvtest::ScratchUser user;
  if (!user.ok()) GTEST_SKIP() << "no scratch user can be added here (needs root and useradd)";
  const AsScratchUser as(runAs, user, home, tmp.path());
  struct Row {
    const char* label;
    std::function<bool(const path& bundle)> block;  // false: not possible here
    std::function<void(const path& bundle)> unblock;
  };
  const Row rows[] = {
      {"the bundle folder is not writable",
       [](const path& b) { return ::chmod(b.c_str(), 0555) == 0; },
       [](const path& b) { ::chmod(b.c_str(), 0755); }},
      {"the bundle folder belongs to root (a run under sudo that kept HOME)",
       [](const path& b) { return ::chown(b.c_str(), 0, 0) == 0; }, [&](const path& b) { as.Own(b); }},
      {"the bundle folder is immutable", [](const path& b) { return SetImmutable(b, true); },
       [](const path& b) { SetImmutable(b, false); }},
  };
  // The user's log file and receipt, below their HOME (no syslog daemon needed).
  const orvtest::ScopedEnv state("XDG_STATE_HOME", nullptr);
  const path logFile = home / ".local/state/orvalune/OrvaluneInstaller.log";
  const path receipt = home / ".local/state/orvalune/InstallReceipt.plist";
  ASSERT_EQ(Install(kName), 1);
  const std::string firstLog = orvtest::ReadFile(logFile);
  for (const char* line : {"] Installing version 3.5.11296\n", "] Installed 3.5.11296 for server 127.0.0.1:53100 id 1",
                           "] Installation Succeeded\n"}) {
    EXPECT_NE(firstLog.find(line), std::string::npos) << line << " in " << firstLog;
  }
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    MarkOld();
    as.Own(Bundle());
    const pid_t running = OnlyClient().pid;
    if (!row.block(Bundle())) {
      std::printf("skipped here: %s\n", row.label);
      continue;
    }
    const std::string receiptBefore = orvtest::ReadFile(receipt);
    EXPECT_EQ(Install(kName), 0);
    EXPECT_EQ(OnlyClient().pid, running) << "the client that could not be replaced still runs";
    EXPECT_EQ(orvtest::ReadFile(receipt), receiptBefore) << "a failed run leaves the receipt as it was";
    const std::string log = orvtest::ReadFile(logFile);
    EXPECT_NE(log.rfind("] Installation Failed\n"), std::string::npos);
    row.unblock(Bundle());
    EXPECT_EQ(Now(), State::kOld);
    EXPECT_EQ(DesktopNames(), std::vector<std::string>{"Orvalune Client.app"});
    // Once the bundle can be replaced again, the next run does.
    EXPECT_EQ(Install(kName), 1);
    EXPECT_EQ(Now(), State::kNew);
    EXPECT_NE(OnlyClient().pid, running);
  }
}

TEST_F(FaultTest, RemovalFinishesAndLeavesAtMostOneLeftover) {
  orvtest::ScratchUser user;
  if (!user.ok()) GTEST_SKIP() << "no scratch user can be added here (needs root and useradd)";
  const AsScratchUser as(runAs, user, home, tmp.path());
  ASSERT_EQ(Install(kName), 1);
  // The user's own read-only folders, and a path longer than the system's longest.
  orvtest::WriteFile(Bundle() / "Contents/Resources/locked/inner/file", "x");
  orvtest::MakeTooDeepTree(Bundle() / "Contents/Resources/deep");
  as.Own(Bundle());
  orvtest::fs::permissions(Bundle() / "Contents/Resources/locked/inner", orvtest::fs::perms(0500));
  orvtest::fs::permissions(Bundle() / "Contents/Resources/locked", orvtest::fs::perms(0));
  // What root left that the user may not remove.
  const std::string rootsLeftover = ".Orvalune Client.app.installing-1";
  orvtest::WriteFile(home / "Desktop" / rootsLeftover / "Orvalune Client.app/file", "root's");
  for (int run = 0; run < 3; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    EXPECT_EQ(Install(kName), 1);
    EXPECT_EQ(Now(), State::kNew);
    const std::vector<std::string> expected = {rootsLeftover, "Orvalune Client.app"};
    EXPECT_EQ(DesktopNames(), expected) << "one leftover, the one that cannot be removed";
  }
  OnlyClient();
}

// The signals 1 to 31 of a process's mask or ignored set (`field` of /proc/PID/status);
// the C library's own real-time signals above them are not the installer's to reset.
std::uint64_t StandardSignals(pid_t pid, const std::string& field) {
  const std::string text = orvtest::ReadFile("/proc/" + std::to_string(pid) + "/status");
  const std::size_t at = text.find(field + ":\t");
  return at == std::string::npos ? ~0ull : std::stoull(text.substr(at + field.size() + 2, 16), nullptr, 16) & 0x7fffffffull;
}

// Runs the shipped build, whose five-second pause before the launch leaves time to
// signal it once the previous client is gone; its runs show that pause too.
TEST_F(FaultTest, StopSignalsAfterTheClientsAreEndedWaitUntilTheNewClientRuns) {
  orvtest::fs::create_directories(home / "Desktop");
  // Descriptors a caller might leave open (a pipe, a socket pair) reach the installer,
  // never the client.
  int pipeFds[2];
  int sockets[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sockets), 0);
  for (const int signal : {SIGHUP, SIGINT, SIGTERM}) {
    SCOPED_TRACE(::strsignal(signal));
    ASSERT_EQ(Install(kName), 1);
    const pid_t previous = OnlyClient().pid;
    const auto start = std::chrono::steady_clock::now();
    const pid_t installer = Spawn(kName, {}, ORVALUNE_TEST_INSTALLER);
    // Once the previous client is gone the installer is in its pause.
    ASSERT_TRUE(orvtest::WaitUntil([&] {
      const auto clients = orvtest::ClientsBelow(tmp.path());
      return std::none_of(clients.begin(), clients.end(), [&](const auto& c) { return c.pid == previous; });
    }));
    Signal(installer, signal);
    ASSERT_GT(installer, 0) << "the installer did not start";
    int status = 0;
    ASSERT_EQ(::waitpid(installer, &status, 0), installer);
    // It exits after the launch, which follows the pause: no sooner than five seconds.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal) << "the signal ends it afterwards";
    EXPECT_EQ(Now(), State::kNew);
    const orvtest::RunningClient client = OnlyClient();
    EXPECT_NE(client.pid, previous);
    // The client starts clean: no signal blocked or ignored, its standard streams on
    // /dev/null (a caller reading the installer's output to its end is not kept
    // waiting) and no other descriptor (the lock on the Desktop above all).
    EXPECT_EQ(StandardSignals(client.pid, "SigBlk"), 0u);
    EXPECT_EQ(StandardSignals(client.pid, "SigIgn"), 0u);
    std::map<std::string, std::string> fds;
    for (const auto& fd : orvtest::fs::directory_iterator("/proc/" + std::to_string(client.pid) + "/fd")) {
      fds[fd.path().filename().string()] = orvtest::fs::read_symlink(fd.path()).string();
    }
    EXPECT_EQ(fds, (std::map<std::string, std::string>{{"0", "/dev/null"}, {"1", "/dev/null"}, {"2", "/dev/null"}}));
  }
  for (const int fd : {pipeFds[0], pipeFds[1], sockets[0], sockets[1]}) ::close(fd);
}

TEST_F(FaultTest, ANewClientThatCannotStartGivesWayToThePreviousInstall) {
  orvtest::ScratchUser user;
  if (!user.ok()) GTEST_SKIP() << "no scratch user can be added here (needs root and useradd)";
  AsScratchUser as(runAs, user, home, tmp.path());
  const std::string asUser = runAs;
  ASSERT_EQ(Install(kName), 1);
  MarkOld();
  as.Own(Bundle());
  OnlyClient();
  // One process for the user: the installer runs, but once it has ended the previous
  // client it may start no other, however often it tries.
  runAs = asUser + " prlimit --nproc=1 --";
  EXPECT_EQ(Install(kName), 0);
  EXPECT_EQ(Now(), State::kOld) << "the previous bundle is back in place, whole";
  EXPECT_EQ(DesktopNames(), std::vector<std::string>{"Orvalune Client.app"});
  // Without the limit the next run installs the new bundle and starts its client.
  runAs = asUser;
  EXPECT_EQ(Install(kName), 1);
  EXPECT_EQ(Now(), State::kNew);
  OnlyClient();
}

TEST_F(FaultTest, OneLockPerDesktopHoweverTheEnvironmentNamesIt) {
  orvtest::fs::create_directories(home / "Desktop");
  orvtest::fs::create_directories(tmp.path() / "runtime");
  orvtest::fs::create_directory_symlink(home, tmp.path() / "home-link");
  // The lock's former place, taken by a folder of its name.
  orvtest::fs::create_directories(tmp.path() / "runtime" / "orvalune-installer.lock");
  const std::string names[] = {"OrvaluneClient_V2A7F000001I00000001.app",
                               "OrvaluneClient_V2A7F000002I00000002.app"};
  const std::vector<std::string> envs[] = {
      {"XDG_RUNTIME_DIR=" + (tmp.path() / "runtime").string()},
      {"HOME=" + (tmp.path() / "home-link").string()}};
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const pid_t pids[2] = {Spawn(names[0], envs[0]), Spawn(names[1], envs[1])};
    for (const pid_t pid : pids) {
      int status = 0;
      ASSERT_EQ(::waitpid(pid, &status, 0), pid);
      EXPECT_EQ(WEXITSTATUS(status), 1);
    }
    EXPECT_EQ(Now(), State::kNew);
    EXPECT_EQ(DesktopNames(), std::vector<std::string>{"Orvalune Client.app"});
    OnlyClient();  // exactly one
  }
}

TEST_F(FaultTest, EverythingStagedIsFlushedBeforeTheSwapAndTheDesktopBeforeTheRemoval) {
  if (orvtest::Shell("command -v strace >/dev/null") != 0) GTEST_SKIP() << "strace is not installed";
  orvtest::fs::create_directories(home / "Desktop");
  ASSERT_EQ(Install(kName), 1);
  const path trace = tmp.path() / "trace";
  runAs = "strace -f -b execve -y -qq -o " + orvtest::Quote(trace.string()) +
          " -e trace=fsync,fdatasync,renameat2,unlink,unlinkat,rmdir";
  ASSERT_EQ(Install(kName), 1);
  // Each line: "PID call(args) = result"; -y prints a descriptor's path in <>.
  std::vector<std::string> lines;
  std::istringstream in(orvtest::ReadFile(trace));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  const auto at = [&](const std::function<bool(const std::string&)>& match) {
    return std::find_if(lines.begin(), lines.end(), match) - lines.begin();
  };
  const auto swap = at([](const std::string& l) { return l.find("renameat2(") != std::string::npos; });
  ASSERT_LT(swap, static_cast<long>(lines.size())) << "no exchange traced";
  const std::string desktop = (home / "Desktop").string();
  const auto desktopFlush = at([&](const std::string& l) {
    return l.find("fsync(") != std::string::npos && l.find("<" + desktop + ">") != std::string::npos;
  });
  // The link repair removes links in the staged bundle before the swap; after it, every
  // removal is of the previous bundle.
  const auto removal = [](const std::string& l) {
    return l.find("unlink") != std::string::npos || l.find("rmdir") != std::string::npos;
  };
  const auto firstRemoval = std::find_if(lines.begin() + swap, lines.end(), removal) - lines.begin();
  EXPECT_GT(desktopFlush, swap) << "the Desktop is flushed after the exchange";
  EXPECT_LT(desktopFlush, static_cast<long>(lines.size()));
  EXPECT_GT(firstRemoval, desktopFlush) << "nothing of the previous bundle goes before that";
  int files = 0;
  for (const zip::CentralEntry& e : Listing().entries) {
    if (e.IsDirectory() || e.IsSymlink()) continue;
    ++files;
    const std::string suffix = "/" + e.name + ">";
    const auto flushed = at([&](const std::string& l) {
      return (l.find("fsync(") != std::string::npos || l.find("fdatasync(") != std::string::npos) &&
             l.find(".installing-") != std::string::npos && l.find(suffix) != std::string::npos;
    });
    EXPECT_LT(flushed, swap) << e.name << " is flushed before the exchange";
    // The executable's mode was set after its data: fsync, not fdatasync.
    if (e.name == "Orvalune Client.app/Contents/MacOS/OrvaluneClient") {
      EXPECT_NE(lines[static_cast<std::size_t>(flushed)].find("fsync("), std::string::npos);
      EXPECT_EQ(lines[static_cast<std::size_t>(flushed)].find("fdatasync("), std::string::npos);
    }
  }
  EXPECT_GT(files, 10);
}

void Put32(std::vector<unsigned char>& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + static_cast<std::size_t>(i)] = static_cast<unsigned char>(v >> (8 * i));
}

zip::EndRecord EndOf(const std::vector<unsigned char>& b) {
  zip::EndRecord end;
  EXPECT_TRUE(zip::FindEndRecord(b.data(), b.size(), 0, end));
  return end;
}

// Inserts `count` bytes at `at`, moving every offset the records hold past it.
void InsertBytes(std::vector<unsigned char>& b, std::size_t at, std::size_t count) {
  const zip::EndRecord end = EndOf(b);
  std::size_t pos = end.centralDirectoryOffset;
  for (unsigned i = 0; i < end.totalEntries; ++i) {
    const std::uint32_t local = zip::Le32(&b[pos + 42]);
    if (local >= at) Put32(b, pos + 42, local + static_cast<std::uint32_t>(count));
    pos += 46 + zip::Le16(&b[pos + 28]) + zip::Le16(&b[pos + 30]) + zip::Le16(&b[pos + 32]);
  }
  if (end.centralDirectoryOffset >= at) {
    Put32(b, static_cast<std::size_t>(end.offset) + 16, end.centralDirectoryOffset + static_cast<std::uint32_t>(count));
  }
  b.insert(b.begin() + static_cast<std::ptrdiff_t>(at), count, 0x5a);
}

// Offset of the local header of entry `index` in central-directory order.
std::size_t LocalHeaderOf(const std::vector<unsigned char>& b, std::size_t index) {
  std::vector<zip::CentralEntry> entries;
  std::string error;
  EXPECT_TRUE(zip::ReadCentralDirectory(b, EndOf(b), entries, error)) << error;
  return entries.at(index).localHeaderOffset;
}

struct Output {
  int status;
  std::string err;
};

Output Check(const orvtest::TempDir& tmp, const std::vector<unsigned char>& bytes,
             const std::string& options = "") {
  const path archive = tmp.path() / "client.zip";
  orvtest::WriteFile(archive, std::string(bytes.begin(), bytes.end()));
  const path err = tmp.path() / "stderr";
  const int status = orvtest::Shell(std::string(ORVALUNE_TEST_CHECK_ARCHIVE) + " " + options + " " +
                                    orvtest::Quote(archive.string()) + " 2>" + orvtest::Quote(err.string()));
  return {status, orvtest::ReadFile(err)};
}

TEST(ArchiveCheck, RefusesArchivesThatReadDifferentlyFrontToBack) {
  const std::vector<unsigned char> good = orvtest::ReadBytes(ORVALUNE_TEST_CLIENT_ARCHIVE);
  struct Row {
    const char* label;
    std::function<void(std::vector<unsigned char>&)> change;
    std::string message;
  };
  const Row rows[] = {
      {"a local header names a file beside the bundle",
       [](std::vector<unsigned char>& b) {
         const std::size_t at = LocalHeaderOf(b, 3);
         b[at + 30] = 'X';  // "Orvalune..." becomes "Xrvalune...": outside the top folder
       },
       "local header names \"Xrvalune"},
      {"another method in the local header",
       [](std::vector<unsigned char>& b) { b[LocalHeaderOf(b, 3) + 8] = 12; },
       "local header gives method 12"},
      {"other flags in the local header",
       [](std::vector<unsigned char>& b) { b[LocalHeaderOf(b, 3) + 6] |= 0x02; },
       "flags differ"},
      {"another CRC in the local header",
       [](std::vector<unsigned char>& b) { b[LocalHeaderOf(b, 3) + 14] ^= 0xFF; },
       "CRC or sizes differ"},
      {"bytes before the first entry", [](std::vector<unsigned char>& b) { InsertBytes(b, 0, 64); },
       "bytes before its local header"},
      {"bytes between two entries",
       [](std::vector<unsigned char>& b) { InsertBytes(b, LocalHeaderOf(b, 5), 30); },
       "bytes before its local header"},
      {"bytes before the central directory",
       [](std::vector<unsigned char>& b) { InsertBytes(b, EndOf(b).centralDirectoryOffset, 8); },
       "bytes between the last entry and the central directory"},
      {"a ZIP64 end record before the end record",
       [](std::vector<unsigned char>& b) {
         std::vector<unsigned char> record(56, 0);
         Put32(record, 0, zip::kZip64EndRecordSignature);
         b.insert(b.begin() + static_cast<std::ptrdiff_t>(EndOf(b).offset), record.begin(), record.end());
       },
       "a ZIP64 record?"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    orvtest::TempDir tmp;
    std::vector<unsigned char> bytes = good;
    row.change(bytes);
    const Output result = Check(tmp, bytes);
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.err.find(row.message), std::string::npos) << result.err;
  }
}

TEST(ArchiveCheck, UnpackedSizeLimit) {
  orvtest::TempDir tmp;
  const std::vector<unsigned char> good = orvtest::ReadBytes(ORVALUNE_TEST_CLIENT_ARCHIVE);
  EXPECT_EQ(Check(tmp, good, "--max-unpacked 2147483648").status, 0);
  const Output result = Check(tmp, good, "--max-unpacked 1000");
  EXPECT_EQ(result.status, 1);
  EXPECT_NE(result.err.find("above the limit of 1000"), std::string::npos) << result.err;
}

TEST(ArchiveCheck, AcceptsDataDescriptors) {
  // bsdtar writes the CRC and sizes of deflated entries after their data.
  orvtest::TempDir tmp;
  const std::string bundle = std::string(ORVALUNE_TEST_MAKE_BUNDLE) + " " + ORVALUNE_TEST_CLIENT + " " +
                             orvtest::Quote(tmp.str()) + " " + orvtest::Quote((tmp.path() / "a.zip").string());
  ASSERT_EQ(orvtest::Shell(bundle), 0);
  const path archive = tmp.path() / "descriptors.zip";
  ASSERT_EQ(orvtest::Shell("cd " + orvtest::Quote(tmp.str()) + " && bsdtar -cf " +
                           orvtest::Quote(archive.string()) + " --format zip 'Orvalune Client.app'"),
            0);
  std::vector<unsigned char> bytes = orvtest::ReadBytes(archive);
  std::vector<zip::CentralEntry> entries;
  std::string error;
  ASSERT_TRUE(zip::ReadCentralDirectory(bytes, EndOf(bytes), entries, error)) << error;
  int described = 0;
  for (const auto& e : entries) described += (e.flags & 0x08) != 0 ? 1 : 0;
  ASSERT_GT(described, 0) << "bsdtar wrote no data descriptors";
  const Output result = Check(tmp, bytes);
  EXPECT_EQ(result.status, 0) << result.err;
}

}  // namespace
