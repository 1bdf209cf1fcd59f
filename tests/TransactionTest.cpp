// The installation transaction's parts: recovery of killed runs, verification of the
// staged bundle, the swap (with and without an exchange), the space check and the lock.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <sstream>

#include "ArchiveFixtures.h"
#include "RootedInstaller.h"
#include "TestSupport.h"
#include "installer/InstallTransaction.h"

namespace {

using orvtest::fs::path;
using varnesk::StagedInstall;

const char* const kBundle = "Orvalune Client.app";

// Should a run go on past the point where it must stop, it still ends no process and
// starts none.
class GuardedInstaller : public orvtest::RootedInstaller {
 public:
  using RootedInstaller::RootedInstaller;
  // Rows that must stop early fail the test if they reach this point; the launch path names
  // nothing, so no program can start from it.
  varnesk::Status OSEndRunningClients() override {
    ADD_FAILURE() << "the run went on to end the running clients";
    return varnesk::kStatusOk;
  }
  varnesk::Status OSGetLaunchInfo(std::uint32_t, std::uint32_t, std::uint16_t, std::uint32_t, std::string& exePath,
                                  std::vector<std::string>&) override {
    exePath = "/nonexistent";
    return varnesk::kStatusOk;
  }
};

class TransactionTest : public ::testing::Test {
 protected:
  // outside holds a file that every test checks is untouched, to catch links followed out of root.
  TransactionTest() {
    orvtest::fs::create_directories(root);
    orvtest::WriteFile(outside / "precious.txt", "keep me");
    installer.root = root.string();
  }

  // A small client archive: folders, files, a link.
  path MakeArchive() {
    const path src = tmp.path() / "src" / kBundle;
    orvtest::WriteFile(src / "Contents/MacOS/OrvaluneClient", std::string(3000, 'c'));
    orvtest::WriteFile(src / "Contents/Info.plist", "<plist/>");
    orvtest::fs::create_directories(src / "Contents/Versions/A");
    // A relative directory link, so staging and verification must carry a link and not a copy.
    orvtest::fs::create_directory_symlink("A", src / "Contents/Versions/Current");
    orvtest::ZipFolder(tmp.path() / "src", kBundle, tmp.path() / "client.zip");
    return tmp.path() / "client.zip";
  }

  // Stages the test archive with its client made executable, as the repair would.
  path Stage() {
    // EXPECT rather than ASSERT, since this helper returns a value.
    EXPECT_OK(installer.InstallClientFilesFrom(payload.view()));
    const path staged = installer.staging().StagedBundle();
    // Verification requires the client's executable bit, as the last damage row in
    // VerificationFindsEveryDamage shows.
    orvtest::fs::permissions(staged / "Contents/MacOS/OrvaluneClient", orvtest::fs::perms(0755));
    return staged;
  }

