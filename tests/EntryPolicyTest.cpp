// The entry policy: each rule a row, with the refusal the installer logs first.
#include <gtest/gtest.h>

#include <memory>

#include "archive/EntryPolicy.h"

namespace {

using varnesk::EntryKind;

// A directory of files (mode 0644, `size` bytes each) and link entries.
varnesk::EntryPolicy PolicyOf(const std::vector<std::string>& files, const varnesk::LinkTargets& links,
                              std::uint32_t size = 0) {
  // The policy receives the directory through a shared pointer, so the returned policy keeps it
  // alive after this function ends.
  auto directory = std::make_shared<varnesk::ArchiveDirectory>();
  for (const std::string& name : files) {
    varnesk::zip::CentralEntry entry;
    entry.name = name;
    // ZIP stores Unix modes in the high 16 bits of the external attributes: a name ending in '/'
    // gets a directory mode (0755), any other name a regular file mode (0644).
    entry.externalAttributes = (name.back() == '/' ? 040755u : 0100644u) << 16;
    entry.uncompressedSize = size;
    directory->entries.push_back(entry);
  }
  // Link entries carry only a name and a symlink mode with no data; their targets reach the policy
  // through `directory->links`, set below.
  for (const auto& [name, target] : links) {
    directory->entries.emplace_back();
    directory->entries.back().name = name;
    directory->entries.back().externalAttributes = 0120777u << 16;
  }
  directory->links = links;
  // "B.app" is the bundle's top folder: every name must lie below "B.app/", and link targets must
  // resolve inside it.
  return varnesk::EntryPolicy(directory, "B.app");
}

// FirstRefusal gives the first refused entry's message, or "" when every entry passes. In "all
// inside", the target "../C/f" of B.app/C/l resolves to B.app/C/f.
TEST(EntryPolicy, EachRuleRefusesWithItsReason) {
  const std::string c = "B.app/C/";
  // The length argument keeps the trailing NUL, giving 6 bytes; the expected message carries the
  // whole target, NUL included.
  const std::string nul("../..\0", 6);
  struct Row {
    const char* label;
    std::vector<std::string> files;
    varnesk::LinkTargets links;
    std::string refusal;
    // 0xFFFFFFFF in a 32-bit size field is the ZIP64 marker, so only the "ZIP64 sizes" row sets
    // it.
    std::uint32_t size = 0;
  };
  const Row rows[] = {
      {"all inside", {"B.app/", c, c + "f"}, {{c + "l", "../C/f"}}, ""},
      {"beside the bundle", {"f"}, {}, "Entry outside B.app/: f"},
      {"absolute", {"/B.app/f"}, {}, "Entry outside B.app/: /B.app/f"},
      {"the bundle as a file", {"B.app"}, {}, "Entry outside B.app/: B.app"},
      {"a backslash", {c + "a\\b"}, {}, "Entry name with a backslash: " + c + "a\\b"},
      {"a .. component", {c + "../f"}, {}, "Entry name with an empty, . or .. component: " + c + "../f"},
      {"an empty component", {c + "/f"}, {}, "Entry name with an empty, . or .. component: " + c + "/f"},
      {"a component over NAME_MAX", {c + std::string(256, 'n')},
       {}, "Entry name with a component over 255 bytes: " + c + std::string(256, 'n')},
      {"below a link", {c + "l/f"}, {{c + "l", "."}}, "Entry below the link B.app/C/l: B.app/C/l/f"},
      {"ZIP64 sizes", {c + "f"}, {}, "Entry with ZIP64 sizes: " + c + "f", 0xFFFFFFFFu},
      {"two links out together", {}, {{c + "l1", ".."}, {c + "l2", "l1/../.."}},
       "Link " + c + "l2 points outside the bundle: l1/../.."},
      {"links in a circle", {}, {{c + "a", "b"}, {c + "b", "a"}}, "Link " + c + "a points outside the bundle: b"},
      {"an absolute target", {}, {{c + "l", "/etc"}}, "Link " + c + "l points outside the bundle: /etc"},
      {"a target cut at a NUL", {}, {{c + "l", nul}}, "Link " + c + "l points outside the bundle: " + nul},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    EXPECT_EQ(PolicyOf(row.files, row.links, row.size).FirstRefusal(), row.refusal);
  }
}

// Verdicts follow directory order, with paths relative to the bundle: "B.app/" becomes "" and
// "B.app/C/f" becomes "C/f".
TEST(EntryPolicy, KindsPathsAndLocalNames) {
  const varnesk::EntryPolicy policy = PolicyOf({"B.app/", "B.app/C/", "B.app/C/f"}, {{"B.app/C/l", "f"}});
  std::vector<std::pair<EntryKind, std::string>> seen;
  for (const varnesk::EntryVerdict& verdict : policy.Verdicts()) seen.emplace_back(verdict.kind, verdict.path);
  EXPECT_EQ(seen, (std::vector<std::pair<EntryKind, std::string>>{
                      {EntryKind::kFolder, ""}, {EntryKind::kFolder, "C"}, {EntryKind::kFile, "C/f"},
                      {EntryKind::kLink, "C/l"}}));
  EXPECT_EQ(policy.ForLocalName("B.app/C/f").path, "C/f");
  // A local name that the central directory lacks is refused, never given a path.
  EXPECT_EQ(policy.ForLocalName("B.app/C/g").refusal, "Entry missing from the archive's directory: B.app/C/g");
  // A local header's own target is resolved through the whole link table.
  EXPECT_EQ(policy.LinkRefusal("B.app/C/l", "../.."), "Link B.app/C/l points outside the bundle: ../..");
}

}  // namespace
