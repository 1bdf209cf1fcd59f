/*
 * Checks a parsed Mach-O image for release rules and returns a CheckResult per check, listing
 * problems and, mostly when a part passes, notes of what was verified. The rules cover the
 * expected architecture slices, each slice's minimum macOS version against configuration, and
 * Info.plist's version keys. Imports must come only from allowed libraries. Each slice's code
 * signature is walked from its superblob index to every code directory, whose page hashes, special
 * slots and executable segment are recomputed and compared. The payload split over four labelled
 * symbols must, once joined, equal the archive byte for byte; ParsePayloadRecord must first fill
 * the PayloadRecord (lengths, size, CRC) that CheckPayload compares against.
 */
#include "tools/macho/MachOChecks.h"

#include <Poco/SHA1Engine.h>
#include <Poco/SHA2Engine.h>
#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace varnesk {
namespace macho {
namespace {

// Code-signature blobs (big-endian).
constexpr std::uint32_t kSuperBlobMagic = 0xfade0cc0;
constexpr std::uint32_t kCodeDirectoryMagic = 0xfade0c02;
constexpr std::uint32_t kSlotCodeDirectory = 0;
// Slots 0x1000 up to 0x1004 are treated as alternate code directories in CheckSliceSignature.
constexpr std::uint32_t kSlotAlternateCodeDirectories = 0x1000;  // up to five
// This flag bit and the next only choose the wording of the success note.
constexpr std::uint32_t kCodeDirectoryAdHoc = 0x2;
constexpr std::uint32_t kCodeDirectoryLinkerSigned = 0x20000;
// Tested in the 64-bit executable-segment flags field at offset 80 of a code directory.
constexpr std::uint64_t kExecSegMainBinary = 0x1;
// Compared with the slice's fileType to decide whether the main-binary bit is required.
constexpr std::uint32_t kFileTypeExecute = 0x2;

// The section bytes under these symbols, joined in this order, must equal the archive; reports
// drop the first character of each name.
const char* const kPayloadLabels[4] = {"_THE_ZIP_BYTES1", "_THE_ZIP_BYTES2", "_THE_ZIP_BYTES3",
                                       "_THE_ZIP_BYTES4"};

// Lowercase hex without leading zeros; the do-while makes 0 give "0x0", and 255 gives "0xff".
std::string Hex(std::uint64_t value) {
  static const char digits[] = "0123456789abcdef";
  std::string text;
  do {
    text.insert(text.begin(), digits[value & 0xf]);
    value >>= 4;
  } while (value != 0);
  return "0x" + text;
}

// A digest engine for a code directory's hash type, and the length its slots keep.
std::unique_ptr<Poco::DigestEngine> HashEngine(std::uint8_t type, std::size_t& slotSize,
                                               std::string& name) {
  // Returns null for an unknown type, leaving slotSize and name untouched. Type 3 computes a full
  // SHA-256 but its slots keep 20 bytes, matched by SameHash's prefix comparison.
  switch (type) {
    case 1:
      slotSize = 20;
      name = "SHA-1";
      return std::make_unique<Poco::SHA1Engine>();
    case 2:
      slotSize = 32;
      name = "SHA-256";
      return std::make_unique<Poco::SHA2Engine>(Poco::SHA2Engine::SHA_256);
    case 3:
      slotSize = 20;
      name = "SHA-256 (truncated)";
      return std::make_unique<Poco::SHA2Engine>(Poco::SHA2Engine::SHA_256);
    case 4:
      slotSize = 48;
      name = "SHA-384";
      return std::make_unique<Poco::SHA2Engine>(Poco::SHA2Engine::SHA_384);
    default:
      return nullptr;
  }
}

bool SameHash(Poco::DigestEngine& engine, const std::uint8_t* data, std::size_t size,
              const std::uint8_t* slot, std::size_t slotSize) {
  // Resetting lets one engine be reused for every page and special slot of a code directory.
  engine.reset();
  engine.update(data, size);
  const Poco::DigestEngine::Digest& digest = engine.digest();
  // Only the first slotSize digest bytes are compared, which is what makes truncated slots match.
  return digest.size() >= slotSize && std::memcmp(digest.data(), slot, slotSize) == 0;
}

struct Blob {
  std::uint32_t type;
  // The length comes from the blob's own header, not from the index, which stores only type and
  // offset.
  std::uint32_t offset;  // within the signature
  std::uint32_t length;
};

// The fields of a code directory's header that the checks read (big-endian in the blob).
struct CodeDirectoryHeader {
  std::uint32_t version = 0;
  std::uint32_t flags = 0;
  std::uint32_t hashOffset = 0;
  std::uint32_t identOffset = 0;
  std::uint32_t specialSlots = 0;
  std::uint32_t codeSlots = 0;
  std::uint64_t codeLimit = 0;
  std::uint8_t hashSize = 0;
  std::uint8_t hashType = 0;
  // 0 means the whole code limit is a single page.
  std::uint8_t pageLog2 = 0;
};

// Reads the header of the code directory at `p`, `length` bytes long (at least 44).
// From version 0x20300 on, a 64-bit code limit, when set, replaces the 32-bit one.
CodeDirectoryHeader ReadCodeDirectoryHeader(const std::uint8_t* p, std::uint32_t length) {
  CodeDirectoryHeader h;
  h.version = Be32(p + 8);
  h.flags = Be32(p + 12);
  h.hashOffset = Be32(p + 16);
  h.identOffset = Be32(p + 20);
  h.specialSlots = Be32(p + 24);
  h.codeSlots = Be32(p + 28);
  h.codeLimit = Be32(p + 32);
  h.hashSize = p[36];
  // Byte 38 is not read.
  h.hashType = p[37];
  h.pageLog2 = p[39];
  // length >= 64 keeps the bytes at 56..63 inside the blob; a zero wide limit keeps the 32-bit
  // value.
  if (h.version >= 0x20300 && length >= 64) {
    const std::uint64_t wide = (static_cast<std::uint64_t>(Be32(p + 56)) << 32) | Be32(p + 60);
    if (wide != 0) h.codeLimit = wide;
  }
  return h;
}

// Rehashes every page of the slice in front of the signature and compares it with its
// code slot; one problem counts the pages that differ and names the first of them.
void CheckPageHashes(Poco::DigestEngine& engine, const std::uint8_t* slice, const std::uint8_t* p,
                     const CodeDirectoryHeader& h, std::uint64_t pageSize, std::uint64_t pages,
                     const std::string& where, CheckResult& result) {
  std::uint64_t badPages = 0;
  std::string firstBad;
  for (std::uint64_t page = 0; page < pages; ++page) {
    const std::uint64_t start = page * pageSize;
    // The last page may be short: a code limit of 10000 with 4096-byte pages hashes 4096, 4096,
    // then 1808 bytes.
    const std::uint64_t length = std::min(pageSize, h.codeLimit - start);
    // The caller has already checked that all codeSlots hashes lie inside the blob and that pages
    // equals codeSlots.
    if (!SameHash(engine, slice + start, static_cast<std::size_t>(length),
                  p + h.hashOffset + page * h.hashSize, h.hashSize)) {
      // The post-increment records only the first differing page's index.
      if (badPages++ == 0) firstBad = std::to_string(page);
    }
  }
  if (badPages != 0) {
    result.problems.push_back(where + ": " + std::to_string(badPages) + " of " +
                              std::to_string(pages) + " page hashes differ (first: page " +
                              firstBad + ")");
  }
}

// Special slots count down from the hashes; slot k binds the blob of type k. Returns how
// many of the signature's blobs the slots bind.
std::uint32_t CheckSpecialSlots(Poco::DigestEngine& engine, const std::uint8_t* signature,
                                const std::uint8_t* p, const CodeDirectoryHeader& h,
                                const std::vector<Blob>& blobs, const std::string& where,
                                CheckResult& result) {
  const std::uint8_t hashSize = h.hashSize;
  std::uint32_t boundBlobs = 0;
  for (std::uint32_t k = 1; k <= h.specialSlots; ++k) {
    // The caller ensured hashOffset >= specialSlots * hashSize, so every slot stays inside the
    // blob.
    const std::uint8_t* slot = p + h.hashOffset - static_cast<std::uint64_t>(k) * hashSize;
    // An all-zero slot counts as unset.
    const bool empty = std::all_of(slot, slot + hashSize, [](std::uint8_t b) { return b == 0; });
    const auto blob = std::find_if(blobs.begin(), blobs.end(), [k](const Blob& b) { return b.type == k; });
    if (blob != blobs.end()) {
      // A blob counts as bound even when its hash then differs.
      ++boundBlobs;
      if (!SameHash(engine, signature + blob->offset, blob->length, slot, hashSize)) {
        result.problems.push_back(where + ": special slot " + std::to_string(k) +
                                  " does not match its blob");
      }
    } else if (!empty && k != 1) {  // slot 1 binds Info.plist, outside the binary
      result.problems.push_back(where + ": special slot " + std::to_string(k) +
                                " is set but its blob is missing");
    }
  }
  return boundBlobs;
}

// From version 0x20400 on, the directory names the executable segment, which the
// kernel maps as code: it must be __TEXT, and the main program says it is one.
void CheckExecutableSegment(const Slice& sliceInfo, const std::uint8_t* p, std::uint32_t length,
                            std::uint32_t version, const std::string& where, CheckResult& result) {
  // length >= 88 keeps the three 64-bit fields at offsets 64, 72 and 80 inside the blob; each is
  // read as two 32-bit halves, high half first.
  if (version < 0x20400 || length < 88) return;
  const auto field = [p](std::size_t at) {
    return (static_cast<std::uint64_t>(Be32(p + at)) << 32) | Be32(p + at + 4);
  };
  const auto text = std::find_if(sliceInfo.segments.begin(), sliceInfo.segments.end(),
                                 [](const Segment& s) { return s.name == "__TEXT"; });
  // The directory's segment offset and size must both equal __TEXT's file offset and size.
  if (text == sliceInfo.segments.end() || field(64) != text->fileOffset ||
      field(72) != text->fileSize) {
    result.problems.push_back(where + ": its executable segment is not __TEXT");
  }
  if (sliceInfo.fileType == kFileTypeExecute && (field(80) & kExecSegMainBinary) == 0) {
    result.problems.push_back(where + ": an executable whose signature does not mark it as one");
  }
}

// Checks one code directory of the slice starting at `slice`; `signature` holds the
// slice's whole signature and `blobs` its index. A fault in its layout ends the check
// there; a directory without any problem gets a note of what was checked.
void CheckCodeDirectory(const Slice& sliceInfo, const std::uint8_t* slice, const std::uint8_t* signature,
                        const Blob& cd, const std::vector<Blob>& blobs, CheckResult& result) {
  const std::string where = sliceInfo.arch + ": code directory " + Hex(cd.type);
  // The count taken here lets the success note be suppressed if this directory adds any problem.
  const std::size_t problemsBefore = result.problems.size();
  const std::uint8_t* p = signature + cd.offset;
  // 44 bytes cover every header field ReadCodeDirectoryHeader reads before the optional wide
  // limit.
  if (cd.length < 44 || Be32(p) != kCodeDirectoryMagic) {
    result.problems.push_back(where + ": not a code directory");
    return;
  }
  const CodeDirectoryHeader h = ReadCodeDirectoryHeader(p, cd.length);

  std::size_t slotSize = 0;
  std::string hashName;
  std::unique_ptr<Poco::DigestEngine> engine = HashEngine(h.hashType, slotSize, hashName);
  // The declared hash size must match the type, for example type 2 with size 32.
  if (!engine || h.hashSize != slotSize) {
    result.problems.push_back(where + ": unknown hash type " + std::to_string(h.hashType) +
                              " of size " + std::to_string(h.hashSize));
    return;
  }
  // Products and sums are taken in 64 bits so large counts cannot wrap past the length check.
  const std::uint64_t slotsStart = static_cast<std::uint64_t>(h.specialSlots) * h.hashSize;
  if (h.hashOffset < slotsStart ||
      static_cast<std::uint64_t>(h.hashOffset) + static_cast<std::uint64_t>(h.codeSlots) * h.hashSize >
          cd.length ||
      h.identOffset >= cd.length || h.pageLog2 >= 32) {
    result.problems.push_back(where + ": its slots or identifier lie outside it");
    return;
  }
  const std::uint8_t* ident = p + h.identOffset;
  // The search for the terminator is bounded by the blob; with no terminator the identifier is
  // empty and reported.
  const void* identEnd = std::memchr(ident, 0, cd.length - h.identOffset);
  const std::string identifier(reinterpret_cast<const char*>(ident),
                               identEnd ? static_cast<const std::uint8_t*>(identEnd) - ident : 0);
  if (identifier.empty()) result.problems.push_back(where + ": no identifier");

  // The code directory covers everything in front of the signature, page by page.
  if (h.codeLimit != sliceInfo.signatureOffset) {
    result.problems.push_back(where + ": covers " + std::to_string(h.codeLimit) +
                              " bytes, but the signature starts at " +
                              std::to_string(sliceInfo.signatureOffset));
    return;
  }
  // Example: a code limit of 0x5000 with pageLog2 12 gives 4096-byte pages and 5 pages; a code
  // limit of 0 with pageLog2 0 gives no pages.
  const std::uint64_t pageSize = h.pageLog2 == 0 ? h.codeLimit : (std::uint64_t{1} << h.pageLog2);
  const std::uint64_t pages = pageSize == 0 ? 0 : (h.codeLimit + pageSize - 1) / pageSize;
  if (pages != h.codeSlots) {
    result.problems.push_back(where + ": " + std::to_string(h.codeSlots) + " page hashes for " +
                              std::to_string(pages) + " pages");
    return;
  }
  CheckPageHashes(*engine, slice, p, h, pageSize, pages, where, result);
  const std::uint32_t boundBlobs = CheckSpecialSlots(*engine, signature, p, h, blobs, where, result);
  CheckExecutableSegment(sliceInfo, p, cd.length, h.version, where, result);
  // Any problem from the three checks above suppresses the note.
  if (result.problems.size() != problemsBefore) return;

  std::string kind = (h.flags & kCodeDirectoryAdHoc) ? "ad hoc" : "signed";
  if (h.flags & kCodeDirectoryLinkerSigned) kind += ", linker-signed";
  result.notes.push_back(where + ": " + kind + ", identifier \"" + identifier + "\", " +
                         hashName + ", " + std::to_string(pages) + " pages of " +
                         std::to_string(pageSize) + " bytes rehashed, " +
                         std::to_string(boundBlobs) + " bound blobs");
}

void CheckSliceSignature(const Slice& slice, const std::uint8_t* data, CheckResult& result) {
  const std::uint8_t* sig = data + slice.signatureOffset;
  const std::uint32_t size = slice.signatureSize;
  // 12 bytes hold the magic, length and count, and the declared length must fit within the slice's
  // signature size.
  if (size < 12 || Be32(sig) != kSuperBlobMagic || Be32(sig + 4) > size) {
    result.problems.push_back(slice.arch + ": the signature is not a signature blob");
    return;
  }
  const std::uint32_t length = Be32(sig + 4);
  const std::uint32_t count = Be32(sig + 8);
  // Each index entry is 8 bytes after the 12-byte header; 64-bit math avoids overflow for large
  // counts.
  if (12 + static_cast<std::uint64_t>(count) * 8 > length) {
    result.problems.push_back(slice.arch + ": the signature's index runs past its end");
    return;
  }
  std::vector<Blob> blobs;
  for (std::uint32_t i = 0; i < count; ++i) {
    Blob blob{Be32(sig + 12 + i * 8), Be32(sig + 16 + i * 8), 0};
    // Since length is at least 12 here, length - 8 cannot wrap. The blob's 8-byte header must lie
    // inside, and its own length must be at least 8 and fit in the remaining bytes.
    if (blob.offset > length - 8 || Be32(sig + blob.offset + 4) < 8 ||
        Be32(sig + blob.offset + 4) > length - blob.offset) {
      result.problems.push_back(slice.arch + ": signature blob " + Hex(blob.type) +
                                " lies outside the signature");
      return;
    }
    blob.length = Be32(sig + blob.offset + 4);
    blobs.push_back(blob);
  }
  // Only slot 0 satisfies the primary requirement, but each alternate directory is checked in full
  // as well, with the same blob list for its special slots.
  bool primary = false;
  for (const Blob& blob : blobs) {
    if (blob.type == kSlotCodeDirectory) primary = true;
    if (blob.type == kSlotCodeDirectory ||
        (blob.type >= kSlotAlternateCodeDirectories && blob.type < kSlotAlternateCodeDirectories + 5)) {
      CheckCodeDirectory(slice, data, sig, blob, blobs, result);
    }
  }
  if (!primary) result.problems.push_back(slice.arch + ": the signature has no code directory");
}

const Section* SectionOf(const Slice& slice, const Symbol& symbol) {
  // Section numbers are 1-based, with 0 meaning none; any out-of-range number yields null.
  if (symbol.section == 0 || symbol.section > slice.sections.size()) return nullptr;
  return &slice.sections[symbol.section - 1];
}

std::uint32_t Crc32(const std::uint8_t* data, std::size_t size) {
  uLong crc = crc32(0L, Z_NULL, 0);
  while (size > 0) {
    // zlib's crc32 takes a uInt length, so the data is fed in chunks of at most 1 GiB; 3 GiB takes
    // three calls.
    const uInt chunk = static_cast<uInt>(std::min<std::size_t>(size, 1u << 30));
    crc = crc32(crc, data, chunk);
    data += chunk;
    size -= chunk;
  }
  return static_cast<std::uint32_t>(crc);
}

// Checks the payload of one slice; `data` is the slice's first byte.
void CheckSlicePayload(const Slice& slice, const std::uint8_t* data, const PayloadRecord& record,
                       const std::vector<std::uint8_t>& archive, CheckResult& result) {
  std::vector<std::uint8_t> joined;
  for (int i = 0; i < 4; ++i) {
    const std::string where = slice.arch + ": " + (kPayloadLabels[i] + 1);
    std::vector<const Symbol*> found;
    for (const Symbol& symbol : slice.symbols) {
      // Duplicates of a name are accepted only when all share the same value and type.
      if (!symbol.IsStab() && symbol.name == kPayloadLabels[i]) found.push_back(&symbol);
    }
    if (found.empty()) {
      result.problems.push_back(where + ": no such symbol");
      continue;
    }
    const Symbol& label = *found.front();
    bool consistent = true;
    for (const Symbol* other : found) {
      consistent = consistent && other->value == label.value && other->type == label.type;
    }
    if (!consistent) {
      result.problems.push_back(where + ": defined more than once at different places");
      continue;
    }
    // A wrong binding, section or alignment is reported, but the bytes are still joined; only a
    // missing section or out-of-range bytes skip the label.
    if (label.IsExternal()) result.problems.push_back(where + ": is external, not local");
    const Section* section = label.IsDefinedInSection() ? SectionOf(slice, label) : nullptr;
    if (section == nullptr || !section->HasFileData()) {
      result.problems.push_back(where + ": not defined in a section with bytes in the file");
      continue;
    }
    if (section->segment != "__TEXT" || section->name != "__const") {
      result.problems.push_back(where + ": lies in " + section->segment + "," + section->name +
                                ", not __TEXT,__const");
    }
    if (label.value % 64 != 0) result.problems.push_back(where + ": not 64-byte aligned (" + Hex(label.value) + ")");
    const std::uint64_t length = record.sliceLengths[i];
    // The label must lie within its section and its recorded length must fit in the rest;
    // subtracting before comparing avoids overflow.
    if (label.value < section->address || label.value - section->address > section->size ||
        length > section->size - (label.value - section->address)) {
      result.problems.push_back(where + ": its " + std::to_string(length) +
                                " bytes run past the end of its section");
      continue;
    }
    // Slice start plus the section's file offset plus the label's distance into the section.
    const std::uint8_t* bytes = data + section->fileOffset + (label.value - section->address);
    joined.insert(joined.end(), bytes, bytes + length);
  }
  // CheckPayload passes a fresh result for each slice, so only this slice's problems stop the
  // comparison.
  if (!result.Passed()) return;

  const std::uint32_t crc = Crc32(joined.data(), joined.size());
  // Size, then CRC, then bytes are compared, and only the first mismatch is reported.
  if (joined.size() != record.size) {
    result.problems.push_back(slice.arch + ": the four slices hold " + std::to_string(joined.size()) +
                              " bytes, the build recorded " + std::to_string(record.size));
  } else if (crc != record.crc32) {
    result.problems.push_back(slice.arch + ": CRC-32 of the joined bytes is " + Hex(crc) +
                              ", the build recorded " + Hex(record.crc32));
  } else if (joined != archive) {
    result.problems.push_back(slice.arch + ": the joined bytes differ from the archive");
  } else {
    result.notes.push_back(slice.arch + ": 4 local labels in __TEXT,__const, 64-byte aligned; " +
                           std::to_string(joined.size()) + " bytes equal the archive, CRC-32 " +
                           Hex(crc));
  }
}

// Finds key at or after pos, skips spaces, '=', '{' and ',', then parses with base 0, so 0x hex is
// accepted. pos ends after the number: in "kPayloadSliceLengths[4] = {10, 20, 30, 40}" the first
// call yields 10 and searching "," from there yields 20.
bool ReadNumberAfter(const std::string& text, const std::string& key, std::size_t& pos,
                     std::uint64_t& value) {
  pos = text.find(key, pos);
  if (pos == std::string::npos) return false;
  pos += key.size();
  while (pos < text.size() && (text[pos] == ' ' || text[pos] == '=' || text[pos] == '{' || text[pos] == ',')) ++pos;
  const char* start = text.c_str() + pos;
  char* end = nullptr;
  value = std::strtoull(start, &end, 0);
  if (end == start) return false;
  pos += static_cast<std::size_t>(end - start);
  return true;
}

}  // namespace

// Each expected architecture must appear exactly once and no other may appear; the list is kept in
// file order for the messages and the note.
CheckResult CheckSlices(const Image& image, const std::vector<std::string>& archs) {
  CheckResult result;
  std::vector<std::string> found;
  for (const Slice& slice : image.slices) found.push_back(slice.arch);
  std::string list;
  for (const std::string& arch : found) list += (list.empty() ? "" : " ") + arch;
  if (!image.universal) result.problems.push_back("not a universal file (one slice: " + list + ")");
  for (const std::string& arch : archs) {
    const auto n = std::count(found.begin(), found.end(), arch);
    if (n != 1) result.problems.push_back(arch + ": present " + std::to_string(n) + " times, expected once");
  }
  for (const std::string& arch : found) {
    if (std::find(archs.begin(), archs.end(), arch) == archs.end()) {
      result.problems.push_back(arch + ": not expected");
    }
  }
  if (result.Passed()) result.notes.push_back("slices: " + list);
  return result;
}

CheckResult CheckMinimumOs(const Image& image, const std::map<std::string, std::string>& minimum) {
  CheckResult result;
  for (const Slice& slice : image.slices) {
    const auto wanted = minimum.find(slice.arch);
    std::uint32_t expected = 0;
    // A missing or unparsable configured version is a problem in its own right, before the slice
    // is looked at.
    if (wanted == minimum.end() || !ParseVersion(wanted->second, expected)) {
      result.problems.push_back(slice.arch + ": no minimum macOS version configured for it");
    } else if (slice.platform != kPlatformMacOS || slice.minOs == 0) {
      result.problems.push_back(slice.arch + ": records no macOS minimum version (platform " +
                                std::to_string(slice.platform) + ")");
    } else if (slice.minOs != expected) {
      result.problems.push_back(slice.arch + ": minimum macOS " + VersionText(slice.minOs) +
                                ", configured " + VersionText(expected));
    } else {
      result.notes.push_back(slice.arch + ": minimum macOS " + VersionText(slice.minOs));
    }
  }
  return result;
}

// Accepts only a <string> value after the first occurrence of the key, with only whitespace
// between: "<key>K</key>\n <string>1.2</string>" gives "1.2".
bool PlistString(const std::string& plist, const std::string& key, std::string& value) {
  const std::string tag = "<key>" + key + "</key>";
  const std::size_t found = plist.find(tag);
  if (found == std::string::npos) return false;
  const std::size_t start = plist.find_first_not_of(" \t\r\n", found + tag.size());
  const std::string open = "<string>";
  if (start == std::string::npos || plist.compare(start, open.size(), open) != 0) return false;
  const std::size_t end = plist.find("</string>", start);
  if (end == std::string::npos) return false;
  value = plist.substr(start + open.size(), end - start - open.size());
  return true;
}

CheckResult CheckInfoPlist(const Image& image, const std::string& plist) {
  CheckResult result;
  std::string version;
  std::uint32_t parsed = 0;
  // Up to three numbers, each of any size (3.5.11296), unlike a Mach-O version.
  auto numbers = [](const std::string& text) {
    std::size_t parts = 1, digits = 0;
    for (char c : text) {
      if (c == '.' && digits > 0 && parts < 3) {
        ++parts;
        digits = 0;
      } else if (c >= '0' && c <= '9' && digits < 9) {
        ++digits;
      } else {
        return false;
      }
    }
    return digits > 0;
  };
  if (!PlistString(plist, "CFBundleVersion", version)) {
    result.problems.push_back("Info.plist has no CFBundleVersion");
  } else if (!numbers(version)) {
    result.problems.push_back("Info.plist: CFBundleVersion \"" + version + "\" is not one to three numbers");
  } else {
    result.notes.push_back("CFBundleVersion " + version);
  }
  // 0 means no slice records a minimum, which is reported instead of comparing.
  const std::uint32_t lowest = LowestMinimumOs(image);
  std::string minimum;
  if (lowest == 0) {
    result.problems.push_back("no slice records a macOS minimum version");
  } else if (!PlistString(plist, "LSMinimumSystemVersion", minimum)) {
    result.problems.push_back("Info.plist has no LSMinimumSystemVersion; the slices need " + VersionText(lowest));
  } else if (!ParseVersion(minimum, parsed) || parsed != lowest) {
    result.problems.push_back("Info.plist: LSMinimumSystemVersion " + minimum + ", the slices' lowest minimum " +
                              VersionText(lowest));
  } else {
    result.notes.push_back("LSMinimumSystemVersion " + minimum + ", the slices' lowest minimum");
  }
  return result;
}

CheckResult CheckImports(const Image& image, const std::vector<std::string>& allowed) {
  CheckResult result;
  for (const Slice& slice : image.slices) {
    const std::size_t before = result.problems.size();
    if ((slice.flags & kFlagTwoLevel) == 0) {
      result.problems.push_back(slice.arch + ": flat namespace: imports do not name their library");
    }
    for (const std::string& library : slice.libraries) {
      if (std::find(allowed.begin(), allowed.end(), library) == allowed.end()) {
        result.problems.push_back(slice.arch + ": loads " + library);
      }
    }
    // Counts undefined external symbols per library for the note. The summary's lookups also list
    // libraries that import no symbols, with 0.
    std::map<std::string, std::size_t> perLibrary;
    for (const Symbol& symbol : slice.symbols) {
      if (!symbol.IsUndefined() || !symbol.IsExternal()) continue;
      // Ordinals are 1-based into slice.libraries; 0 or beyond the list names no loaded library.
      const unsigned ordinal = symbol.LibraryOrdinal();
      if (ordinal == 0 || ordinal > slice.libraries.size()) {
        result.problems.push_back(slice.arch + ": " + symbol.name + " names no loaded library (ordinal " +
                                  std::to_string(ordinal) + ")");
        continue;
      }
      const std::string& library = slice.libraries[ordinal - 1];
      ++perLibrary[library];
      if (std::find(allowed.begin(), allowed.end(), library) == allowed.end()) {
        result.problems.push_back(slice.arch + ": " + symbol.name + " comes from " + library);
      }
    }
    // The summary note is added only if this slice added no problem.
    if (result.problems.size() == before) {
      std::string summary;
      for (const std::string& library : slice.libraries) {
        summary += (summary.empty() ? "" : ", ") + library + " (" + std::to_string(perLibrary[library]) + " symbols)";
      }
      result.notes.push_back(slice.arch + ": imports only from " + summary);
    }
  }
  return result;
}

CheckResult CheckCodeSignature(const Image& image, const std::vector<std::uint8_t>& bytes,
                               const std::vector<std::string>& required) {
  CheckResult result;
  for (const Slice& slice : image.slices) {
    // A missing signature is a problem only for architectures listed as required; others get a
    // note.
    const bool needed = std::find(required.begin(), required.end(), slice.arch) != required.end();
    if (!slice.hasSignature) {
      if (needed) {
        result.problems.push_back(slice.arch + ": no code signature");
      } else {
        result.notes.push_back(slice.arch + ": not signed");
      }
      continue;
    }
    CheckSliceSignature(slice, bytes.data() + slice.offset, result);
  }
  return result;
}

bool ParsePayloadRecord(const std::string& text, PayloadRecord& record, std::string& error) {
  std::size_t pos = 0;
  // The four lengths are read in sequence, each continuing after the previous number; size and CRC
  // are then searched from the start.
  if (!ReadNumberAfter(text, "kPayloadSliceLengths[4]", pos, record.sliceLengths[0])) {
    error = "no kPayloadSliceLengths";
    return false;
  }
  for (int i = 1; i < 4; ++i) {
    if (!ReadNumberAfter(text, ",", pos, record.sliceLengths[i])) {
      error = "kPayloadSliceLengths has fewer than four lengths";
      return false;
    }
  }
  std::uint64_t crc = 0;
  pos = 0;
  if (!ReadNumberAfter(text, "kPayloadSize", pos, record.size)) {
    error = "no kPayloadSize";
    return false;
  }
  pos = 0;
  // The CRC must fit in 32 bits.
  if (!ReadNumberAfter(text, "kPayloadCrc32", pos, crc) || crc > 0xffffffffu) {
    error = "no kPayloadCrc32";
    return false;
  }
  record.crc32 = static_cast<std::uint32_t>(crc);
  return true;
}

CheckResult CheckPayload(const Image& image, const std::vector<std::uint8_t>& bytes,
                         const PayloadRecord& record, const std::vector<std::uint8_t>& archive) {
  CheckResult result;
  const std::uint64_t recorded = record.sliceLengths[0] + record.sliceLengths[1] +
                                 record.sliceLengths[2] + record.sliceLengths[3];
  // The lengths must add up to the recorded size before any slice is examined.
  if (recorded != record.size) {
    result.problems.push_back("the recorded slice lengths add up to " + std::to_string(recorded) +
                              ", not the recorded size " + std::to_string(record.size));
    return result;
  }
  for (const Slice& slice : image.slices) {
    CheckResult sliceResult;
    // Each slice gets its own result so its Passed check sees only its own problems; the results
    // are then merged.
    CheckSlicePayload(slice, bytes.data() + slice.offset, record, archive, sliceResult);
    result.notes.insert(result.notes.end(), sliceResult.notes.begin(), sliceResult.notes.end());
    result.problems.insert(result.problems.end(), sliceResult.problems.begin(), sliceResult.problems.end());
  }
  return result;
}

}  // namespace macho
}  // namespace varnesk
