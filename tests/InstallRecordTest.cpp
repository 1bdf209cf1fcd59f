// What a run leaves for administrators: the log file, the receipt and the line that
// names what was installed.
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "TestSupport.h"
#include "installer/InstallRecord.h"
#include "platform/StateFiles.h"
#include "platform/SystemLog.h"

namespace {

using orvtest::fs::path;
using varnesk::InstallRecord;

// The record each row starts from: a direct server with port and identifier, plus both bundle
// paths. Each row then changes only the fields it tests.
InstallRecord Direct() {
  InstallRecord r;
  r.ip = 0x0A010203;
  r.port = 53100;
  r.id = 7;
  r.installerBundle = "/Apps/OrvaluneClient_V2A0A010203I00000007.app";
  r.installedBundle = "/home/ana/Desktop/Orvalune Client.app";
  return r;
}

// One record feeds both InstalledLine and ReceiptPlist. The receipt is read back by python's
// plistlib, so its keys, their order and their value text are checked by a separate reader. The
// expected text shows how ip is written: each byte, high byte first, becomes one dotted part, so
// 0x0A010203 reads 10.1.2.3.
TEST(InstallRecord, LineAndReceiptForEachNameForm) {
  struct Row {
    const char* label;
    std::function<void(InstallRecord&)> change;
    std::string line;  // after "Installed 3.5.11296 for "
    std::string keys;  // the receipt as python's plistlib reads it
  };
  const std::string from = " from /Apps/OrvaluneClient_V2A0A010203I00000007.app into /home/ana/Desktop/Orvalune Client.app";
  const std::string bundles = "InstallerBundle=/Apps/OrvaluneClient_V2A0A010203I00000007.app "
                              "InstalledBundle=/home/ana/Desktop/Orvalune Client.app ";
  // A zero ip, port and id drops every server key and the id. The discovery form names the address
  // without a port. In the last row, the line keeps the two raw bytes as they are, while the
  // receipt turns each into a three-byte replacement character.
  const Row rows[] = {
      {"server, port and identifier", [](InstallRecord&) {}, "server 10.1.2.3:53100 id 7" + from,
       "InstallerVersion=3.5.11296 ServerAddress=10.1.2.3 ServerPort=53100 Identifier=7 " + bundles +
           "InstalledAt=2026-12-13T09:47:47"},
      {"discovery service", [](InstallRecord& r) { r.discovery = true; }, "discovery service 10.1.2.3 id 7" + from,
       "InstallerVersion=3.5.11296 DiscoveryAddress=10.1.2.3 Identifier=7 " + bundles + "InstalledAt=2026-12-13T09:47:47"},
      {"no server", [](InstallRecord& r) { r.ip = 0, r.port = 0, r.id = 0; }, "no server" + from,
       "InstallerVersion=3.5.11296 " + bundles + "InstalledAt=2026-12-13T09:47:47"},
      {"a bundle name no reader would take raw",
       [](InstallRecord& r) { r.installerBundle = "/Apps/A&B <x>\xFF\x01.app", r.id = 0; },
       "server 10.1.2.3:53100 from /Apps/A&B <x>\xFF\x01.app into /home/ana/Desktop/Orvalune Client.app",
       "InstallerVersion=3.5.11296 ServerAddress=10.1.2.3 ServerPort=53100 "
       "InstallerBundle=/Apps/A&B <x>\xEF\xBF\xBD\xEF\xBF\xBD.app InstalledBundle=/home/ana/Desktop/Orvalune Client.app "
       "InstalledAt=2026-12-13T09:47:47"},
  };
  orvtest::TempDir tmp;
  const path plist = tmp.path() / "receipt.plist";
  // Keys are printed in the dictionary's order, dates through isoformat and other values through
  // str. The trailing space lets the quoted plist path be appended.
  const std::string read =
      "/usr/bin/python3 -c 'import plistlib,sys; d=plistlib.load(open(sys.argv[1],\"rb\")); "
      "print(\" \".join(k+\"=\"+(v.isoformat() if hasattr(v,\"isoformat\") else str(v)) for k,v in d.items()))' ";
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    InstallRecord record = Direct();
    // Every row changes a fresh copy, so one row's change never reaches the next.
    row.change(record);
    EXPECT_EQ(varnesk::InstalledLine(record), "Installed 3.5.11296 for " + row.line);
    orvtest::WriteFile(plist, varnesk::ReceiptPlist(record, 1797155267));  // 2026-12-13 09:47:47 UTC
    // A non-zero status means python could not load the file; err then says why.
    const orvtest::ToolOutput out = orvtest::RunTool(tmp, read + orvtest::Quote(plist.string()));
    EXPECT_EQ(out.status, 0) << out.err;
    // print ends the joined text with a newline.
    EXPECT_EQ(out.out, row.keys + "\n");
  }
}

