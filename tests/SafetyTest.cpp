// Extraction stays inside its folder whatever the archive holds, and a damaged payload
// is recognised before anything is touched.
#include <zlib.h>

#include <Poco/Delegate.h>

#include "ArchiveFixtures.h"
#include "RootedInstaller.h"
#include "TestSupport.h"
#include "archive/ArchiveDirectory.h"
#include "archive/PayloadCheck.h"
#include "archive/PayloadStream.h"
#include "extract/ClientExtractor.h"
#include "installer/mac/ClientInstaller.h"

namespace {

using orvtest::fs::path;

// Renames entries inside archive bytes (both headers), keeping every offset right.
void RenameEntry(std::vector<unsigned char>& zip, const std::string& from, const std::string& to) {
  // Both names must have the same length. The archive records its header and directory positions
  // as numbers, so a longer or shorter name would shift every later byte and leave those numbers
  // pointing at the wrong places.
  ASSERT_EQ(from.size(), to.size());
  int renamed = 0;
  // Every position is tried and every match is rewritten, so a prefix also renames the names that
  // start with it. For example, renaming the folder ".../aa/" also turns the file ".../aa/f" into
  // ".../../f", in the local header and in the central directory alike.
  for (std::size_t i = 0; i + from.size() <= zip.size(); ++i) {
    if (std::equal(from.begin(), from.end(), zip.begin() + static_cast<long>(i))) {
      std::copy(to.begin(), to.end(), zip.begin() + static_cast<long>(i));
      ++renamed;
    }
  }
  ASSERT_GE(renamed, 2) << from;  // every name that starts with it, in both headers
}

// Fixture whose installer writes into a fresh Desktop folder of a temporary directory. A sibling
// folder, outside, holds precious.txt, the file the hostile archives aim at. The log and the
// sleeps are captured for the whole test.
class SafetyTest : public ::testing::Test {
 protected:
  SafetyTest() {
    // Root exists before any extraction, so an empty listing of it later means nothing was
    // written, not that the folder is missing.
    installer.root = root.string();
    orvtest::fs::create_directories(root);
    orvtest::WriteFile(outside / "precious.txt", "keep me");
  }

  // Extracts `zip` and checks that nothing outside the root changed.
  varnesk::Status Extract(const std::vector<unsigned char>& zip) {
    orvtest::FilePayload payload(zip);
    const varnesk::Status status = installer.InstallInPlace(payload.view());
    // These checks run whatever the status. So every test that goes through Extract also proves
    // that outside still holds exactly its one file with its first text.
    EXPECT_EQ(orvtest::ListTree(outside), std::vector<std::string>{"precious.txt"});
    EXPECT_EQ(orvtest::ReadFile(outside / "precious.txt"), "keep me");
    return status;
  }

  // The counter is read before and after its increment, so the first call pairs src0 with a1.zip
  // and the second pairs src1 with a2.zip. No two calls share a source folder or an archive.
  std::vector<unsigned char> ZipOf(const std::vector<std::pair<std::string, std::string>>& files) {
    const path src = tmp.path() / ("src" + std::to_string(zips++));
    for (const auto& [name, text] : files) orvtest::WriteFile(src / name, text);
    const path zip = tmp.path() / ("a" + std::to_string(zips) + ".zip");
    orvtest::ZipFolder(src, "Orvalune Client.app", zip);
    return orvtest::ReadBytes(zip);
  }

