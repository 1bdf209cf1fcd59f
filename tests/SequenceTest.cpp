/*
 * Drives the install sequence of ClientInstallerBase through ScriptedInstaller, a subclass whose
 * OS hooks push their name onto calls and return statuses the test chooses. Tests then compare the
 * order of those calls, the text given back in the error string, the pauses recorded and what is
 * left on disk. SequenceTest points HOME at a temporary folder, unsets XDG_STATE_HOME and reaps
 * finished child processes after each test. Other tests cover InstallerBundlePath, the log lines
 * and return value of RunInstaller, and HeldSignals, which holds stop signals back while it lives.
 */
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <chrono>
#include <stdexcept>

#include "TestSupport.h"
#include "installer/ClientInstallerBase.h"
#include "installer/InstallerMain.h"
#include "platform/Launch.h"

namespace {

using varnesk::kStatusFail;
using varnesk::kStatusOk;
using varnesk::Status;

// Platform operations scripted by the test; every call is recorded in order.
class ScriptedInstaller : public varnesk::ClientInstallerBase {
 public:
  explicit ScriptedInstaller(const orvtest::TempDir& tmp) : root((tmp.path() / "Desktop").string()) {}

  std::vector<std::string> calls;
  std::string root;
  Status deleteResult = kStatusOk;
  std::string deleteRecords;  // error text the removal step records, if any
  // Any status other than OK reports a system-wide client at systemExe, started from "/", and the
  // sequence then takes the system-wide path.
  Status systemWide = kStatusOk;
  std::string systemExe = "/bin/true";
  Status rootResult = kStatusOk;
  Status baseResult = kStatusOk;
  std::string launchExe = "/bin/true";
  bool throwInPostInstall = false;
  bool breakStagedBundle = false;  // leave the staged client without its execute bit
  bool junkClient = false;         // the staged client is no program for this machine
  bool launchFromBundle = false;   // start the client of the bundle in place, not launchExe
  // Replaces the start function of the base class, so a test can refuse starts or record them
  // before starting a real program.
  void StartWith(decltype(m_startProgram) start) { m_startProgram = std::move(start); }
  void SetLockWait(std::chrono::milliseconds wait) { m_lockWait = wait; }
  // These record the arguments of OSGetLaunchInfo, so tests can see what the sequence read from
  // the bundle name.
  std::uint32_t seenIp = 0, seenIp2 = 0, seenId = 0;
  std::uint16_t seenPort = 0;

  bool sFlag() const { return m_sFlag; }
  bool lFlag() const { return m_lFlag; }

