#pragma once
// The archive's own account of what it holds, read once from the payload: the end
// record, the central directory's entries and the stored target of every link entry.
// One run reads it once and hands the same value to every step after (the space check,
// the staging, the check of where links lead, the extractor's completeness check, the
// verification of the staged bundle), none of which reads the directory again.
// In archive/ (reading the embedded archive): uses platform/ and common/, nothing
// of extract/ or installer/.
#include <cstddef>
#include <map>
#include <string>
#include <vector>

#include "archive/Payload.h"
#include "archive/ZipLayout.h"

namespace varnesk {

/// Link entries by name (no trailing "/"), each with its stored target.
using LinkTargets = std::map<std::string, std::string>;

/// The longest link target an entry may store.
constexpr std::size_t kMaxLinkTarget = 4096;

struct ArchiveDirectory {
  /// An end record ends the archive (its comment included); `end` is only set then.
  bool hasEndRecord = false;
  zip::EndRecord end;
  /// The central entries in directory order; where the directory is damaged, those
  /// before the damage (`complete` false).
  std::vector<zip::CentralEntry> entries;
  bool complete = false;
  /// The stored target of every link entry that is not a folder, "" where it cannot be
  /// read (or is longer than kMaxLinkTarget): no check accepts an empty target.
  LinkTargets links;

  /// The end record announces at least one entry and its directory lies right before it.
  bool IsSound() const;
};

/// Finds the archive's end-of-central-directory record in the payload's last bytes.
bool FindPayloadEndRecord(const PayloadView& payload, zip::EndRecord& end);

/// Reads the directory of the payload's archive. Never fails: what cannot be read is
/// missing from the value, as its fields say.
ArchiveDirectory ReadArchiveDirectory(const PayloadView& payload);

/// Inflates raw deflate data that unpacks to exactly `size` bytes, in one call (small
/// entries only); false when the data is damaged or of another length.
bool InflateWhole(const std::string& packed, std::size_t size, std::string& out);

/// The unpacked data of a small entry (stored or deflated), found through its local
/// header; false when it cannot be read, is larger than `maxSize`, or fails its CRC.
bool ReadPayloadEntryData(const PayloadView& payload, const zip::CentralEntry& entry,
                          std::size_t maxSize, std::string& data);

}  // namespace varnesk
