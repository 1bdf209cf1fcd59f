/*
 * Reads the archive's end record and central directory out of the payload, then reads the stored
 * target of each link entry that is not a folder. Targets and other small entries are found
 * through their local header, copied out whole, and unpacked if stored or deflated. The result is
 * kept only when its size and CRC-32 match the central entry.
 */
#include "archive/ArchiveDirectory.h"

#include <libdeflate.h>

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

namespace varnesk {
namespace {

// The central entries from the directory's first byte up to the end record; false,
// with those before the damage in `entries`, when the directory is damaged.
bool ReadCentralEntries(const PayloadView& payload, const zip::EndRecord& end,
                        std::vector<zip::CentralEntry>& entries) {
  // A directory starting past the end record cannot lie before it, so this is damage with no
  // entries read.
  if (end.centralDirectoryOffset > end.offset) return false;
  std::vector<unsigned char> directory(static_cast<std::size_t>(end.offset - end.centralDirectoryOffset));
  std::string error;
  return CopyFromPayload(payload, end.centralDirectoryOffset, directory.data(), directory.size()) &&
         zip::ReadCentralDirectory(directory.data(), directory.size(), end, entries, error);
}

}  // namespace

bool FindPayloadEndRecord(const PayloadView& payload, zip::EndRecord& end) {
  const std::uint64_t size = payload.Size();
  // A payload shorter than the tail limit is searched whole: for a 100-byte payload, tailSize is
  // 100 and the copy starts at 0.
  const auto tailSize = static_cast<std::size_t>(std::min<std::uint64_t>(size, zip::kMaxEndRecordTail));
  std::vector<unsigned char> tail(tailSize);
  return CopyFromPayload(payload, size - tailSize, tail.data(), tailSize) &&
         zip::FindEndRecord(tail.data(), tailSize, size - tailSize, end);
}

bool ArchiveDirectory::IsSound() const {
  // Widened to 64 bits so that the offset plus the size cannot wrap before it is compared.
  return hasEndRecord && end.totalEntries > 0 &&
         std::uint64_t{end.centralDirectoryOffset} + end.centralDirectorySize == end.offset;
}

ArchiveDirectory ReadArchiveDirectory(const PayloadView& payload) {
  ArchiveDirectory directory;
  directory.hasEndRecord = FindPayloadEndRecord(payload, directory.end);
  if (!directory.hasEndRecord) return directory;
  directory.complete = ReadCentralEntries(payload, directory.end, directory.entries);
  for (const zip::CentralEntry& entry : directory.entries) {
    if (!entry.IsSymlink() || entry.IsDirectory()) continue;
    // operator[] inserts an empty target first, so an unreadable link still appears in `links`,
    // with "" as its target.
    std::string& target = directory.links[entry.name];
    if (!ReadPayloadEntryData(payload, entry, kMaxLinkTarget, target)) target.clear();
  }
  return directory;
}

bool InflateWhole(const std::string& packed, std::size_t size, std::string& out) {
  out.assign(size, '\0');
  libdeflate_decompressor* inflater = libdeflate_alloc_decompressor();
  if (inflater == nullptr) return false;
  // Exactly `size` bytes: a shorter or longer stream is refused.
  const libdeflate_result result =
      libdeflate_deflate_decompress(inflater, packed.data(), packed.size(), &out[0], size, nullptr);
  libdeflate_free_decompressor(inflater);
  return result == LIBDEFLATE_SUCCESS;
}

bool ReadPayloadEntryData(const PayloadView& payload, const zip::CentralEntry& entry,
                          std::size_t maxSize, std::string& data) {
  zip::LocalHeader header;
  // Both sizes are bounded before the buffer is allocated, since the central entry may state any
  // size.
  if (entry.uncompressedSize > maxSize || entry.compressedSize > maxSize + 1024 ||
      !zip::ReadLocalHeader(payload, entry.localHeaderOffset, header)) {
    return false;
  }
  std::string packed(entry.compressedSize, '\0');
  if (!CopyFromPayload(payload, header.dataOffset, reinterpret_cast<unsigned char*>(&packed[0]), packed.size())) {
    return false;
  }
  if (entry.method == 0) {
    data = std::move(packed);
  } else if (entry.method == 8) {
    if (!InflateWhole(packed, entry.uncompressedSize, data)) return false;
  } else {
    return false;
  }
  // For a stored entry this catches compressed and uncompressed sizes that differ.
  return data.size() == entry.uncompressedSize &&
         libdeflate_crc32(0, data.data(), data.size()) == entry.crc32;
}

}  // namespace varnesk