// The log file and the receipt land below the folder the environment names, and
// nowhere a planted link or another user's home would take them.
TEST(InstallRecord, StateFilesGoOnlyWhereThisUserOwnsThePath) {
  struct Row {
    const char* label;
    std::function<std::string(const path& tmp)> setUp;  // returns XDG_STATE_HOME ("": unset)
    const char* lands;  // where the files are, below tmp ("" for nowhere)
    bool receiptReplacesLink = false;  // renamed over a planted link, which stays unfollowed
  };
  const Row rows[] = {
      {"XDG_STATE_HOME", [](const path& t) { return (t / "state").string(); }, "state/orvalune"},
      {"XDG_STATE_HOME unset", [](const path&) { return std::string(); },
       "home/.local/state/orvalune"},
      {"XDG_STATE_HOME relative", [](const path&) { return std::string("state"); }, "home/.local/state/orvalune"},
      {"a link planted at the files' names",
       [](const path& t) {
         // Links planted under both file names point into elsewhere, which must stay empty. The
         // receipt is still written because the rename replaces the link itself.
         orvtest::fs::create_directories(t / "state/orvalune");
         orvtest::fs::create_symlink(t / "elsewhere/log", t / "state/orvalune/OrvaluneInstaller.log");
         orvtest::fs::create_symlink(t / "elsewhere/receipt", t / "state/orvalune/InstallReceipt.plist");
         return (t / "state").string();
       },
       "", true},
      {"a link planted at a folder on the way",
       [](const path& t) {
         // A folder link on the HOME fallback path sends state into elsewhere; neither file may be
         // written.
         orvtest::fs::create_directories(t / "home/.local");
         orvtest::fs::create_directory_symlink(t / "elsewhere", t / "home/.local/state");
         return std::string();
       },
       ""},
      {"a home of another user (a run as root that kept a user's HOME)",
       [](const path& t) {
         // The chown runs only as root. Other runs skip this row further down.
         if (::geteuid() == 0) ::chown((t / "home").c_str(), 4242, 4242);
         return std::string();
       },
       ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    // A fresh folder for each row, so links planted by one row cannot affect the next.
    orvtest::TempDir tmp;
    orvtest::fs::create_directories(tmp.path() / "home");
    orvtest::fs::create_directories(tmp.path() / "elsewhere");
    orvtest::ScopedEnv home("HOME", (tmp.path() / "home").c_str());
    const std::string xdgText = row.setUp(tmp.path());
    // A null value unsets the variable. A relative value is expected to fall back to HOME's
    // .local/state, the same as unset.
    orvtest::ScopedEnv xdg("XDG_STATE_HOME", xdgText.empty() ? nullptr : xdgText.c_str());
    if (std::string(row.label).find("another user") != std::string::npos && ::geteuid() != 0) {
      GTEST_SKIP() << "giving a folder to another user needs root";
    }
    orvtest::LogCapture log;
    platform::StartLogFile();
    // The message holds a newline, to check that the log entry stays on one line.
    platform::AppendToLogFile(platform::LogType::kError, "Could not do it:\nreason");
    platform::StopLogFile();
    std::string why;
    platform::StateFile receipt;
    // Finding the location succeeds even where nothing may land; the refusal shows only when
    // writing.
    ASSERT_TRUE(platform::ReceiptLocation(receipt));
    const bool written = platform::ReplaceStateFile(receipt, "<plist/>", why);
    if (*row.lands == '\0') {
      EXPECT_EQ(written, row.receiptReplacesLink);
      EXPECT_EQ(log.Texts().size(), 1u) << "the system log says once why there is no log file";
      EXPECT_TRUE(orvtest::ListTree(tmp.path() / "elsewhere").empty()) << "nothing through a link";
      continue;
    }
    EXPECT_TRUE(written) << why;
    const path folder = tmp.path() / row.lands;
    EXPECT_EQ(orvtest::ReadFile(folder / "InstallReceipt.plist"), "<plist/>");
    const std::string line = orvtest::ReadFile(folder / "OrvaluneInstaller.log");
    // "2026-12-13T09:47:47.250Z error [4242] message", the message on one line.
    EXPECT_EQ(line.size(), 24 + std::string(" error [] Could not do it:\\nreason\n").size() +
                               std::to_string(::getpid()).size()) << line;
    EXPECT_EQ(line.substr(23), "Z error [" + std::to_string(::getpid()) + "] Could not do it:\\nreason\n");
    // When the log file works, nothing goes to the system log.
    EXPECT_TRUE(log.Texts().empty());
  }
}

// The limit is exact. A file of 1048576 bytes is appended to as it is. One byte more moves it to
// ".1", and the new file holds only the new line, under 100 bytes.
TEST(InstallRecord, ALogFileOverOneMebibyteMakesRoomAtTheStart) {
  orvtest::TempDir tmp;
  // With XDG_STATE_HOME set to tmp, the log lands in tmp/orvalune.
  orvtest::ScopedEnv xdg("XDG_STATE_HOME", tmp.str().c_str());
  orvtest::fs::create_directories(tmp.path() / "orvalune");
  const path file = tmp.path() / "orvalune/OrvaluneInstaller.log";
  for (const std::size_t size : {std::size_t{1024 * 1024}, std::size_t{1024 * 1024 + 1}}) {
    SCOPED_TRACE(size);
    orvtest::WriteFile(file, std::string(size, 'x'));
    platform::StartLogFile();
    platform::AppendToLogFile(platform::LogType::kInfo, "new");
    platform::StopLogFile();
    const bool rotated = size > 1024 * 1024;
    EXPECT_EQ(orvtest::fs::exists(file.string() + ".1"), rotated);
    EXPECT_EQ(orvtest::fs::file_size(file) < 100, rotated);
    // Removing ".1" lets the next size start without an older rotation.
    orvtest::fs::remove(file.string() + ".1");
  }
}

}  // namespace