  Status OSFindIncompatibleVersion(std::string& exe, std::string& dir) override {
    calls.push_back("FindIncompatible");
    if (systemWide != kStatusOk) {
      exe = systemExe;
      dir = "/";
    }
    return systemWide;
  }
  Status OSDeletePrevInstall() override {
    calls.push_back("DeletePrev");
    return kStatusOk;
  }
  Status OSEndRunningClients() override {
    calls.push_back("EndClients");
    return kStatusOk;
  }
  Status OSRemovePreviousInstalls() override {
    calls.push_back("RemovePrev");
    if (!deleteRecords.empty()) SetErrorString(deleteRecords);
    return deleteResult;
  }
  Status OSPostInstallTasks() override {
    calls.push_back("PostInstall");
    if (throwInPostInstall) throw std::runtime_error("unexpected");
    // The repair that matters to the verification: the staged client's execute bit.
    const std::string exe = m_staging.StagedBundle() + "/Contents/MacOS/OrvaluneClient";
    // Zero bytes of the same size leave a file in place that the system cannot run, which a later
    // test expects to end in an exec format error.
    if (junkClient) orvtest::WriteFile(exe, std::string(orvtest::fs::file_size(exe), '\0'));
    if (!breakStagedBundle) orvtest::fs::permissions(exe, orvtest::fs::perms(0755));
    return kStatusFail;  // ignored by the sequence
  }
  Status OSGetRootInstallDir(std::string& dir) override {
    calls.push_back("RootInstallDir");
    dir = root;
    return rootResult;
  }
  Status OSGetBaseInstallDir(std::string& dir) override {
    calls.push_back("BaseInstallDir");
    dir = root + "/Orvalune Client.app";
    return baseResult;
  }
  // This hook and OSGetBaseTempDir push nothing onto calls, so they never appear in the expected
  // call lists.
  Status OSGetPreviousInstallDirs(std::vector<std::string>& dirs) override {
    dirs.clear();
    return kStatusOk;
  }
  Status OSGetBaseTempDir(std::string& dir) override {
    dir.clear();
    return kStatusOk;
  }
  Status OSGetLaunchInfo(std::uint32_t ip, std::uint32_t ip2, std::uint16_t port, std::uint32_t id,
                         std::string& exePath, std::vector<std::string>& args) override {
    calls.push_back("LaunchInfo");
    seenIp = ip;
    seenIp2 = ip2;
    seenPort = port;
    seenId = id;
    // Launching from the installed bundle makes the start depend on which bundle is in place at
    // the moment of the start.
    exePath = launchFromBundle ? root + "/Orvalune Client.app/Contents/MacOS/OrvaluneClient" : launchExe;
    args.clear();
    return kStatusOk;
  }
};

class SequenceTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // Reap the short-lived children that successful launches started.
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
  }
  orvtest::TempDir tmp;
  orvtest::ScopedEnv home{"HOME", tmp.str().c_str()};
  orvtest::ScopedEnv state{"XDG_STATE_HOME", nullptr};  // the receipt goes below HOME
  orvtest::SleepRecorder sleeps;
  orvtest::LogCapture log;
  // Declared after tmp, so it is built after tmp and can read its path.
  ScriptedInstaller installer{tmp};
};

TEST(InstallerBundlePath, CutsAfterLastDotApp) {
  // Each path is cut right after its last ".app". The cut need not end a folder name:
  // "Tools.applets" yields "Tools.app". Matching is case-sensitive, so ".APP" is not found. A path
  // without ".app", a too-short name or an empty one comes back unchanged.
  const std::pair<const char*, const char*> rows[] = {
      {"/Apps/OrvaluneClient_V2A0A010203.app/Contents/MacOS/OrvaluneInstaller",
       "/Apps/OrvaluneClient_V2A0A010203.app"},
      {"/Apps/Outer.app/Contents/Inner_V2A0A010203.app/Contents/MacOS/OrvaluneInstaller",
       "/Apps/Outer.app/Contents/Inner_V2A0A010203.app"},
      {"/opt/Tools.applets/OrvaluneInstaller", "/opt/Tools.app"},
      {"/usr/local/bin/OrvaluneInstaller", "/usr/local/bin/OrvaluneInstaller"},
      {"/Apps/Setup.APP/Contents/MacOS/x", "/Apps/Setup.APP/Contents/MacOS/x"},
      {"Setup_V2A0A010203.app/Contents/MacOS/OrvaluneInstaller", "Setup_V2A0A010203.app"},
      {"../x.app", "../x.app"},
      {".ap", ".ap"},
      {"", ""},
  };
  for (const auto& [program, bundle] : rows) {
    SCOPED_TRACE(program);
    EXPECT_EQ(varnesk::InstallerBundlePath(program), bundle);
  }
}

