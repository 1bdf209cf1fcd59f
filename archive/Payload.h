#pragma once
// The client archive as the program carries it: consecutive slices that join, in
// order, to one ZIP file, and reads of its bytes (in place, or from the program's own
// file).
// In archive/ (reading the embedded archive): uses platform/ and common/, nothing
// of extract/ or installer/.
#include <cstddef>
#include <cstdint>

namespace varnesk {

struct PayloadSlice {
  const unsigned char* bytes;
  std::int32_t length;
};

struct PayloadView {
  const PayloadSlice* slices;
  std::size_t count;
  /// The slices lie in read-only pages of the program file (the embedded payload):
  /// pages already read may be dropped and come back from the file when read again.
  /// Never set for bytes on the heap, which would come back zeroed. A payload read
  /// from its file that is also releasable has its large entries read in place (see
  /// EntryInflater), their pages dropped again once unpacked.
  bool releasable = false;
  /// When not -1: an open file that holds the same bytes as the slices, joined, from
  /// `fileOffset` on (the program's own file, for the embedded payload). Readers then
  /// read the file instead of the slices: the slices' pages are never mapped in, which
  /// costs far more per byte than reading the file cache. The slices still give the
  /// sizes.
  int fd = -1;
  std::uint64_t fileOffset = 0;

  std::uint64_t Size() const;
  bool FromFile() const { return fd >= 0; }
};

/// Calls `visit(bytes, count)` for the part of the archive bytes [from, to) that lies in
/// each slice, in order, until it returns false. Bytes past the payload are not visited.
template <typename Visit>
void ForEachSlicePiece(const PayloadView& payload, std::uint64_t from, std::uint64_t to, Visit visit) {
  std::uint64_t start = 0;
  for (std::size_t i = 0; i < payload.count && start < to; ++i) {
    const auto length = static_cast<std::uint64_t>(payload.slices[i].length);
    const std::uint64_t a = from > start ? from : start;
    const std::uint64_t b = to < start + length ? to : start + length;
    if (a < b && !visit(payload.slices[i].bytes + (a - start), static_cast<std::size_t>(b - a))) return;
    start += length;
  }
}

/// Reads `count` bytes at archive offset `pos` of a payload read from its file; false
/// when the file ends or cannot be read.
bool ReadPayloadFile(const PayloadView& payload, std::uint64_t pos, unsigned char* out,
                     std::size_t count);

/// Copies `count` bytes from archive offset `pos` into `out`; false when they run past
/// the end of the payload.
bool CopyFromPayload(const PayloadView& payload, std::uint64_t pos, unsigned char* out,
                     std::size_t count);

}  // namespace varnesk
