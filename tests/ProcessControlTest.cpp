/*
 * Tests the process controller: finding a running process by its exact executable name, ending one
 * process, ending every process of a name, and running shell commands to read their output. The
 * fixture copies one sleeping helper program under chosen names, and `children` starts and reaps
 * those copies. `CountingControl` overrides `Find` and `Kill`, so it can count the calls `Killall`
 * makes through the virtual interface and can refuse, fake or race a kill. Other tests cover
 * processes of another user, the direct lookup against the shell lookup, operations that always
 * fail, and parsing of shell output.
 */
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>

#include "ChildProcesses.h"
#include "TestSupport.h"
#include "platform/ProcessLookup.h"
#include "process/ProcessControl.h"

namespace {

using orvtest::fs::path;
using varnesk::kStatusFail;
using varnesk::kStatusOk;

class ProcessControlTest : public ::testing::Test {
 protected:
  // A copy of the helper under `name`, in its own folder (several copies may share a name).
  path Helper(const std::string& name) {
    // The counter gives each copy its own numbered folder, so two helpers can share a name without
    // overwriting each other.
    const path dir = tmp.path() / std::to_string(copies++);
    orvtest::fs::create_directories(dir);
    orvtest::fs::copy_file(ORVALUNE_TEST_SLEEPER, dir / name);
    return dir / name;
  }
  // The same, where another user may run it too.
  path SharedHelper(const std::string& name) {
    // The temporary root and the copy's folder get mode 0755 so another user can get to the
    // program. Folders that `Helper` creates may not allow that otherwise.
    orvtest::fs::permissions(tmp.path(), orvtest::fs::perms(0755));
    const path program = Helper(name);
    orvtest::fs::permissions(program.parent_path(), orvtest::fs::perms(0755));
    return program;
  }

