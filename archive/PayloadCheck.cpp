#include "archive/PayloadCheck.h"

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <iterator>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "archive/PayloadPages.h"
#include "archive/PayloadStream.h"
#include "archive/ZipLayout.h"
#include "platform/MemoryPages.h"

namespace varnesk {
namespace {

std::uintptr_t Address(const unsigned char* p) { return reinterpret_cast<std::uintptr_t>(p); }

// Reads the `count` bytes at archive offset `pos`; false when they run past the end.
bool ReadAt(PayloadStream& stream, std::uint64_t pos, unsigned char* out, std::size_t count) {
  stream.clear();
  stream.seekg(static_cast<std::streamoff>(pos));
  stream.read(reinterpret_cast<char*>(out), static_cast<std::streamsize>(count));
  return static_cast<std::size_t>(stream.gcount()) == count;
}

// The file of a payload read from its file is read this much at a time where the
// bytes are only looked at once (checked, hashed).
constexpr std::size_t kFileReadStep = 64 * 1024;

// CRC-32 of the archive bytes [from, to), each slice's pages mapped in first; a
// payload read from its file is read in steps. Zero, with `ok` false, when the file
// cannot be read.
std::uint32_t CrcOfRange(const PayloadView& payload, std::uint64_t from, std::uint64_t to, bool& ok) {
  std::uint32_t crc = 0;
  if (payload.FromFile()) {
    std::vector<unsigned char> buffer(static_cast<std::size_t>(std::min<std::uint64_t>(kFileReadStep, to - from)));
    for (std::uint64_t pos = from; pos < to;) {
      const auto count = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), to - pos));
      if (!ReadPayloadFile(payload, pos, buffer.data(), count)) {
        ok = false;
        return 0;
      }
      crc = libdeflate_crc32(crc, buffer.data(), count);
      pos += count;
    }
    return crc;
  }
  ForEachSlicePiece(payload, from, to, [&](const unsigned char* bytes, std::size_t count) {
    platform::MapInPages(bytes, count);
    crc = libdeflate_crc32(crc, bytes, count);
    return true;
  });
  return crc;
}

// Payloads below this are checked on the calling thread alone.
constexpr std::uint64_t kSplitCheckAbove = 1024 * 1024;

// CRC-32 of the whole payload. Most of a first check's time goes to mapping the pages
// in, not to the CRC itself, so the second half is read on a second thread and the two
// CRCs are joined.
std::uint32_t CrcOfPayload(const PayloadView& payload, bool& ok) {
  const std::uint64_t size = payload.Size();
  if (size < kSplitCheckAbove) return CrcOfRange(payload, 0, size, ok);
  const std::uint64_t half = size / 2;
  std::uint32_t second = 0;
  bool secondOk = true;
  std::thread helper;
  try {
    helper = std::thread([&] { second = CrcOfRange(payload, half, size, secondOk); });
  } catch (const std::system_error&) {
    return CrcOfRange(payload, 0, size, ok);  // no second thread: the same result, later
  }
  const std::uint32_t first = CrcOfRange(payload, 0, half, ok);
  helper.join();
  ok = ok && secondOk;
  return static_cast<std::uint32_t>(
      crc32_combine(first, second, static_cast<z_off_t>(size - half)));
}

// Whether the ZIP64 end record's signature stands anywhere from `pos` on: where the
// record walk loses track, the extractor searches forward for the next signature.
bool SignatureFrom(PayloadStream& stream, std::uint64_t pos) {
  const unsigned char sig[] = {0x50, 0x4b, 0x06, 0x06};
  std::vector<unsigned char> chunk(64 * 1024 + 3);
  for (;;) {
    stream.clear();
    stream.seekg(static_cast<std::streamoff>(pos));
    stream.read(reinterpret_cast<char*>(chunk.data()), static_cast<std::streamsize>(chunk.size()));
    const auto got = static_cast<std::size_t>(stream.gcount());
    if (std::search(chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(got),
                    std::begin(sig), std::end(sig)) != chunk.begin() + static_cast<std::ptrdiff_t>(got)) {
      return true;
    }
    if (got < chunk.size()) return false;
    pos += chunk.size() - 3;  // a signature may straddle two chunks
  }
}

