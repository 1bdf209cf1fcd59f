#pragma once
// Dropping the pages of a payload that lies in the program's file once its bytes are
// read: they come back from the file when read again, so memory need not grow with
// what has been read.
// In archive/ (reading the embedded archive): uses platform/ and common/, nothing
// of extract/ or installer/.
#include <cstddef>
#include <cstdint>

#include "archive/Payload.h"

namespace varnesk {

/// Pages of a releasable payload are dropped in whole blocks of this size, aligned to
/// it (or of the page size, if larger): Linux maps the payload with 2 MiB pages where it
/// can, and dropping part of one splits it into small pages that each fault again.
constexpr std::size_t kPayloadReleaseBlock = 2 * 1024 * 1024;

/// The release block in use: kPayloadReleaseBlock, or the page size where that is larger.
std::uintptr_t PayloadReleaseBlock();

/// Drops the release blocks that lie wholly inside the memory [begin, end).
void DropWholeBlocks(std::uintptr_t begin, std::uintptr_t end);

/// Drops the release blocks that lie wholly inside the archive bytes [begin, end) of a
/// releasable payload (a block shared with bytes outside stays); does nothing for a
/// payload that is not releasable or where the system cannot drop pages.
void ReleasePayloadPages(const PayloadView& payload, std::uint64_t begin, std::uint64_t end);

/// Drops the pages of a releasable payload in every release block that the archive
/// bytes [begin, end) touch, the bytes around them in those blocks included: the system
/// may have mapped in more than was read. Pages another reader still uses come back
/// from the file when it reads them. Only pages of the slices themselves are dropped;
/// does nothing for a payload that is not releasable.
void ReleasePayloadPagesAround(const PayloadView& payload, std::uint64_t begin, std::uint64_t end);

}  // namespace varnesk