  orvtest::TempDir tmp;
  orvtest::ChildProcesses children;
  varnesk::ProcessControl control;
  int copies = 0;
};

TEST_F(ProcessControlTest, FindMatchesTheWholeExecutableName) {
  const pid_t exact = children.Start(Helper("OrvaluneClient"));
  const pid_t longer = children.Start(Helper("OrvaluneClientHelper"));
  const pid_t ending = children.Start(Helper("MyOrvaluneClient"));
  const pid_t v2 = children.Start(Helper("OrvaluneClient_V2"));
  const pid_t blank = children.Start(Helper("Orvalune Client"));
  struct Row {
    const char* name;
    pid_t expected;
  };
  // Only exact names match. The last three rows are a name with an extra character, one missing
  // its first letter and one missing its last. No process has those names, so each must fail and
  // set the pid to 0.
  const Row rows[] = {{"OrvaluneClient", exact},     {"OrvaluneClientHelper", longer},
                      {"MyOrvaluneClient", ending},  {"OrvaluneClient_V2", v2},
                      {"Orvalune Client", blank},    {"OrvaluneClient_", 0},
                      {"rvaluneClient", 0},          {"OrvaluneClien", 0}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The -5 start value shows that `Find` writes the pid even when it fails.
    std::int32_t pid = -5;
    EXPECT_EQ(orvtest::StatusText(control.Find(row.name, pid)),
              orvtest::StatusText(row.expected != 0 ? kStatusOk : kStatusFail));
    EXPECT_EQ(pid, row.expected);
  }
}

TEST_F(ProcessControlTest, FindGivesTheFirstInPsOrder) {
  const pid_t a = children.Start(Helper("OrvaluneClient"));
  const pid_t b = children.Start(Helper("OrvaluneClient"));
  // `pid=` gives an empty header, so the stream yields only numbers. The first of `a` or `b` in
  // this listing is the one `Find` must return.
  std::istringstream listing(varnesk::my_ssystem("ps -A -o pid="));
  pid_t first = 0;
  for (pid_t p = 0; listing >> p;) {
    if (p == a || p == b) {
      first = p;
      break;
    }
  }
  std::int32_t pid = 0;
  EXPECT_OK(control.Find("OrvaluneClient", pid));
  EXPECT_EQ(pid, first);
}

TEST_F(ProcessControlTest, FindOfAnAbsentNameClearsTheIdentifier) {
  std::int32_t pid = 1234;
  EXPECT_FAILED(control.Find("OrvaluneNoSuchProcess", pid));
  EXPECT_EQ(pid, 0);
}

TEST_F(ProcessControlTest, UnsafeNamesFindNothingAndRunNoShell) {
  const path marker = tmp.path() / "marker";
  // The name closes a quote and runs `touch`. If any shell ever ran the name, the marker file
  // would appear.
  const std::string injected = "x' ; touch " + marker.string() + " ; echo '1";
  for (const std::string& name : {injected, std::string("a/b"), std::string("a\nb"),
                                  std::string("a\"b"), std::string("a\\b"), std::string()}) {
    SCOPED_TRACE(name);
    std::int32_t pid = 99;
    EXPECT_FAILED(control.Find(name, pid));
    EXPECT_EQ(pid, 0);
  }
  EXPECT_FALSE(orvtest::fs::exists(marker));
}

TEST_F(ProcessControlTest, KillOfAnEndedProcessFails) {
  const pid_t pid = children.Start(Helper("OrvaluneClient"));
  // Reaping after the kill removes the pid completely, so both the second `Kill` and `Terminate`
  // must then fail.
  EXPECT_OK(control.Kill(pid));
  children.Reap(pid);
  EXPECT_FAILED(control.Kill(pid));
  EXPECT_FAILED(control.Terminate(pid));
}

TEST_F(ProcessControlTest, TerminateEndsAProcess) {
  const pid_t pid = children.Start(Helper("OrvaluneClient"));
  EXPECT_OK(control.Terminate(pid));
  children.Reap(pid);
  EXPECT_FAILED(control.Kill(pid));
}

// Counts the calls that Killall makes through the interface, and reaps what it kills
// (our own children would otherwise linger as zombies).
class CountingControl : public varnesk::ProcessControl {
 public:
  explicit CountingControl(orvtest::ChildProcesses& children) : m_children(children) {}
  int finds = 0;
  int kills = 0;
  bool refuseKills = false;
  pid_t refusePid = 0;  // only this one's kill is refused
  bool pretendKills = false;
  pid_t exitsFirst = 0;  // this one exits on its own just before its kill
  ::varnesk::Status Find(const std::string& name, std::int32_t& pid) override {
    ++finds;
    return ProcessControl::Find(name, pid);
  }
  ::varnesk::Status Kill(std::int32_t pid) override {
    ++kills;
    // The refusal comes before any signal is sent, so the refused process keeps running.
    if (refuseKills || pid == refusePid) return varnesk::kStatusFail;
    if (pretendKills) return varnesk::kStatusOk;
    // The process is killed and reaped here first. The real kill below then meets a pid that is
    // already gone, as if the process had exited just before `Killall` reached it.
    if (pid == exitsFirst) {
      ProcessControl::Kill(pid);
      m_children.Reap(pid);
    }
    const ::varnesk::Status status = ProcessControl::Kill(pid);
    // Reaping right after each kill keeps the next `Find` from seeing the killed process again.
    m_children.Reap(pid);
    return status;
  }

