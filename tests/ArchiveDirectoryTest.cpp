// The directory read once per run: what later steps may take from it when the archive
// is whole, and what it says when the archive is not.
#include <algorithm>

#include "ArchiveFixtures.h"
#include "TestSupport.h"
#include "archive/ArchiveDirectory.h"
#include "archive/ZipLayout.h"

namespace {

// Offset of the first occurrence of `text` in `bytes` after `from`.
std::size_t Find(const std::vector<unsigned char>& bytes, const std::string& text, std::size_t from = 0) {
  return static_cast<std::size_t>(std::search(bytes.begin() + static_cast<std::ptrdiff_t>(from), bytes.end(),
                                              text.begin(), text.end()) - bytes.begin());
}

TEST(ArchiveDirectory, SaysWhatItCouldReadOfWholeAndDamagedArchives) {
  orvtest::TempDir tmp;
  const auto bundle = tmp.path() / "src" / "Orvalune Client.app";
  orvtest::WriteFile(bundle / "Contents" / "f", "file data");
  orvtest::fs::create_symlink("./Contents/f", bundle / "l");
  orvtest::ZipFolder(tmp.path() / "src", "Orvalune Client.app", tmp.path() / "a.zip", "-qry -0");
  const std::vector<unsigned char> good = orvtest::ReadBytes(tmp.path() / "a.zip");
  varnesk::zip::EndRecord end;
  ASSERT_TRUE(varnesk::zip::FindEndRecord(good.data(), good.size(), 0, end));

  std::vector<unsigned char> brokenDirectory = good;  // the second central header's signature
  brokenDirectory[Find(good, "PK\x01\x02", end.centralDirectoryOffset + 4)] ^= 0xff;
  std::vector<unsigned char> brokenLink = good;  // the link's stored target, before its directory
  brokenLink[Find(good, "./Contents/f")] ^= 1;
  const std::vector<unsigned char> noEnd(good.begin(), good.end() - 22);

  struct Row {
    const char* label;
    std::vector<unsigned char> bytes;
    bool hasEnd, complete, sound;
    std::size_t entries;
    std::string linkTarget;  // of "Orvalune Client.app/l"; "-" where the link is not listed
  };
  const std::size_t all = end.totalEntries;
  const Row rows[] = {
      {"whole", good, true, true, true, all, "./Contents/f"},
      {"a damaged central header: the entries before it", brokenDirectory, true, false, true, 1, "-"},
      {"a link whose stored target fails its CRC: listed, empty", brokenLink, true, true, true, all, ""},
      {"no end record: nothing", noEnd, false, false, false, 0, "-"},
  };
  for (const Row& row : rows) {
    orvtest::FilePayload payload(row.bytes, 100);
    for (const varnesk::PayloadView& view : {payload.view(), payload.fileView()}) {
      SCOPED_TRACE(std::string(row.label) + (view.FromFile() ? ", from its file" : ", in place"));
      const varnesk::ArchiveDirectory directory = varnesk::ReadArchiveDirectory(view);
      EXPECT_EQ(directory.hasEndRecord, row.hasEnd);
      EXPECT_EQ(directory.complete, row.complete);
      EXPECT_EQ(directory.IsSound(), row.sound);
      EXPECT_EQ(directory.entries.size(), row.entries);
      const auto link = directory.links.find("Orvalune Client.app/l");
      EXPECT_EQ(link == directory.links.end() ? "-" : link->second, row.linkTarget);
    }
  }
}

}  // namespace
