#pragma once
// The rules every entry of the archive keeps, in one place: given the archive's
// directory and the bundle's folder name, what each entry is (folder, file or link),
// where it lands below the bundle, and, for an entry that may not be written, why.
// Names and link targets are resolved lexically, through the archive's whole table of
// link entries, so neither the order of the entries nor the threads that unpack them
// can make a path reach outside the bundle. The installer's check before anything is
// written, the extractor, the verification of the staged bundle and the build's
// archive check all ask it; a new rule is one more line in EntryPolicy.cpp.
// In archive/ (reading the embedded archive): uses platform/ and common/, nothing
// of extract/ or installer/.
#include <cstddef>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "archive/ArchiveDirectory.h"

namespace varnesk {

enum class EntryKind { kFolder, kFile, kLink };

struct EntryVerdict {
  EntryKind kind = EntryKind::kFile;
  /// Where the entry lands below the bundle folder, without a trailing "/" ("" for the
  /// bundle folder itself).
  std::string path;
  /// Why the entry may not be written; "" when it may.
  std::string refusal;

  bool Refused() const { return !refusal.empty(); }
};

class EntryPolicy {
 public:
  /// Judges every entry of `directory` for the bundle folder `top` (a name such as
  /// "Orvalune Client.app", without "/").
  EntryPolicy(std::shared_ptr<const ArchiveDirectory> directory, std::string top);

  const ArchiveDirectory& Directory() const { return *m_directory; }
  const std::string& Top() const { return m_top; }
  /// One verdict for each entry of the directory, in its order.
  const std::vector<EntryVerdict>& Verdicts() const { return m_verdicts; }

  /// The first refusal: the first entry whose name is refused, otherwise the first
  /// link (by name) that leads out of the bundle. "" when every entry may be written.
  const std::string& FirstRefusal() const { return m_firstRefusal; }

  /// The verdict on the entry a local header names `name`: that of the directory's
  /// entry of the same name; refused when the directory holds no such entry.
  EntryVerdict ForLocalName(const std::string& name) const;

  /// Why the link entry `name` may not hold `target` (the target as a local header's
  /// data gives it), resolved through the whole link table; "" when it may.
  std::string LinkRefusal(const std::string& name, const std::string& target) const;

 private:
  std::string NameRefusal(const zip::CentralEntry& entry) const;
  std::string SizeRefusal(const zip::CentralEntry& entry) const;

  std::shared_ptr<const ArchiveDirectory> m_directory;
  std::string m_top;
  std::vector<EntryVerdict> m_verdicts;
  std::unordered_map<std::string, std::size_t> m_byName;  // the first entry of each name
  std::string m_firstRefusal;
};

}  // namespace varnesk