 private:
  orvtest::ChildProcesses& m_children;
};

TEST_F(ProcessControlTest, KillallKillsEveryProcessOfTheNameHoweverManyThereAre) {
  const pid_t other = children.Start(Helper("OrvaluneClientHelper"));
  const path program = Helper("OrvaluneClient");
  // Each round expects one `Find` per kill, plus one last search that finds nothing. The helper
  // `other` must survive both rounds, which shows that names are matched whole.
  for (const int count : {3, 100}) {
    SCOPED_TRACE(count);
    for (int i = 0; i < count; ++i) children.Start(program);
    CountingControl counting(children);
    EXPECT_OK(counting.Killall("OrvaluneClient"));
    EXPECT_EQ(counting.kills, count);
    EXPECT_EQ(counting.finds, count + 1);
    std::int32_t pid = 0;
    EXPECT_FAILED(control.Find("OrvaluneClient", pid));
    EXPECT_OK(control.Find("OrvaluneClientHelper", pid));
    EXPECT_EQ(pid, other);
  }
}

TEST_F(ProcessControlTest, KillallOfAnAbsentNameSearchesOnce) {
  CountingControl counting(children);
  EXPECT_OK(counting.Killall("OrvaluneNoSuchProcess"));
  EXPECT_EQ(counting.finds, 1);
  EXPECT_EQ(counting.kills, 0);
}

TEST_F(ProcessControlTest, KillallThatCannotKillEnds) {
  const pid_t survivor = children.Start(Helper("OrvaluneClient"));
  CountingControl refusing(children);
  refusing.refuseKills = true;
  // A refused kill ends `Killall` with a failure after a single attempt.
  EXPECT_FAILED(refusing.Killall("OrvaluneClient"));
  EXPECT_EQ(refusing.kills, 1);

  CountingControl pretending(children);
  pretending.pretendKills = true;  // Find keeps reporting the same process
  // Here `Kill` reports success but the process stays. `Killall` keeps searching and killing until
  // the 200 ms budget runs out, then fails.
  pretending.SetKillallTime(std::chrono::milliseconds(200));
  EXPECT_FAILED(pretending.Killall("OrvaluneClient"));
  EXPECT_GE(pretending.kills, 2) << "the kill is repeated until the time is up";
  std::int32_t pid = 0;
  EXPECT_OK(control.Find("OrvaluneClient", pid));
  EXPECT_EQ(pid, survivor);
}

TEST_F(ProcessControlTest, RefusedKillDoesNotSpareTheOthers) {
  const pid_t refused = children.Start(Helper("OrvaluneClient"));
  const pid_t second = children.Start(Helper("OrvaluneClient"));
  const pid_t third = children.Start(Helper("OrvaluneClient"));
  CountingControl counting(children);
  counting.refusePid = refused;
  EXPECT_FAILED(counting.Killall("OrvaluneClient"));
  // The refusal does not stop the loop: the two other processes are still killed, and the refused
  // one is the one still found afterwards.
  EXPECT_EQ(counting.kills, 3);
  EXPECT_EQ(counting.finds, 4) << "every search after the refusal goes through Find too";
  EXPECT_TRUE(orvtest::WaitUntilGone(second));
  EXPECT_TRUE(orvtest::WaitUntilGone(third));
  std::int32_t pid = 0;
  EXPECT_OK(control.Find("OrvaluneClient", pid));
  EXPECT_EQ(pid, refused);
}

TEST_F(ProcessControlTest, AClientThatExitsJustBeforeItsKillIsNoFailure) {
  const pid_t quick = children.Start(Helper("OrvaluneClient"));
  const pid_t other = children.Start(Helper("OrvaluneClient"));
  CountingControl counting(children);
  counting.exitsFirst = quick;
  // The second kill of `quick` fails because the pid is gone, yet `Killall` still reports success
  // and goes on to `other`.
  EXPECT_OK(counting.Killall("OrvaluneClient"));
  EXPECT_TRUE(orvtest::WaitUntilGone(other));
}

TEST_F(ProcessControlTest, OtherUsersClientsAreNeitherFoundNorKilled) {
  orvtest::ScratchUser other;
  if (!other.ok()) GTEST_SKIP() << "no scratch user can be added here (needs root and useradd)";
  const path program = SharedHelper("OrvaluneClient");
  // Theirs starts first, so it stands first in the order of ps.
  const pid_t theirs = children.StartAs(other.uid(), other.gid(), program);
  const pid_t ours = children.Start(Helper("OrvaluneClient"));
  std::int32_t pid = 0;
  EXPECT_OK(control.Find("OrvaluneClient", pid));
  EXPECT_EQ(pid, ours);
  EXPECT_EQ(control.FindAll("OrvaluneClient"), std::vector<std::int32_t>{ours});
  CountingControl counting(children);
  EXPECT_OK(counting.Killall("OrvaluneClient"));
  EXPECT_EQ(counting.kills, 1);
  EXPECT_TRUE(orvtest::WaitUntilGone(ours));
  // Signal 0 only checks that the process exists, so a result of 0 means the other user's copy is
  // still alive.
  EXPECT_EQ(::kill(theirs, 0), 0) << "the other user's client still runs";
}

TEST_F(ProcessControlTest, DirectLookupAgreesWithTheShellCommand) {
  const pid_t first = children.Start(Helper("OrvaluneClient"));
  const pid_t second = children.Start(Helper("OrvaluneClient"));
  children.Start(Helper("OrvaluneClientHelper"));
  const pid_t blank = children.Start(Helper("Orvalune Client"));
  for (const std::string name : {"OrvaluneClient", "Orvalune Client", "OrvaluneNoSuchProcess"}) {
    SCOPED_TRACE(name);
    std::vector<std::int32_t> direct;
    // The direct lookup must give the same pids as parsing the output of the shell command built
    // for the same name.
    if (!platform::ListProcessesNamed(name, direct)) GTEST_SKIP() << "no direct lookup on this platform";
    EXPECT_EQ(direct, varnesk::PidsOf(varnesk::my_ssystem(platform::ProcessLookupCommand(name))));
  }
  std::vector<std::int32_t> pids;
  platform::ListProcessesNamed("OrvaluneClient", pids);
  // The direct lookup lists pids in ascending order.
  EXPECT_EQ(pids, (std::vector<std::int32_t>{std::min(first, second), std::max(first, second)}));
  platform::ListProcessesNamed("Orvalune Client", pids);
  EXPECT_EQ(pids, std::vector<std::int32_t>{blank});
}

TEST(ProcessControl, UnsupportedOperationsFailAndWriteNothing) {
  varnesk::ProcessControl control;
  std::int32_t pid = 77;
  std::int32_t code = 55;
  // Each call must fail without touching its output arguments, so `pid`, `code` and `status` keep
  // their start values.
  EXPECT_FAILED(control.Create("/bin/true", pid, "", "/", {}, false));
  EXPECT_FAILED(control.Run("/bin/true", pid, "", "/", {}, false, 100));
  EXPECT_FAILED(control.Wait(1, code, 100));
  EXPECT_EQ(pid, 77);
  EXPECT_EQ(code, 55);
  auto status = varnesk::IProcessControl::ProcessStatus::kRunning;
  EXPECT_FAILED(control.Status(1, status));
  EXPECT_EQ(status, varnesk::IProcessControl::ProcessStatus::kRunning);
}

TEST(MySSystem, ReturnsExactlyTheStandardOutput) {
  // Standard error is not captured, a NUL byte is kept, and a non-zero exit or a missing program
  // gives empty output. The 100000-byte read shows that long output is not cut short.
  const std::pair<const char*, std::string> rows[] = {
      {"printf '12\\n'", "12\n"},
      {"true", ""},
      {"echo to-stderr >&2", ""},
      {"printf 'a\\000b'", std::string("a\0b", 3)},
      {"exit 3", ""},
      {"/nonexistent/program", ""},
  };
  for (const auto& [command, expected] : rows) {
    SCOPED_TRACE(command);
    EXPECT_EQ(varnesk::my_ssystem(command), expected);
  }
  EXPECT_EQ(varnesk::my_ssystem("head -c 100000 /dev/zero").size(), 100000u);
}

TEST(MySSystem, FirstPidOfLookupOutput) {
  const std::pair<const char*, std::int32_t> rows[] = {
      {"", 0}, {"42", 42}, {"12\n34\n", 12}, {" 12\n", 0}, {"abc", 0}, {"7x", 7}, {"\n5", 0}};
  for (const auto& [text, pid] : rows) {
    SCOPED_TRACE(text);
    EXPECT_EQ(varnesk::FirstPidOf(text), pid);
  }
}

TEST_F(ProcessControlTest, OwnClientThatIsNotDumpableIsFoundByItsUser) {
  orvtest::ScratchUser user;
  if (!user.ok()) GTEST_SKIP() << "no scratch user can be added here (needs root and useradd)";
  const path program = SharedHelper("OrvaluneClient");
  // A program its user may run but not read runs not dumpable: /proc hides its
  // executable and gives its folder to root.
  orvtest::fs::permissions(program, orvtest::fs::perms(0711));
  const pid_t theirs = children.StartAs(user.uid(), user.gid(), program);
  // The forked child sets its group before its user, because after `setuid` it may no longer
  // change its group. Its exit code carries back whether `FindAll` returned exactly `theirs`.
  const pid_t lookup = ::fork();
  if (lookup == 0) {
    const bool found = ::setgid(user.gid()) == 0 && ::setuid(user.uid()) == 0 &&
                       varnesk::ProcessControl().FindAll("OrvaluneClient") == std::vector<std::int32_t>{theirs};
    ::_exit(found ? 0 : 1);
  }
  int status = -1;
  ASSERT_EQ(::waitpid(lookup, &status, 0), lookup);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the user's own client was missed";
}

}  // namespace