TEST_F(SequenceTest, RunsTheStepsInOrderAndPausesFiveSeconds) {
  // Starts non-empty to show that a success clears the error string.
  std::string error = "stale";
  EXPECT_OK(installer.DoAllFromUninstallToLaunch("/x/OrvaluneClient_V2A0A010203I00000007.app", error));
  EXPECT_EQ(error, "");
  // Leftovers are cleared first; the clients are ended only once the new bundle is
  // complete, and the old bundle goes once a client of the new one runs.
  const std::vector<std::string> expected = {
      "RootInstallDir", "FindIncompatible", "RootInstallDir", "PostInstall", "EndClients",
      "LaunchInfo",     "BaseInstallDir",   "BaseInstallDir",   "RemovePrev"};
  EXPECT_EQ(installer.calls, expected);
  // A single pause of five seconds, and no other pause.
  EXPECT_EQ(sleeps.sleeps(), std::vector<unsigned>{5});
  EXPECT_EQ(orvtest::ListTree(installer.root).front(), "Orvalune Client.app/");
}

TEST_F(SequenceTest, DefaultPortRule) {
  struct Row {
    const char* name;
    std::uint32_t ip, ip2;
    std::uint16_t port;
    bool sFlag;
  };
  // The rows show A filling ip, B filling ip2, P filling the port (1F90 gives 8080) and S setting
  // the s flag. An address without P gets port 53100, and a name with no fields leaves all three
  // at zero.
  const Row rows[] = {
      {"/a/C_V2A0A010203.app", 0x0A010203, 0, 53100, false},
      {"/a/C_V2B0A010203.app", 0, 0x0A010203, 53100, false},
      {"/a/C_V2P1F90.app", 0, 0, 8080, false},
      {"/a/C_V2S0A010203P1F90.app", 0x0A010203, 0, 8080, true},
      {"/a/C.app", 0, 0, 0, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ScriptedInstaller one(tmp);
    std::string error;
    EXPECT_OK(one.DoAllFromUninstallToLaunch(row.name, error));
    EXPECT_EQ(one.seenIp, row.ip);
    EXPECT_EQ(one.seenIp2, row.ip2);
    EXPECT_EQ(one.seenPort, row.port);
    EXPECT_EQ(one.sFlag(), row.sFlag);
  }
}

TEST_F(SequenceTest, SystemWideClientIsStartedWithoutExtractionOrPause) {
  installer.systemWide = 1;
  std::string error;
  EXPECT_OK(installer.DoAllFromUninstallToLaunch("/a/C_V2A0A010203.app", error));
  // No extraction, no PostInstall and no pause: only the old install is removed before the
  // system-wide client is started.
  const std::vector<std::string> expected = {"RootInstallDir", "FindIncompatible", "DeletePrev",
                                             "LaunchInfo"};
  EXPECT_EQ(installer.calls, expected);
  EXPECT_TRUE(sleeps.sleeps().empty());
  // The install folder was made only to be locked: nothing was put into it.
  EXPECT_TRUE(orvtest::ListTree(installer.root).empty());
}

TEST_F(SequenceTest, FailureTexts) {
  struct Row {
    const char* label;
    std::function<void(ScriptedInstaller&)> script;
    std::string expected;
    std::vector<unsigned> sleeps;
  };
  // Each error is a sentence, a blank line, then the detail. Rows with no pause fail before the
  // swap, and rows with a five-second pause fail at the launch after it.
  const Row rows[] = {
      {"system-wide launch fails",
       [](ScriptedInstaller& i) {
         i.systemWide = 1;
         i.systemExe = "/nonexistent/client";
       },
       "The system-wide client failed to launch.\n\nCould not launch process", {}},
      {"no install folder, so no lock",
       [](ScriptedInstaller& i) { i.rootResult = kStatusFail; }, "The client failed to load.\n\n",
       {}},
      {"staged bundle fails its verification",
       [](ScriptedInstaller& i) { i.breakStagedBundle = true; },
       "The client failed to load.\n\nCould not put Client into place (A)", {}},
      {"another installation keeps the lock",
       [](ScriptedInstaller& i) {
         // Shortened so that waiting for the lock held below does not slow the test. The lock is
         // static, so the object outlives the lambda that acquires it.
         i.SetLockWait(std::chrono::milliseconds(100));
         static varnesk::InstallLock other;
         orvtest::fs::create_directories(i.root);
         ASSERT_OK(other.Acquire(i.root, ".Orvalune Client.app.lock"));
       },
       "The client failed to load.\n\nAnother installation is still running", {}},
      {"launch of a missing executable",
       [](ScriptedInstaller& i) { i.launchExe = "/nonexistent/OrvaluneClient"; },
       "The client failed to launch.\n\nCould not launch process", {5}},
      {"launch of a file that is not executable",
       [](ScriptedInstaller& i) {
         i.launchExe = i.root + "/plain-file";
         orvtest::WriteFile(i.launchExe, "#!/bin/sh\n");
         orvtest::fs::permissions(i.launchExe, orvtest::fs::perms(0644));
       },
       "The client failed to launch.\n\nCould not launch process", {5}},
      {"no start folder: nothing recorded, and nothing of the previous install removed",
       [](ScriptedInstaller& i) {
         // The text the removal step records does not reach the error string: the detail after the
         // sentence stays empty.
         i.baseResult = kStatusFail;
         i.deleteResult = kStatusFail;
         i.deleteRecords = "Could not remove previous install directory";
       },
       "The client failed to launch.\n\n", {5}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    orvtest::SleepRecorder rowSleeps;
    orvtest::TempDir rowTmp;
    // Each row gets its own temporary HOME and root, so nothing left by one row meets the next.
    orvtest::ScopedEnv rowHome("HOME", rowTmp.str().c_str());
    ScriptedInstaller one(rowTmp);
    row.script(one);
    std::string error;
    EXPECT_FAILED(one.DoAllFromUninstallToLaunch("/a/C_V2A0A010203.app", error));
    EXPECT_EQ(error, row.expected);
    EXPECT_EQ(rowSleeps.sleeps(), row.sleeps);
    // A failure before the swap ends no client and leaves no staging folder behind.
    if (row.sleeps.empty()) {
      EXPECT_EQ(std::count(one.calls.begin(), one.calls.end(), "EndClients"), 0);
      // Root may not exist at all, as in the row whose install folder was never given.
      if (orvtest::fs::exists(one.root)) {
        EXPECT_TRUE(orvtest::ListTree(one.root).empty());
      }
    }
  }
}

// The system may refuse to start the new client: a passing refusal is tried again; a
// lasting one, or one that outlasts the tries, puts the previous bundle back in place
// with a client of its own, and the run fails.
TEST_F(SequenceTest, AClientThatCannotStartGivesWayToThePreviousInstall) {
  struct Row {
    const char* label;
    bool previous;     // a bundle with a file of the user's was installed before
    int refusals;      // starts refused with EAGAIN before the system allows one
    bool junkClient;   // the new client is no program for this machine
    std::vector<std::string> starts;  // the bundle each start was tried from
    std::vector<unsigned> sleeps;
    const char* reason;  // "" for a run that succeeds
  };
  const std::vector<std::string> fourNew(4, "new");
  std::vector<std::string> fourNewFourOld = fourNew;
  fourNewFourOld.insert(fourNewFourOld.end(), 4, "old");
  // After the five-second pause, each retry waits one second. Four tries of the new bundle give
  // three pauses, and four tries of the restored old bundle give three more. A lasting refusal
  // such as an exec format error goes straight to the old bundle without a pause.
  const Row rows[] = {
      {"refused once", true, 1, false, {"new", "new"}, {5, 1}, ""},
      {"refused every time", true, 99, false, fourNewFourOld, {5, 1, 1, 1, 1, 1, 1},
       "Resource temporarily unavailable"},
      {"no program for this machine", true, 0, true, {"new", "old"}, {5}, "Exec format error"},
      {"refused every time, nothing installed before", false, 99, false, fourNew, {5, 1, 1, 1},
       "Resource temporarily unavailable"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    orvtest::SleepRecorder rowSleeps;
    orvtest::LogCapture rowLog;
    orvtest::TempDir rowTmp;
    orvtest::ScopedEnv rowHome("HOME", rowTmp.str().c_str());
    ScriptedInstaller one(rowTmp);
    one.launchFromBundle = true;
    one.junkClient = row.junkClient;
    const orvtest::fs::path bundle = orvtest::fs::path(one.root) / "Orvalune Client.app";
    if (row.previous) {
      orvtest::fs::create_directories(bundle / "Contents/MacOS");
      // A real program stands in as the previous client, so that the restored bundle can start for
      // real.
      orvtest::fs::copy_file("/bin/true", bundle / "Contents/MacOS/OrvaluneClient");
      orvtest::WriteFile(bundle / "user-file", "kept");
    }
    std::vector<std::string> starts;
    std::vector<pid_t> started;
    int refusals = row.refusals;
    one.StartWith([&](const std::string& exe, const std::vector<std::string>& args, const std::string& dir,
                      pid_t& pid) {
      // user-file lies only in the previous bundle, so its presence tells which bundle is in place
      // at each start.
      starts.push_back(orvtest::fs::exists(bundle / "user-file") ? "old" : "new");
      // Post-decrement: with one refusal, the first call sees 1 and returns EAGAIN, and the second
      // sees 0 and starts for real.
      if (refusals-- > 0) return EAGAIN;
      const int rc = platform::StartProgram(exe, args, dir, pid);
      if (rc == 0) started.push_back(pid);
      return rc;
    });
    std::string error;
    const Status status = one.DoAllFromUninstallToLaunch("/a/C_V2A0A010203I00000007.app", error);
    // Children that really started are killed and reaped here, so none outlives its row.
    for (const pid_t pid : started) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    EXPECT_EQ(starts, row.starts);
    EXPECT_EQ(rowSleeps.sleeps(), row.sleeps);
    // An executable is in place in every row: the new one after a success or when nothing came
    // before, and the restored old one otherwise.
    EXPECT_TRUE(orvtest::fs::exists(bundle / "Contents/MacOS/OrvaluneClient"));
    EXPECT_EQ(orvtest::fs::exists(bundle / "user-file"), row.previous && *row.reason != '\0')
        << "the previous bundle is back, whole, only after a failed start";
    const std::vector<std::string> texts = rowLog.Texts();
    const std::string refused = "Could not start " + (bundle / "Contents/MacOS/OrvaluneClient").string() + ": " +
                                (*row.reason != '\0' ? row.reason : "Resource temporarily unavailable");
    EXPECT_GE(std::count(texts.begin(), texts.end(), refused), 1);
    if (*row.reason == '\0') {
      EXPECT_OK(status);
      continue;
    }
    EXPECT_FAILED(status);
    EXPECT_EQ(error, "The client failed to launch.\n\nCould not launch process");
    EXPECT_EQ(texts.back(), "Could not launch process") << "the reasons come before the sentence";
  }
}

TEST_F(SequenceTest, MainLogsAndReturnsOneOnSuccess) {
  // RunInstaller returns 1 for success and 0 for failure, the reverse of a process exit code.
  EXPECT_EQ(varnesk::RunInstaller("/a/C_V2A0A010203.app/Contents/MacOS/OrvaluneInstaller", installer), 1);
  ASSERT_EQ(log.lines().size(), 3u);
  EXPECT_EQ(log.lines()[0].text, "Installing version 3.5.11296");
  EXPECT_EQ(log.lines()[1].text, "Installed 3.5.11296 for server 10.1.2.3:53100 from /a/C_V2A0A010203.app into " +
                                     installer.root + "/Orvalune Client.app");
  EXPECT_EQ(log.lines()[2].text, "Installation Succeeded");
  for (const auto& line : log.lines()) EXPECT_EQ(line.type, platform::LogType::kInfo);
  // The receipt lies in this test's home, where XDG_STATE_HOME is unset.
  EXPECT_NE(orvtest::ReadFile(tmp.path() / ".local/state/orvalune/InstallReceipt.plist")
                .find("<string>10.1.2.3</string>"),
            std::string::npos);
}

TEST_F(SequenceTest, MainLogsAndReturnsZeroOnFailure) {
  installer.launchExe = "/nonexistent";
  // This path carries no address fields, and the start of "/nonexistent" fails, which gives the
  // error line before the general one.
  EXPECT_EQ(varnesk::RunInstaller("/a/C.app/Contents/MacOS/OrvaluneInstaller", installer), 0);
  const std::vector<std::string> expected = {"Installing version 3.5.11296",
                                             "Could not start /nonexistent: No such file or directory",
                                             "Could not launch process", "Installation Failed"};
  EXPECT_EQ(log.Texts(), expected);
  EXPECT_EQ(log.lines()[1].type, platform::LogType::kError);
  EXPECT_EQ(log.lines()[3].type, platform::LogType::kError);
}

TEST_F(SequenceTest, EscapingExceptionIsAFailedInstall) {
  // The exception is raised inside the sequence, and RunInstaller still ends with its failure line
  // and 0.
  installer.throwInPostInstall = true;
  EXPECT_EQ(varnesk::RunInstaller("/a/C.app", installer), 0);
  EXPECT_EQ(log.Texts().back(), "Installation Failed");
}

TEST_F(SequenceTest, EmptyProgramPathInstallsWithoutAddress) {
  // An empty path yields no bundle fields, and the install still succeeds.
  EXPECT_EQ(varnesk::RunInstaller("", installer), 1);
  EXPECT_EQ(installer.seenIp, 0u);
  EXPECT_EQ(installer.seenPort, 0u);
  EXPECT_EQ(installer.seenId, 0u);
}

TEST_F(SequenceTest, ErrorStringIsReplacedAndLogged) {
  // Each call replaces the stored text but is logged on its own as an error, so both texts reach
  // the log.
  installer.SetErrorString("first");
  installer.SetErrorString("second");
  std::string text;
  EXPECT_OK(installer.GetErrorString(text));
  EXPECT_EQ(text, "second");
  const std::vector<std::string> expected = {"first", "second"};
  EXPECT_EQ(log.Texts(), expected);
  EXPECT_EQ(log.lines()[0].type, platform::LogType::kError);
}

}  // namespace

namespace {

// volatile sig_atomic_t is the type a signal handler can write to and ordinary code can then read.
volatile sig_atomic_t g_delivered = 0;

TEST(HeldSignals, TellWhichStopSignalCameAndDeliverItAfterwards) {
  for (const int signal : {SIGHUP, SIGINT, SIGTERM}) {
    SCOPED_TRACE(::strsignal(signal));
    g_delivered = 0;
    struct sigaction caught {};
    struct sigaction previous {};
    // A lambda with no capture converts to a plain function pointer, as sa_handler needs.
    caught.sa_handler = [](int s) { g_delivered = s; };
    // The previous action is saved so it can be put back after each signal, leaving later tests
    // with their usual handlers.
    ASSERT_EQ(::sigaction(signal, &caught, &previous), 0);
    {
      const platform::HeldSignals held;
      // Nothing is pending before the raise, so Pending reports 0 and not a stale signal.
      EXPECT_EQ(held.Pending(), 0);
      ::raise(signal);
      EXPECT_EQ(held.Pending(), signal);
      EXPECT_EQ(g_delivered, 0) << "held while the object lives";
    }
    // Delivered on unblocking (a sanitizer's runtime may hold it to its next call).
    for (int i = 0; i < 2000 && g_delivered == 0; ++i) ::usleep(1000);
    EXPECT_EQ(g_delivered, signal);
    ::sigaction(signal, &previous, nullptr);
  }
}

}  // namespace