  orvtest::TempDir tmp;
  path root = tmp.path() / "Desktop";
  path outside = tmp.path() / "outside";
  orvtest::LogCapture log;
  orvtest::SleepRecorder sleeps;
  orvtest::RootedInstaller installer;
  int zips = 0;
};

TEST_F(SafetyTest, LinkEntriesThatLeadOutAreRefusedBeforeAnythingIsWritten) {
  struct Row {
    const char* label;
    std::vector<std::pair<std::string, std::string>> links;  // below Contents/: name, target
    std::vector<std::pair<std::string, std::string>> renames;
    std::string logged;
  };
  const std::string c = "Orvalune Client.app/Contents/";
  // In row two, l1 is "..", the top of the bundle. Read as plain text, l2 gives Contents/l1/../..,
  // which also stays inside. Followed through the link, though, l1/.. is the folder holding the
  // bundle and the second .. climbs further, so only resolving link after link finds the escape.
  // Row four never resolves and is reported against a.
  const Row rows[] = {
      {"a link whose name climbs out", {{"x/aa/bb/cc/escaped-link", "Info.plist"}},
       {{"x/aa/bb/cc/escaped-link", "x/../../../escaped-link"}},
       "Entry name with an empty, . or .. component: " + c + "x/../../../escaped-link"},
      {"two links harmless one by one, out together", {{"l1", ".."}, {"l2", "l1/../.."}}, {},
       "Link " + c + "l2 points outside the bundle: l1/../.."},
      {"a file below a link entry", {{"lnk", "Resources"}}, {{"Contents/lnx/", "Contents/lnk/"}},
       "Entry below the link " + c + "lnk: " + c + "lnk/f"},
      {"links in a circle", {{"a", "b"}, {"b", "a"}}, {}, "Link " + c + "a points outside the bundle: b"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    const path src = tmp.path() / ("links" + std::to_string(zips++));
    orvtest::WriteFile(src / "Orvalune Client.app/Contents/Info.plist", "<plist/>");
    // lnx has the same length as lnk, so row three can rename the file lnx/f to lnk/f and put it
    // below the link entry without changing any length. In the other rows it stays a plain file.
    orvtest::WriteFile(src / "Orvalune Client.app/Contents/lnx/f", "file");
    for (const auto& [name, target] : row.links) {
      // Row one's link sits four folders deep. Its 23-character name is the same length as the
      // climbing name it is renamed to.
      orvtest::fs::create_directories((src / c / name).parent_path());
      // The target is stored as given, relative and unresolved, so a link may name something that
      // does not exist beside it.
      orvtest::fs::create_symlink(target, src / c / name);
    }
    const path zip = tmp.path() / ("links" + std::to_string(zips) + ".zip");
    orvtest::ZipFolder(src, "Orvalune Client.app", zip, "-qryD");
    std::vector<unsigned char> bytes = orvtest::ReadBytes(zip);
    for (const auto& [from, to] : row.renames) RenameEntry(bytes, from, to);
    // The log is shared by all rows, so it is cleared to make front() the first text of this row.
    log.Clear();
    EXPECT_FAILED(Extract(bytes));
    ASSERT_FALSE(log.Texts().empty());
    EXPECT_EQ(log.Texts().front(), row.logged);
    EXPECT_TRUE(orvtest::ListTree(root).empty()) << "nothing was written";
    // symlink_status does not follow the link. A dangling link left at that place would still
    // count here, where plain exists would report it as absent.
    EXPECT_FALSE(orvtest::fs::exists(orvtest::fs::symlink_status(tmp.path() / "escaped-link")));
  }
}

TEST_F(SafetyTest, InstalledBundleWithLinksToElsewhereIsReplacedWithoutWritingThroughThem) {
  const std::vector<unsigned char> zip = ZipOf({{"Orvalune Client.app/Contents/Info.plist", "plist"},
                                                {"Orvalune Client.app/Contents/precious.txt", "new"},
                                                {"Orvalune Client.app/top.txt", "top"}});
  // A folder of the installed bundle that is a link to somewhere else, and a file that is.
  orvtest::fs::create_directories(root / "Orvalune Client.app" / "Sub");
  // If the extractor wrote through this folder link, the archive's Contents/precious.txt would
  // overwrite outside/precious.txt with "new". Extract's own checks would catch that.
  orvtest::fs::create_directory_symlink(outside, root / "Orvalune Client.app" / "Contents");
  // No archive entry has this name. The link lives only in the old bundle, which must be removed
  // without following it to its target.
  orvtest::fs::create_symlink(outside / "precious.txt", root / "Orvalune Client.app" / "Sub" / "top.txt");
  EXPECT_OK(Extract(zip));
  EXPECT_EQ(orvtest::ReadFile(root / "Orvalune Client.app" / "Contents" / "precious.txt"), "new");
  EXPECT_FALSE(orvtest::fs::is_symlink(root / "Orvalune Client.app" / "Contents"));
  EXPECT_EQ(orvtest::ListTree(root).front(), "Orvalune Client.app/");
}

TEST_F(SafetyTest, HostileNamesStayInside) {
  const std::string absolute = (outside / "precious.txt").string();
  // Entry names padded to the length of the name they are patched into.
  const std::string pad = "Orvalune Client.app/" + std::string(absolute.size() - 20, 'p');
  struct Row {
    const char* label;
    std::string from, to;
    std::string reason;
  };
  // Refused before anything is written, with the reason.
  const std::string outsideTop = "Entry outside Orvalune Client.app/: ";
  // Each pair of names has the same length, as RenameEntry needs. "xx/yy/zzzzzzz/" and
  // "../../outside/" both have 14 characters. In the backslash row, the slash after ".app" is
  // replaced too, so "/xx/f" and "\..\f" both have five. The last row's name lacks the bundle
  // prefix and would sit beside the bundle.
  const Row rows[] = {
      {"absolute file name", pad, absolute, outsideTop + absolute},
      {"parent folder in a file name", "Orvalune Client.app/xx/yy/zzzzzzz/precious.txt",
       "Orvalune Client.app/../../outside/precious.txt",
       "Entry name with an empty, . or .. component: Orvalune Client.app/../../outside/precious.txt"},
      {"backslashes", "Orvalune Client.app/xx/f", "Orvalune Client.app\\..\\f",
       "Entry name with a backslash: Orvalune Client.app\\..\\f"},
      {"a file beside the bundle", "Orvalune Client.app/zz.txt", "Desktop-file-outside00.txt",
       outsideTop + "Desktop-file-outside00.txt"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    orvtest::LogCapture rowLog;
    // The harmless ok.txt beside the hostile entry shows that the refusal covers the whole
    // archive: even the valid entry is not written.
    std::vector<unsigned char> zip = ZipOf({{row.from, "evil"}, {"Orvalune Client.app/ok.txt", "ok"}});
    RenameEntry(zip, row.from, row.to);
    EXPECT_FAILED(Extract(zip));
    const std::vector<std::string> expected = {row.reason, "Could not put Client into place (A)"};
    EXPECT_EQ(rowLog.Texts(), expected);
    EXPECT_TRUE(orvtest::ListTree(root).empty()) << "a failed extraction leaves nothing";
  }
}

TEST_F(SafetyTest, LinkEntriesBecomeLinksOnlyInsideTheBundle) {
  struct Row {
    const char* label;
    std::string target;
    bool accepted;
  };
  // Targets are read from the Versions folder that holds the link. "../../Resources" climbs to the
  // top of the bundle and enters Resources, and "B/../../Resources" reaches the same place through
  // a folder that need not exist. The last row ends inside the bundle once normalised, yet it is
  // refused, because it leaves the bundle on the way.
  const Row rows[] = {
      {"within its folder", "A", true},
      {"up to the bundle's top", "../../Resources", true},
      {"through a folder and back", "B/../../Resources", true},
      {"absolute", (outside / "precious.txt").string(), false},
      {"climbing out of the bundle", "../../../outside/precious.txt", false},
      {"dipping out and back in", "../../../Orvalune Client.app/x", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    orvtest::LogCapture rowLog;
    const path src = tmp.path() / ("links" + std::to_string(zips++));
    const path folder = src / "Orvalune Client.app" / "Contents" / "Versions";
    orvtest::fs::create_directories(folder);
    orvtest::fs::create_symlink(row.target, folder / "Current");
    orvtest::WriteFile(src / "Orvalune Client.app" / "Contents" / "Info.plist", "plist");
    const path zip = tmp.path() / ("links" + std::to_string(zips) + ".zip");
    orvtest::ZipFolder(src, "Orvalune Client.app", zip);
    const varnesk::Status status = Extract(orvtest::ReadBytes(zip));
    if (row.accepted) {
      EXPECT_OK(status);
      // The link is made again with its stored target text, not a resolved path.
      EXPECT_EQ(orvtest::fs::read_symlink(root / "Orvalune Client.app/Contents/Versions/Current"), row.target);
    } else {
      EXPECT_FAILED(status);
      const std::vector<std::string> expected = {
          "Link Orvalune Client.app/Contents/Versions/Current points outside the bundle: " + row.target,
          "Could not put Client into place (A)"};
      EXPECT_EQ(rowLog.Texts(), expected);
      EXPECT_TRUE(orvtest::ListTree(root).empty());
    }
    // Accepted rows leave a bundle behind, so each row starts from an empty root.
    orvtest::fs::remove_all(root / "Orvalune Client.app");
  }
}

TEST_F(SafetyTest, FolderEntryWithParentMakesTheArchiveUnreadable) {
  std::vector<unsigned char> zip = ZipOf({{"Orvalune Client.app/aa/f", "x"}});
  // The rename also turns the file entry .../aa/f into .../../f, in both headers.
  RenameEntry(zip, "Orvalune Client.app/aa/", "Orvalune Client.app/../");
  EXPECT_FAILED(Extract(zip));
  // The last text ends in (B), as in the ZIP64 test, not in the (A) that refused names give.
  EXPECT_EQ(log.Texts().back(), "Could not put Client into place (B)");
}

TEST_F(SafetyTest, LinkEntryThenEntriesBelowIt) {
  // An entry below a link entry is refused before anything is written: nothing can reach
  // through the link.
  const path src = tmp.path() / "linksrc";
  orvtest::fs::create_directories(src / "Orvalune Client.app");
  // L is a link to outside and M is a real folder with a name of the same length. Renaming M/ to
  // L/ puts precious.txt below the link entry, where writing it would go through the link onto
  // outside/precious.txt.
  orvtest::fs::create_directory_symlink(outside, src / "Orvalune Client.app" / "L");
  orvtest::WriteFile(src / "Orvalune Client.app" / "M" / "precious.txt", "evil");
  const path zipPath = tmp.path() / "links.zip";
  orvtest::ZipFolder(src, "Orvalune Client.app", zipPath);
  std::vector<unsigned char> zip = orvtest::ReadBytes(zipPath);
  RenameEntry(zip, "Orvalune Client.app/M/", "Orvalune Client.app/L/");
  EXPECT_FAILED(Extract(zip));
}

// Links that stood in the target folder before the extraction began: the extractor
// cannot know them and must look. Folders it made itself hold only its own links.
std::vector<std::string> g_extractorErrors;
// It is bound as a free function through Poco::delegate, so it captures nothing and records into
// the global. The second member of the pair is the error text.
void RecordExtractorError(const void*, std::pair<const Poco::Zip::ZipLocalFileHeader, const std::string>& args) {
  g_extractorErrors.push_back(args.second);
}

TEST_F(SafetyTest, ExtractorRefusesLinksAlreadyInItsFolder) {
  const path into = tmp.path() / "into";
  orvtest::fs::create_directories(into / "Orvalune Client.app");
  // This folder lies outside the installer's root and already holds a bundle with a folder link L
  // and a file link f, both leading to outside. The archive writes through both and also adds N/g,
  // which must arrive.
  orvtest::fs::create_directory_symlink(outside, into / "Orvalune Client.app" / "L");
  orvtest::fs::create_symlink(outside / "precious.txt", into / "Orvalune Client.app" / "f");
  const std::vector<unsigned char> zip = ZipOf({{"Orvalune Client.app/L/x", "evil"},
                                                {"Orvalune Client.app/f", "evil"},
                                                {"Orvalune Client.app/N/g", "good"}});
  // The same archive is extracted from the file view and from the in-place view, so both ways of
  // reading are held to the same refusals.
  for (const bool fromFile : {false, true}) {
    SCOPED_TRACE(fromFile ? "read from a file" : "in place");
    orvtest::FilePayload payload(zip);
    const varnesk::PayloadView view = fromFile ? payload.fileView() : payload.view();
    varnesk::PayloadStream stream(view);
    varnesk::ClientExtractor extractor(stream, view, into.string(), "Orvalune Client.app/");
    g_extractorErrors.clear();
    extractor.EError += Poco::delegate(&RecordExtractorError);
    extractor.ExtractAll();
    extractor.EError -= Poco::delegate(&RecordExtractorError);
    // Sorting makes the check independent of the order in which entries are met. The expected list
    // is already in order, since "is" sorts before "passes".
    std::sort(g_extractorErrors.begin(), g_extractorErrors.end());
    // The messages carry the canonical folder, which differs from into when a parent of the
    // temporary directory is itself a link.
    const std::string app = orvtest::fs::weakly_canonical(into).string() + "/Orvalune Client.app/";
    // The folder entry "L/" and the file below it both pass through the link.
    EXPECT_EQ(g_extractorErrors, (std::vector<std::string>{"Entry path is the link " + app + "f",
                                                           "Entry path passes through the link " + app + "L",
                                                           "Entry path passes through the link " + app + "L"}));
    EXPECT_EQ(orvtest::ReadFile(into / "Orvalune Client.app" / "N" / "g"), "good");
    EXPECT_EQ(orvtest::ListTree(outside), std::vector<std::string>{"precious.txt"});
    EXPECT_EQ(orvtest::ReadFile(outside / "precious.txt"), "keep me");
    // N is removed so that the second pass writes N/g afresh instead of finding the first pass's
    // copy.
    orvtest::fs::remove_all(into / "Orvalune Client.app" / "N");
  }
}

TEST_F(SafetyTest, Zip64RecordsAreRefusedBeforeAnythingIsWritten) {
  std::vector<unsigned char> zip = ZipOf({{"Orvalune Client.app/f", "x"}});
  // A ZIP64 end record after the end record, claiming an absurd size.
  const unsigned char record[] = {0x50, 0x4b, 0x06, 0x06, 0x06, 0x06, 0x06, 0x06,
                                  0x06, 0x06, 0x06, 0x06, 0x2d, 0x00, 0x2d, 0x00};
  // The record goes after the archive's own end record, so everything before it still reads as a
  // valid archive.
  zip.insert(zip.end(), std::begin(record), std::end(record));
  EXPECT_FAILED(Extract(zip));
  EXPECT_EQ(log.Texts(), std::vector<std::string>{"Could not put Client into place (B)"});
  EXPECT_FALSE(orvtest::fs::exists(root / "Orvalune Client.app"));
}

TEST(PayloadCheck, RecognisesTheRecordedArchiveOnly) {
  const orvtest::TempDir tmp;
  orvtest::WriteFile(tmp.path() / "src" / "Orvalune Client.app" / "f", std::string(3000, 'f'));
  orvtest::ZipFolder(tmp.path() / "src", "Orvalune Client.app", tmp.path() / "a.zip");
  const std::vector<unsigned char> good = orvtest::ReadBytes(tmp.path() / "a.zip");
  // Large enough to be checked in two halves on two threads.
  std::string noise(3 * 1024 * 1024, '\0');
  std::uint32_t state = 1;
  // A fixed linear congruential sequence, taking the top byte of each state, gives the same
  // pseudo-random noise on every run. Deflate cannot shrink such noise much, so the archive stays
  // near 3 MiB, where a run of one byte would collapse.
  for (char& c : noise) c = static_cast<char>((state = state * 1103515245u + 12345u) >> 24);
  orvtest::WriteFile(tmp.path() / "big" / "Orvalune Client.app" / "f", noise);
  orvtest::ZipFolder(tmp.path() / "big", "Orvalune Client.app", tmp.path() / "b.zip");
  const std::vector<unsigned char> large = orvtest::ReadBytes(tmp.path() / "b.zip");
  std::vector<unsigned char> largeFlippedEarly = large;
  // Offset 1000 lies in the first half of the archive and size*3/4 lies in the second, so each
  // half's check must catch a flipped bit on its own.
  largeFlippedEarly[1000] ^= 0x80;
  std::vector<unsigned char> largeFlippedLate = large;
  largeFlippedLate[large.size() * 3 / 4] ^= 1;
  auto crcOf = [](const std::vector<unsigned char>& b) {
    return static_cast<std::uint32_t>(crc32(0, b.data(), static_cast<uInt>(b.size())));
  };
  std::vector<unsigned char> flipped = good;
  flipped[100] ^= 1;
  // Drops the last 22 bytes, the length of a ZIP end record with no comment, so the archive loses
  // its end record.
  std::vector<unsigned char> noEnd(good.begin(), good.end() - 22);
  std::vector<unsigned char> garbage(500, 'g');
  struct Row {
    const char* label;
    std::vector<unsigned char> bytes;
    std::uint64_t size;
    std::uint32_t crc;
    bool intact;
  };
  // Recorded size and CRC are those of the built archive, except in the "recorded as such" rows,
  // where they match the bytes given. Those rows are still not intact, so a matching size and CRC
  // do not pass without a readable archive directory.
  const Row rows[] = {
      {"as built", good, good.size(), crcOf(good), true},
      {"a byte flipped", flipped, good.size(), crcOf(good), false},
      {"cut short", noEnd, good.size(), crcOf(good), false},
      {"no archive, recorded as such", garbage, garbage.size(), crcOf(garbage), false},
      {"cut short, recorded as such", noEnd, noEnd.size(), crcOf(noEnd), false},
      {"large, as built", large, large.size(), crcOf(large), true},
      {"large, a byte flipped in its first half", largeFlippedEarly, large.size(), crcOf(large), false},
      {"large, a byte flipped in its second half", largeFlippedLate, large.size(), crcOf(large), false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    orvtest::FilePayload payload(row.bytes, 77);
    EXPECT_EQ(varnesk::IsIntactPayload(payload.view(), row.size, row.crc,
                                       varnesk::ReadArchiveDirectory(payload.view())),
              row.intact);
  }
}

}  // namespace
