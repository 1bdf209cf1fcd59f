/*
 * Drops the mapped pages of a releasable payload in aligned release blocks, so pages already read
 * come back from the file instead of staying resident. DropWholeBlocks rounds a memory range
 * inward to whole blocks. ReleasePayloadPages applies it to each slice's piece of an archive
 * range. ReleasePayloadPagesAround instead rounds outward to whole blocks, then clips the result
 * to the pages of the slice itself.
 */
#include "archive/PayloadPages.h"

#include <algorithm>

#include "platform/MemoryPages.h"

namespace varnesk {
namespace {

std::uintptr_t Address(const unsigned char* p) { return reinterpret_cast<std::uintptr_t>(p); }

}  // namespace

std::uintptr_t PayloadReleaseBlock() {
  return std::max<std::uintptr_t>(kPayloadReleaseBlock, platform::PageSize());
}

void DropWholeBlocks(std::uintptr_t begin, std::uintptr_t end) {
  const std::uintptr_t block = PayloadReleaseBlock();
  // Rounds begin up and end down. With 2 MiB blocks, begin 0x300000 and end 0x900000 give 0x400000
  // to 0x800000, which is two whole blocks.
  const std::uintptr_t first = (begin + block - 1) / block * block;
  const std::uintptr_t last = end / block * block;
  if (first < last) platform::DropPages(reinterpret_cast<void*>(first), last - first);
}

void ReleasePayloadPages(const PayloadView& payload, std::uint64_t begin, std::uint64_t end) {
  if (!payload.releasable) return;
  ForEachSlicePiece(payload, begin, end, [](const unsigned char* bytes, std::size_t count) {
    DropWholeBlocks(Address(bytes), Address(bytes + count));
    return true;
  });
}

void ReleasePayloadPagesAround(const PayloadView& payload, std::uint64_t begin, std::uint64_t end) {
  if (!payload.releasable) return;
  const std::uintptr_t block = PayloadReleaseBlock();
  const std::uintptr_t page = platform::PageSize();
  std::uint64_t sliceStart = 0;
  for (std::size_t i = 0; i < payload.count && sliceStart < end; ++i) {
    const PayloadSlice& slice = payload.slices[i];
    const std::uint64_t a = std::max(begin, sliceStart);
    const std::uint64_t b = std::min(end, sliceStart + static_cast<std::uint64_t>(slice.length));
    if (a < b) {
      // Whole blocks around the bytes, cut back to the pages the slice itself lies in.
      const std::uintptr_t lowest = Address(slice.bytes) / page * page;
      const std::uintptr_t highest = (Address(slice.bytes + slice.length) + page - 1) / page * page;
      // With 2 MiB blocks, bytes at 0x250000 to 0x260000 widen to 0x200000 to 0x400000.
      const std::uintptr_t from = std::max(Address(slice.bytes + (a - sliceStart)) / block * block, lowest);
      const std::uintptr_t to =
          std::min((Address(slice.bytes + (b - sliceStart)) + block - 1) / block * block, highest);
      if (from < to) platform::DropPages(reinterpret_cast<void*>(from), to - from);
    }
    sliceStart += static_cast<std::uint64_t>(slice.length);
  }
}

}  // namespace varnesk