// Where the extractor goes after the local header at `pos`, when that is certain: past
// the header and, for a file, its data (a folder entry has no data to skip). Returns 0
// for anything unusual (sizes after the data, encryption, another method, a name the
// extractor refuses or hands on), after which it may search forward for a signature.
std::uint64_t NextAfterLocalHeader(const PayloadView& payload, std::uint64_t pos) {
  zip::LocalHeader h;
  if (!zip::ReadLocalHeader(payload, pos, h)) return 0;
  const std::string& name = h.name;
  if ((h.flags & 0x0009) != 0 || (h.method != 0 && h.method != 8) || name.empty() ||
      h.compressedSize == 0xFFFFFFFFu || h.uncompressedSize == 0xFFFFFFFFu ||  // sizes in a ZIP64 field
      name[0] == '/' || name.find('\\') != std::string::npos || name.find("..") != std::string::npos) {
    return 0;
  }
  const bool folder = name.back() == '/' && h.uncompressedSize == 0 && h.method == 0;
  if (folder && h.compressedSize != 0) return 0;
  return h.dataOffset + (folder ? 0 : h.compressedSize);
}

}  // namespace

bool IsIntactPayload(const PayloadView& payload, std::uint64_t size, std::uint32_t crc,
                     const ArchiveDirectory& directory) {
  if (payload.Size() != size || size == 0) return false;
  std::uint32_t actual = 0;
  const std::uintptr_t block = PayloadReleaseBlock();
  std::uintptr_t undropped = 0;  // where the bytes read but not yet dropped begin
  std::uintptr_t previousEnd = 0;
  for (std::size_t i = 0; i < payload.count; ++i) {
    const unsigned char* bytes = payload.slices[i].bytes;
    const unsigned char* const end = bytes + payload.slices[i].length;
    if (!payload.releasable || payload.FromFile()) {
      bool ok = true;
      actual = CrcOfPayload(payload, ok);
      if (!ok) return false;
      break;
    }
    // Read block by block, dropping each block once read; a block that a slice shares
    // with the next (the embedded slices follow each other in memory) goes with the next.
    if (Address(bytes) != previousEnd) undropped = Address(bytes);
    while (bytes < end) {
      const std::uintptr_t next = (Address(bytes) / block + 1) * block;
      const unsigned char* const stop = bytes + std::min<std::uintptr_t>(next - Address(bytes), end - bytes);
      actual = libdeflate_crc32(actual, bytes, static_cast<std::size_t>(stop - bytes));
      DropWholeBlocks(undropped, Address(stop));
      undropped = std::max(undropped, Address(stop) / block * block);
      bytes = stop;
    }
    previousEnd = Address(end);
  }
  return actual == crc && directory.IsSound();
}

bool MayHoldZip64EndRecord(const PayloadView& payload) {
  PayloadStream stream(payload);
  unsigned char h[46];
  for (std::uint64_t pos = 0;;) {
    if (!ReadAt(stream, pos, h, 4)) return false;  // the end of the archive
    const std::uint32_t signature = zip::Le32(h);
    if (signature == zip::kZip64EndRecordSignature) return true;
    if (signature == zip::kLocalHeaderSignature) {
      const std::uint64_t next = NextAfterLocalHeader(payload, pos);
      if (next == 0) return SignatureFrom(stream, pos + 4);
      pos = next;
    } else if (signature == zip::kCentralHeaderSignature && ReadAt(stream, pos, h, 46)) {
      pos += 46 + zip::Le16(h + 28) + zip::Le16(h + 30) + zip::Le16(h + 32);
    } else if (signature == zip::kEndRecordSignature && ReadAt(stream, pos, h, 22)) {
      pos += 22 + zip::Le16(h + 20);
    } else {
      return SignatureFrom(stream, pos);
    }
  }
}

}  // namespace varnesk