  // Stages the test archive in a child process that runs under `mask` as the user
  // nobody, who owns the root folder; the lines it logged, none where it cannot.
  std::vector<std::string> StageAsAnotherUser(mode_t mask) {
    const path logged = tmp.path() / "logged";
    // nobody must be able to pass through tmp to reach root.
    orvtest::fs::permissions(tmp.path(), orvtest::fs::perms(0755));
    // Only root can chown and change users; an empty result makes the callers skip.
    if (::geteuid() != 0 || ::chown(root.c_str(), 65534, 65534) != 0) return {};
    // Opened before fork so the child inherits the descriptor; the child's captured lines reach
    // the parent only through this file.
    const int out = ::open(logged.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const pid_t child = ::fork();
    if (child == 0) {
      ::umask(mask);
      // The group is set first, because once the user id is dropped the process may no longer
      // change its group.
      if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(1);
      orvtest::LogCapture staged;
      installer.InstallClientFilesFrom(payload.view());
      // _exit follows, so the child runs no exit handlers or destructors inherited from the test
      // process.
      for (const std::string& line : staged.Texts()) ::dprintf(out, "%s\n", line.c_str());
      ::_exit(0);
    }
    ::close(out);
    ::waitpid(child, nullptr, 0);
    std::vector<std::string> lines;
    std::istringstream text(orvtest::ReadFile(logged));
    for (std::string line; std::getline(text, line);) lines.push_back(line);
    return lines;
  }

  orvtest::TempDir tmp;
  path root = tmp.path() / "Desktop";
  path outside = tmp.path() / "outside";
  orvtest::LogCapture log;
  orvtest::SleepRecorder sleeps;
  orvtest::RootedInstaller installer;
  // Declared last, since MakeArchive writes into tmp.
  orvtest::FilePayload payload{MakeArchive()};
};

TEST_F(TransactionTest, RecoveryClearsWhatAKilledRunLeft) {
  struct Row {
    const char* label;
    std::function<void(const path& root, const path& outside)> left;
    std::vector<std::string> after;
  };
  auto bundle = [](const path& r, const char* marker) {
    orvtest::WriteFile(r / kBundle / "Contents" / marker, marker);
  };
  const Row rows[] = {
      {"staging folder beside the bundle",
       [&](const path& r, const path&) {
         bundle(r, "old");
         // A staging folder named with a process id (77) is a killed run's leftover and goes; the
         // bundle beside it stays.
         orvtest::WriteFile(r / ".Orvalune Client.app.installing-77/Orvalune Client.app/x", "half");
       },
       {"Orvalune Client.app/", "Orvalune Client.app/Contents/", "Orvalune Client.app/Contents/old"}},
      {"staging names that are links, or hold links, are removed as links",
       [&](const path& r, const path& o) {
         // Both links lead into outside; recovery must remove the links themselves, which the
         // outside check at the loop's end confirms.
         orvtest::fs::create_directory_symlink(o, r / ".Orvalune Client.app.installing-1");
         orvtest::fs::create_directories(r / ".Orvalune Client.app.installing-2");
         orvtest::fs::create_directory_symlink(o, r / ".Orvalune Client.app.installing-2/l");
       },
       {}},
      {"set aside, bundle gone: the previous bundle goes back",
       [&](const path& r, const path&) {
         // Only the set-aside bundle remains, so recovery renames it back into place.
         orvtest::WriteFile(r / ".Orvalune Client.app.previous/Contents/old", "old");
       },
       {"Orvalune Client.app/", "Orvalune Client.app/Contents/", "Orvalune Client.app/Contents/old"}},
      {"set aside, new bundle in place: the swap was done",
       [&](const path& r, const path&) {
         // The new bundle is already in place, so the set-aside one is removed.
         bundle(r, "new");
         orvtest::WriteFile(r / ".Orvalune Client.app.previous/Contents/old", "old");
       },
       {"Orvalune Client.app/", "Orvalune Client.app/Contents/", "Orvalune Client.app/Contents/new"}},
      {"what is not ours stays",
       [&](const path& r, const path&) {
         orvtest::WriteFile(r / ".Orvalune Client.app.bak", "user's");
         orvtest::WriteFile(r / "notes.txt", "user's");
       },
       {".Orvalune Client.app.bak", "notes.txt"}},
      {"only a staging prefix followed by a process id is a run's",
       [&](const path& r, const path&) {
         // Only "4242" is kept off the expected list: an empty suffix, a sign, a trailing space, a
         // leading zero, letters and eleven digits do not count as a process id.
         for (const char* suffix : {"", "x", "12 ", "-1", "007", "12a", "12345678901", "4242"}) {
           orvtest::fs::create_directories(r / (".Orvalune Client.app.installing-" + std::string(suffix)));
         }
       },
       {".Orvalune Client.app.installing--1/", ".Orvalune Client.app.installing-/",
        ".Orvalune Client.app.installing-007/", ".Orvalune Client.app.installing-12 /",
        ".Orvalune Client.app.installing-12345678901/", ".Orvalune Client.app.installing-12a/",
        ".Orvalune Client.app.installing-x/"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    orvtest::fs::remove_all(root);
    orvtest::fs::create_directories(root);
    row.left(root, outside);
    StagedInstall::Recover(root.string(), kBundle);
    EXPECT_EQ(orvtest::ListTree(root), row.after);
    // Whatever a row left, nothing outside root is touched.
    EXPECT_EQ(orvtest::ListTree(outside), std::vector<std::string>{"precious.txt"});
  }
}

TEST_F(TransactionTest, TheRunningInstallersOwnBundleStopsTheRunBeforeAnyChange) {
  // This test program's folder, mounted read-only where the installation works, is the
  // running installer's bundle standing there: same device, same inode.
  const path self = orvtest::fs::read_symlink("/proc/self/exe").parent_path();
  struct Row {
    const char* place;
    const char* logged;  // "" where the installation leaves it alone
  };
  const Row rows[] = {
      {"Orvalune Client.app", "Could not replace"},
      {".Orvalune Client.app.previous", "Could not remove"},
      {".Orvalune Client.app.installing-77", "Could not remove"},
      {".Orvalune Client.app.installing-x", ""},
      {"OrvaluneClient_V2.app", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.place);
    orvtest::fs::remove_all(root);
    orvtest::WriteFile(root / "notes.txt", "user's");
    // The read-only bind makes the folder at this place the same device and inode as the running
    // program.
    auto bound = orvtest::ScopedTmpfs::Bind(self, root / row.place, true);
    if (!bound->error().empty()) GTEST_SKIP() << "no bind mount here: " << bound->error();
    const auto before = orvtest::ListTree(root);
    // Rows with no logged text are names the installation does not treat as its own, so a check
    // that spares the running program must pass.
    if (*row.logged == '\0') {
      EXPECT_OK(varnesk::StagedInstall::SparesRunningProgram(root.string(), kBundle));
      continue;
    }
    log.Clear();
    std::string errorText;
    // The whole run must fail with one log line naming the place, and leave root exactly as
    // before.
    EXPECT_FAILED(GuardedInstaller(root.string()).DoAllFromUninstallToLaunch("", errorText));
    EXPECT_EQ(errorText, "The client failed to load.\n\n");
    EXPECT_EQ(log.Texts(), std::vector<std::string>{std::string(row.logged) + " " + (root / row.place).string() +
                                                    ": the running installer lies in it"});
    EXPECT_EQ(orvtest::ListTree(root), before);
  }
}

TEST_F(TransactionTest, StagingThatTheSystemRefusesSaysWhereAndWhy) {
  struct Row {
    const char* label;
    std::string inodes;  // tmpfs option
    mode_t umask;
    const char* reason;
  };
  // Small inode counts exhaust the tmpfs early; umasks 0222 and 0277 strip write permission from
  // folders the child creates, so it cannot write inside them.
  const Row rows[] = {
      {"no inode for the staging folder", "nr_inodes=1", 022, "No space left on device"},
      {"inodes run out among the entries", "nr_inodes=4", 022, "No space left on device"},
      {"umask 0222", "", 0222, "Permission denied"},
      {"umask 0277", "", 0277, "Permission denied"},
  };
  // The prefix without a process id, matched at the start of the logged line.
  const std::string staging = (root / ".Orvalune Client.app.installing-").string();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    orvtest::ScopedTmpfs mounted(root, 1 << 20, row.inodes);
    if (!mounted.error().empty()) GTEST_SKIP() << "no tmpfs can be mounted here: " << mounted.error();
    const std::vector<std::string> lines = StageAsAnotherUser(row.umask);
    if (lines.empty()) GTEST_SKIP() << "cannot run as another user here";
    ASSERT_GE(lines.size(), 2u);
    // The second-to-last line gives the reason for the staging folder, the last line the overall
    // failure.
    const std::string& why = lines[lines.size() - 2];
    EXPECT_EQ(why.rfind("Could not create " + staging, 0), 0u) << why;
    // The text after ": " is the system's error message.
    EXPECT_EQ(why.substr(why.find(": ") + 2), row.reason) << why;
    EXPECT_EQ(lines.back().rfind("Could not put Client into place ("), 0u) << lines.back();
    // Even after failing, the staging folder is removed from root.
    EXPECT_TRUE(orvtest::ListTree(root).empty()) << "the staging folder is gone";
  }
}

TEST_F(TransactionTest, VerificationFindsEveryDamage) {
  struct Row {
    const char* label;
    std::function<void(const path& staged)> damage;
  };
  const Row rows[] = {
      {"a file missing", [](const path& b) { orvtest::fs::remove(b / "Contents/Info.plist"); }},
      {"a file cut short", [](const path& b) { orvtest::WriteFile(b / "Contents/Info.plist", "<p"); }},
      {"a link that is a file",
       [](const path& b) {
         orvtest::fs::remove(b / "Contents/Versions/Current");
         orvtest::WriteFile(b / "Contents/Versions/Current", "A");
       }},
      {"a link to elsewhere",
       [](const path& b) {
         orvtest::fs::remove(b / "Contents/Versions/Current");
         orvtest::fs::create_directory_symlink("B", b / "Contents/Versions/Current");
       }},
      {"a folder that is a file",
       [](const path& b) {
         orvtest::fs::remove_all(b / "Contents/Versions/A");
         orvtest::WriteFile(b / "Contents/Versions/A", "");
       }},
      {"the client not executable",
       [](const path& b) {
         orvtest::fs::permissions(b / "Contents/MacOS/OrvaluneClient", orvtest::fs::perms(0644));
       }},
  };
  // Before anything is staged, Verify must be false.
  EXPECT_FALSE(installer.staging().Verify("Contents/MacOS/OrvaluneClient")) << "nothing staged";
  Stage();
  EXPECT_TRUE(installer.staging().Verify("Contents/MacOS/OrvaluneClient"));
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    // Restaged for each row, so each damage is tested alone.
    const path staged = Stage();
    row.damage(staged);
    EXPECT_FALSE(installer.staging().Verify("Contents/MacOS/OrvaluneClient"));
  }
}

TEST_F(TransactionTest, SwapWithAndWithoutAnExchange) {
  struct Row {
    const char* label;
    StagedInstall::ExchangeFunction exchange;
    std::function<void(const path& root)> before;
    bool hadPrevious;
  };
  // Reports the exchange as unsupported, forcing the set-aside-then-rename path.
  auto none = [](const std::string&, const std::string&) { return platform::kSwapUnsupported; };
  auto previous = [](const path& r) { orvtest::WriteFile(r / kBundle / "old-marker", "old"); };
  const Row rows[] = {
      {"exchange", platform::ExchangePaths, previous, true},
      {"set aside, then rename", none, previous, true},
      {"first install", platform::ExchangePaths, [](const path&) {}, false},
      {"bundle path is a dangling link",
       platform::ExchangePaths,
       [](const path& r) { orvtest::fs::create_symlink(r / "gone", r / kBundle); }, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    orvtest::fs::remove_all(root);
    orvtest::fs::create_directories(root);
    row.before(root);
    Stage();
    ASSERT_TRUE(installer.staging().SwapIntoPlace(row.exchange));
    EXPECT_TRUE(orvtest::fs::exists(root / kBundle / "Contents/Info.plist"));
    EXPECT_FALSE(orvtest::fs::exists(root / kBundle / "old-marker"));
    EXPECT_TRUE(installer.staging().StagedBundle().empty());
    const path previousBundle = installer.staging().PreviousBundle();
    // symlink_status, so a set-aside dangling link still counts as present.
    EXPECT_EQ(orvtest::fs::exists(orvtest::fs::symlink_status(previousBundle)), row.hadPrevious);
    if (!row.hadPrevious) {
      EXPECT_FALSE(installer.staging().PutPreviousBack(row.exchange)) << "nothing to put back";
    }
    // Clearing previous installs, then discarding the staging, must leave only the bundle in root.
    EXPECT_OK(installer.OSRemovePreviousInstalls());
    installer.staging().Discard();
    const auto left = [&] {
      std::vector<std::string> names;
      for (const auto& entry : orvtest::fs::directory_iterator(root)) names.push_back(entry.path().filename());
      return names;
    };
    EXPECT_EQ(left(), std::vector<std::string>{kBundle}) << "no leftovers beside the bundle";

    // The same swap undone, as when the new client cannot start: the previous bundle
    // is back whole and the new one is gone.
    previous(root);
    Stage();
    ASSERT_TRUE(installer.staging().SwapIntoPlace(row.exchange));
    EXPECT_TRUE(installer.staging().PutPreviousBack(row.exchange));
    EXPECT_TRUE(orvtest::fs::exists(root / kBundle / "old-marker"));
    EXPECT_EQ(left(), std::vector<std::string>{kBundle});
  }
}

TEST_F(TransactionTest, SpaceCheck) {
  // Entries for a folder, a one-byte file and a link; 0120755 in the top 16 bits carries the link
  // type bit.
  std::vector<varnesk::zip::CentralEntry> entries(3);
  entries[0].name = "Orvalune Client.app/";
  entries[1].name = "Orvalune Client.app/f";
  entries[1].uncompressedSize = 1;
  entries[2].name = "Orvalune Client.app/l";
  entries[2].externalAttributes = 0120755u << 16;
  std::uint64_t needed = 0;
  std::uint64_t available = 0;
  EXPECT_TRUE(StagedInstall::EnoughSpace(root.string(), entries, needed, available));
  // The link adds no block, so two are the least expected.
  EXPECT_GE(needed, 2u);      // a block for the folder and one for the file
  EXPECT_LE(needed, 131072u);
  EXPECT_GT(available, needed);
  // Far more than any disk here holds: 4,000 files of nearly 4 GiB.
  entries.resize(4000, entries[1]);
  for (auto& e : entries) e.uncompressedSize = 0xFFFFFFF0u;
  EXPECT_FALSE(StagedInstall::EnoughSpace(root.string(), entries, needed, available));
  EXPECT_GT(needed, available);
}

// Stand-ins for flock(2): a file system that locks no folders, and one that locks nothing.
int RefuseFolderLocks(int fd, int operation) {
  struct stat st {};
  // Folders are refused with EISDIR; any other descriptor is locked for real.
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    errno = EISDIR;
    return -1;
  }
  return ::flock(fd, operation);
}
int NoLocks(int, int) {
  // Every call fails with ENOLCK, as on a file system that has no locks.
  errno = ENOLCK;
  return -1;
}

TEST(InstallLock, OneInstallerAtATimePerFolderWhateverItIsCalled) {
  using varnesk::InstallLock;
  const std::string fallback = ".Orvalune Client.app.lock";
  struct Row {
    const char* label;
    InstallLock::LockFunction lock;
  };
  for (const Row& row : {Row{"folder locks", InstallLock::DefaultLock},
                         Row{"a hidden file where folders cannot be locked", RefuseFolderLocks}}) {
    SCOPED_TRACE(row.label);
    orvtest::TempDir tmp;
    const path desktop = tmp.path() / "Desktop";
    orvtest::fs::create_directories(desktop);
    // A second spelling of the same folder, through a link.
    orvtest::fs::create_directory_symlink(desktop, tmp.path() / "also-the-desktop");
    {
      InstallLock first;
      // kWait waits until the lock is held.
      ASSERT_OK(first.Acquire(desktop.string(), fallback, InstallLock::kWait, row.lock));
      // Another spelling of the same folder (another HOME, a link) is the same lock.
      InstallLock second;
      // Tries for 100 ms while first holds the lock, then fails; TimedOut tells this from an
      // error.
      EXPECT_FAILED(second.Acquire((tmp.path() / "also-the-desktop").string(), fallback,
                                   std::chrono::milliseconds(100), row.lock));
      EXPECT_TRUE(second.TimedOut());
    }
    InstallLock later;
    // Zero waits not at all; first and second released their locks at the end of the block.
    EXPECT_OK(later.Acquire(desktop.string(), fallback, std::chrono::milliseconds(0), row.lock));
    // The hidden fallback file appears only where folder locks are refused.
    EXPECT_EQ(orvtest::fs::exists(desktop / fallback), row.lock == RefuseFolderLocks);
  }
}

TEST(InstallLock, NoLockAtAllStopsTheRunWithItsReason) {
  using varnesk::InstallLock;
  orvtest::TempDir tmp;
  const path desktop = tmp.path() / "Desktop";
  orvtest::fs::create_directories(desktop);
  // A hidden lock file that is a link is never opened through it: no lock, not a lock
  // somewhere else, and no run without one.
  orvtest::fs::create_symlink(tmp.path() / "target", desktop / ".lock");
  struct Row {
    const char* label;
    std::string folder;
    InstallLock::LockFunction lock;
    std::string logged;
  };
  const Row rows[] = {
      {"no such folder", (tmp.path() / "missing").string(), InstallLock::DefaultLock,
       "Could not lock " + (tmp.path() / "missing").string() + ": No such file or directory"},
      {"the system has no locks", desktop.string(), NoLocks,
       "Could not lock " + desktop.string() + ": No locks available"},
      {"the hidden file is a link", desktop.string(), RefuseFolderLocks,
       "Could not lock " + (desktop / ".lock").string() + ": Too many levels of symbolic links"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    orvtest::LogCapture log;
    InstallLock lock;
    EXPECT_FAILED(lock.Acquire(row.folder, ".lock", InstallLock::kWait, row.lock));
    // These are errors, not timeouts, so TimedOut stays false even under kWait.
    EXPECT_FALSE(lock.TimedOut());
    EXPECT_EQ(log.Texts(), std::vector<std::string>{row.logged});
  }
  // The link's target was never created, so no lock file was made through the link.
  EXPECT_FALSE(orvtest::fs::exists(tmp.path() / "target"));
}

}  // namespace
