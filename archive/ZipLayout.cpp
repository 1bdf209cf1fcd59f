/*
 * Reads the ZIP records needed to check an archive, straight from raw little-endian bytes.
 * FindEndRecord yields the EndRecord, which the vector overload of ReadCentralDirectory uses to
 * bound the directory before handing its bytes to the pointer overload. ReadLocalHeader reads
 * headers through a PayloadView, and ReadStoredData wraps an in-memory archive in a one-slice view
 * so it can reuse that reader.
 */
#include "archive/ZipLayout.h"

#include <algorithm>

namespace varnesk {
namespace zip {
namespace {

constexpr std::size_t kEndRecordSize = 22;
constexpr std::size_t kCentralHeaderSize = 46;
constexpr std::size_t kLocalHeaderSize = 30;

// The shared fields, from `p` (the flags) on.
void ReadEntryFields(const unsigned char* p, EntryFields& fields) {
  // `p` points at the flags; the time and date at offsets 4 to 7 are skipped, so the CRC starts at
  // 8.
  fields.flags = Le16(p);
  fields.method = Le16(p + 2);
  fields.crc32 = Le32(p + 8);
  fields.compressedSize = Le32(p + 12);
  fields.uncompressedSize = Le32(p + 16);
}

}  // namespace

bool HasZip64Extra(const unsigned char* extra, std::size_t size) {
  // Each field is a 2-byte id, a 2-byte length and its data, so the step is 4 plus that length.
  // The loop ends once fewer than 4 bytes remain, including when a field's length runs past
  // `size`.
  for (std::size_t pos = 0; pos + 4 <= size; pos += 4 + Le16(extra + pos + 2)) {
    if (Le16(extra + pos) == kZip64ExtraId) return true;
  }
  return false;
}

bool FindEndRecord(const unsigned char* tail, std::size_t tailSize, std::uint64_t tailOffset,
                   EndRecord& record) {
  if (tailSize < kEndRecordSize) return false;
  // Scan backwards so that a signature inside a comment does not win over the record.
  for (std::size_t pos = tailSize - kEndRecordSize + 1; pos-- > 0;) {
    const unsigned char* p = tail + pos;
    if (Le32(p) != kEndRecordSignature) continue;
    const std::uint16_t commentLength = Le16(p + 20);
    // The record and its comment must end exactly at the tail's end. For example, with tailSize
    // 100, a signature at pos 78 is accepted only with commentLength 0.
    if (pos + kEndRecordSize + commentLength != tailSize) continue;
    record.offset = tailOffset + pos;
    record.diskNumber = Le16(p + 4);
    record.centralDirectoryDisk = Le16(p + 6);
    record.entriesOnDisk = Le16(p + 8);
    record.totalEntries = Le16(p + 10);
    record.centralDirectorySize = Le32(p + 12);
    record.centralDirectoryOffset = Le32(p + 16);
    record.commentLength = commentLength;
    return true;
  }
  return false;
}

bool ReadCentralDirectory(const unsigned char* directory, std::size_t size, const EndRecord& end,
                          std::vector<CentralEntry>& entries, std::string& error) {
  entries.clear();
  // `size` runs from the directory's first byte up to the end record, so a declared size larger
  // than that cannot fit.
  if (end.centralDirectorySize > size) {
    error = "central directory lies outside the archive";
    return false;
  }
  std::size_t pos = 0;
  for (unsigned i = 0; i < end.totalEntries; ++i) {
    if (pos + kCentralHeaderSize > size || Le32(directory + pos) != kCentralHeaderSignature) {
      error = "central directory entry " + std::to_string(i) + " is damaged";
      return false;
    }
    const unsigned char* p = directory + pos;
    CentralEntry entry;
    entry.versionMadeBy = Le16(p + 4);
    ReadEntryFields(p + 8, entry);
    entry.diskStart = Le16(p + 34);
    entry.externalAttributes = Le32(p + 38);
    entry.localHeaderOffset = Le32(p + 42);
    // The name, the extra field and the comment follow.
    const std::uint16_t nameLength = Le16(p + 28);
    const std::uint16_t extraLength = Le16(p + 30);
    // The entry's comment length is read at p + 32 and is used only to step past the comment.
    const std::size_t next = pos + kCentralHeaderSize + nameLength + extraLength + Le16(p + 32);
    if (next > size) {
      error = "central directory entry " + std::to_string(i) + " runs past the directory";
      return false;
    }
    entry.name.assign(reinterpret_cast<const char*>(p + kCentralHeaderSize), nameLength);
    entry.zip64Extra = HasZip64Extra(p + kCentralHeaderSize + nameLength, extraLength);
    entries.push_back(std::move(entry));
    pos = next;
  }
  return true;
}

bool ReadCentralDirectory(const std::vector<unsigned char>& archive, const EndRecord& end,
                          std::vector<CentralEntry>& entries, std::string& error) {
  entries.clear();
  // The directory must lie before the end record and inside the buffer. For example, with
  // end.offset 1000 and centralDirectoryOffset 800, the pointer overload gets 200 bytes.
  const std::uint64_t limit = std::min<std::uint64_t>(end.offset, archive.size());
  if (end.centralDirectoryOffset > limit) {
    error = "central directory lies outside the archive";
    return false;
  }
  return ReadCentralDirectory(archive.data() + end.centralDirectoryOffset,
                              static_cast<std::size_t>(limit - end.centralDirectoryOffset), end,
                              entries, error);
}

bool ReadLocalHeader(const PayloadView& payload, std::uint64_t offset, LocalHeader& header) {
  // The header with most names and extra fields, in one read.
  unsigned char p[kLocalHeaderSize + 482];
  const std::uint64_t size = payload.Size();
  // `got` is clamped to the bytes left in the payload, so an offset at or past its end gives 0 and
  // fails the check below.
  const auto got = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof p, offset < size ? size - offset : 0));
  if (got < kLocalHeaderSize || !CopyFromPayload(payload, offset, p, got) || Le32(p) != kLocalHeaderSignature) {
    return false;
  }
  header.offset = offset;
  ReadEntryFields(p + 6, header);
  const std::size_t nameLength = Le16(p + 26);
  const std::size_t fieldsLength = nameLength + Le16(p + 28);
  header.dataOffset = offset + kLocalHeaderSize + fieldsLength;
  // Takes whatever part of the name and extra field the first read caught; when that is short, the
  // whole of it is read again from the payload.
  std::vector<unsigned char> fields(p + kLocalHeaderSize, p + std::min(got, kLocalHeaderSize + fieldsLength));
  if (fields.size() < fieldsLength) {
    fields.resize(fieldsLength);
    if (!CopyFromPayload(payload, offset + kLocalHeaderSize, fields.data(), fieldsLength)) return false;
  }
  header.name.assign(fields.begin(), fields.begin() + static_cast<std::ptrdiff_t>(nameLength));
  header.zip64Extra = HasZip64Extra(fields.data() + nameLength, fieldsLength - nameLength);
  return true;
}

bool ReadStoredData(const std::vector<unsigned char>& archive, const CentralEntry& entry,
                    std::string& data) {
  // A PayloadSlice holds its size as an int32, so a larger archive cannot be wrapped.
  if (archive.size() > 0x7FFFFFFF) return false;  // one slice holds it
  const PayloadSlice slice{archive.data(), static_cast<std::int32_t>(archive.size())};
  LocalHeader header;
  if (!ReadLocalHeader(PayloadView{&slice, 1}, entry.localHeaderOffset, header) ||
      header.dataOffset + entry.compressedSize > archive.size()) {
    return false;
  }
  data.assign(reinterpret_cast<const char*>(&archive[header.dataOffset]), entry.compressedSize);
  return true;
}

}  // namespace zip
}  // namespace varnesk
