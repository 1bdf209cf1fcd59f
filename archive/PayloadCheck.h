#pragma once
// Checks of the payload as a whole, made before anything is killed or deleted: is it
// the archive the build recorded, and can the extractor's walk of it meet a record it
// must not read.
// In archive/ (reading the embedded archive): uses platform/ and common/, nothing
// of extract/ or installer/.
#include <cstdint>

#include "archive/ArchiveDirectory.h"
#include "archive/Payload.h"

namespace varnesk {

/// True when the payload is the archive the build recorded: `size` bytes with CRC-32
/// `crc`, and `directory` (its directory, ReadArchiveDirectory) sound: an end record
/// whose central directory lies right before it. A releasable payload's pages are
/// dropped block by block as they are checked, so the check leaves next to nothing
/// mapped.
bool IsIntactPayload(const PayloadView& payload, std::uint64_t size, std::uint32_t crc,
                     const ArchiveDirectory& directory);

/// True when reading the archive front to back, record by record as the extractor
/// does, could meet a ZIP64 end record (whose size field the extractor would allocate
/// blindly). The archives this installer carries never hold ZIP64 records.
bool MayHoldZip64EndRecord(const PayloadView& payload);

}  // namespace varnesk
