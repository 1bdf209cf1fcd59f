/*
 * Tests the repair of the client bundle's symbolic links and modes that runs after an install.
 * Each fixture extracts the real embedded payload into the Desktop of a temporary HOME, so the
 * repair works on real extraction output. OSPostInstallTasks then walks kBundleLinks in order and
 * changes into each row's folder. A missing link file or folder stops the walk partway, while a
 * missing client executable is only logged.
 */
#include <sys/stat.h>
#include <unistd.h>

#include "RootedInstaller.h"
#include "TestSupport.h"
#include "installer/mac/ClientInstaller.h"
#include "installer/mac/LinkTable.h"

namespace {

using orvtest::fs::path;

// Links of the bundle that the repair table does not name: extraction makes them.
const char* const kUnrepairedLinks[][2] = {
    {"Contents/Frameworks/QtMultimedia.framework/Versions/Current", "5"},
    {"Contents/Frameworks/QtMultimedia.framework/QtMultimedia", "Versions/Current/QtMultimedia"},
    {"Contents/Frameworks/QtOpenGL.framework/Resources", "Versions/Current/Resources"},
    {"Contents/Frameworks/QtPositioning.framework/Versions/Current", "5"},
};

// stat follows links, so for a link this gives the final target's mode. A missing path gives 0,
// which never equals 0755.
mode_t ModeOf(const path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

class LinkRepairTest : public ::testing::Test {
 protected:
  // The constructor body runs after every member below is built, so HOME already points at the
  // temporary home when the payload is extracted.
  LinkRepairTest() {
    orvtest::fs::create_directories(home / "Desktop");
    // The repair runs on what the real extraction writes.
    EXPECT_OK(installer.InstallInPlace(varnesk::ClientInstallerBase::EmbeddedPayload()));
  }

  path Bundle() const { return home / "Desktop" / "Orvalune Client.app"; }

  // ASSERT inside the loop ends the check at the first row whose path is no longer a link.
  void ExpectRepaired() {
    for (const varnesk::LinkRow& row : varnesk::kBundleLinks) {
      const path link = Bundle() / row.directory / row.linkName;
      SCOPED_TRACE(link.string());
      ASSERT_TRUE(orvtest::fs::is_symlink(link));
      EXPECT_EQ(orvtest::fs::read_symlink(link).string(), row.target);
      EXPECT_EQ(ModeOf(link), 0755u);  // the final target's mode
    }
    EXPECT_EQ(ModeOf(Bundle() / "Contents/MacOS/OrvaluneClient"), 0755u);
    // Links the table does not name must come through the repair unchanged.
    for (const auto& [rel, target] : kUnrepairedLinks) {
      SCOPED_TRACE(rel);
      ASSERT_TRUE(orvtest::fs::is_symlink(Bundle() / rel));
      EXPECT_EQ(orvtest::fs::read_symlink(Bundle() / rel).string(), target);
    }
  }

  // Members are built in this order: tmp before home, HOME set before the installer, and the
  // working directory saved before the repair can change it.
  orvtest::TempDir tmp;
  path home = tmp.path() / "home";
  orvtest::ScopedEnv homeEnv{"HOME", home.c_str()};
  orvtest::ScopedCwd keepCwd;
  orvtest::LogCapture log;
  orvtest::RootedInstaller installer{(home / "Desktop").string()};
};

TEST_F(LinkRepairTest, RepairsAFreshBundle) {
  // Extraction made the links already; the repair makes them again and sets the modes.
  EXPECT_NE(ModeOf(Bundle() / "Contents/Frameworks/QtCore.framework/QtCore"), 0755u);
  EXPECT_OK(installer.OSPostInstallTasks());
  ExpectRepaired();
  EXPECT_TRUE(log.lines().empty());
  // The repair does not return to the starting folder; ScopedCwd restores it after the test.
  EXPECT_EQ(orvtest::fs::current_path(), Bundle() / "Contents/Resources/qml/QtQuick.2");
}

// Existing links are unlinked and made again, so a second run over a repaired bundle also
// succeeds.
TEST_F(LinkRepairTest, RepairIsRepeatable) {
  EXPECT_OK(installer.OSPostInstallTasks());
  EXPECT_OK(installer.OSPostInstallTasks());
  ExpectRepaired();
}

TEST_F(LinkRepairTest, MissingLinkFileStopsTheRepair) {
  orvtest::fs::remove(Bundle() / "Contents/Frameworks/QtGui.framework/QtGui");  // row 12
  EXPECT_FAILED(installer.OSPostInstallTasks());
  const std::string link = (Bundle() / "Contents/Frameworks/QtGui.framework/QtGui").string();
  // Each failure logs two lines: the call's own error text, then a summary with error code -1.
  const std::vector<std::string> expected = {"Could not unlink " + link + ": No such file or directory",
                                             "Could not unlink QtGui (error code -1)"};
  EXPECT_EQ(log.Texts(), expected);
  // Rows before it are done (their targets' modes set), the rows after it are not.
  EXPECT_EQ(ModeOf(Bundle() / "Contents/Frameworks/QtCore.framework/QtCore"), 0755u);
  // This target belongs to a later row, so it keeps its extracted mode.
  EXPECT_NE(ModeOf(Bundle() / "Contents/Resources/qml/QtQuick.2/libqtquick2plugin.dylib"), 0755u);
}

TEST_F(LinkRepairTest, MissingFolderStopsTheRepair) {
  orvtest::fs::remove_all(Bundle() / "Contents/Resources/qml/QtQuick/Layouts");  // row 41
  EXPECT_FAILED(installer.OSPostInstallTasks());
  const std::string folder = (Bundle() / "Contents/Resources/qml/QtQuick/Layouts").string();
  const std::vector<std::string> expected = {"Could not chdir " + folder + ": No such file or directory",
                                             "Could not chdir " + folder + " (error code -1)"};
  EXPECT_EQ(log.Texts(), expected);
  // The walk stopped in the folder it reached before the missing one.
  EXPECT_EQ(orvtest::fs::current_path(), Bundle() / "Contents/Resources/qml/QtQuick/Dialogs/Private");
}

TEST_F(LinkRepairTest, MissingExecutableIsLoggedAndLinksStillRepaired) {
  const path exe = Bundle() / "Contents/MacOS/OrvaluneClient";
  orvtest::fs::remove(exe);
  // A failed chmod of the executable is logged but does not fail the repair, and the rows after it
  // still run.
  EXPECT_OK(installer.OSPostInstallTasks());
  const std::vector<std::string> expected = {"Could not chmod " + exe.string() + ": No such file or directory",
                                             "Could not chmod " + exe.string() + " (error code -1)"};
  EXPECT_EQ(log.Texts(), expected);
  EXPECT_TRUE(orvtest::fs::is_symlink(Bundle() / "Contents/Resources/qml/QtQuick.2/libqtquick2plugin.dylib"));
}

}  // namespace
