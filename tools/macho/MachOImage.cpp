/*
 * Parses a Mach-O file held in memory into an Image. ReadImage tells a thin file from a universal
 * one by its big-endian magic, walks the universal entries, and hands each slice's bytes to a
 * SliceReader. The SliceReader walks that slice's load commands and fills segments, sections,
 * symbols, libraries, minimum system and signature place into the Slice it was given. Offsets and
 * lengths are tested with Within before the bytes they name are read. LowestMinimumOs, VersionText
 * and ParseVersion convert the packed version (major in the top 16 bits, minor and patch a byte
 * each) to and from text.
 */
#include "tools/macho/MachOImage.h"

#include <cstdio>
#include <cstring>

namespace varnesk {
namespace macho {

// Most significant byte first, the order of the universal header; bytes ca fe ba be give
// kFatMagic.
std::uint32_t Be32(const std::uint8_t* p) {
  return (static_cast<std::uint32_t>(p[0]) << 24) | (static_cast<std::uint32_t>(p[1]) << 16) |
         (static_cast<std::uint32_t>(p[2]) << 8) | p[3];
}

// Least significant byte first, the order of a slice's own fields.
std::uint32_t Le32(const std::uint8_t* p) {
  return p[0] | (static_cast<std::uint32_t>(p[1]) << 8) | (static_cast<std::uint32_t>(p[2]) << 16) |
         (static_cast<std::uint32_t>(p[3]) << 24);
}

// The low word is at p and the high word at p + 4.
std::uint64_t Le64(const std::uint8_t* p) {
  return Le32(p) | (static_cast<std::uint64_t>(Le32(p + 4)) << 32);
}

namespace {

std::uint64_t Be64(const std::uint8_t* p) {
  return (static_cast<std::uint64_t>(Be32(p)) << 32) | Be32(p + 4);
}

// True when [offset, offset + size) lies within `limit` bytes.
bool Within(std::uint64_t offset, std::uint64_t size, std::uint64_t limit) {
  // Comparing size with limit - offset avoids the overflow of offset + size: offset 10, size
  // 2^64-5, limit 100 would wrap to 5 as a sum, but fails here since it exceeds 90. Testing offset
  // <= limit first keeps the subtraction from wrapping.
  return offset <= limit && size <= limit - offset;
}

// A fixed-width name field, cut at its first NUL.
std::string FixedName(const std::uint8_t* p, std::size_t width) {
  // memchr looks at no more than width bytes, so a field with no NUL yields all width bytes and
  // nothing past them.
  const void* nul = std::memchr(p, 0, width);
  return std::string(reinterpret_cast<const char*>(p),
                     nul ? static_cast<const std::uint8_t*>(nul) - p : width);
}

// An unknown CPU type gives a text such as "cputype 0x7" instead of failing, so it can still be
// reported.
std::string ArchName(std::uint32_t cpuType) {
  if (cpuType == kCpuTypeX86_64) return "x86_64";
  if (cpuType == kCpuTypeArm64) return "arm64";
  char text[32];
  std::snprintf(text, sizeof text, "cputype 0x%x", cpuType);
  return text;
}

// m_data and m_size cover one slice only, so every offset read here is relative to that slice;
// results are appended to the referenced Slice.
class SliceReader {
 public:
  SliceReader(const std::uint8_t* data, std::uint64_t size, Slice& slice)
      : m_data(data), m_size(size), m_slice(slice) {}

  bool Read(std::string& error) {
    // The 64-bit header is 32 bytes: magic, cputype, cpusubtype, filetype, ncmds, sizeofcmds,
    // flags, reserved.
    if (m_size < 32 || Le32(m_data) != kMagic64) {
      error = "not a 64-bit little-endian Mach-O file";
      return false;
    }
    m_slice.cpuType = Le32(m_data + 4);
    m_slice.arch = ArchName(m_slice.cpuType);
    m_slice.fileType = Le32(m_data + 12);
    const std::uint32_t commands = Le32(m_data + 16);
    const std::uint32_t commandBytes = Le32(m_data + 20);
    m_slice.flags = Le32(m_data + 24);
    if (!Within(32, commandBytes, m_size)) return Fail(error, "load commands run past the end");

    std::uint64_t pos = 32;
    // Each command must fit inside the sizeofcmds area, not merely inside the slice.
    const std::uint64_t end = 32 + static_cast<std::uint64_t>(commandBytes);
    for (std::uint32_t i = 0; i < commands; ++i) {
      if (!Within(pos, 8, end)) return Fail(error, "load command " + std::to_string(i) + " cut off");
      const std::uint32_t cmd = Le32(m_data + pos);
      const std::uint32_t size = Le32(m_data + pos + 4);
      // A size below 8 would let pos move by less than a command header, and a size of 0 would
      // read the same command again and again.
      if (size < 8 || !Within(pos, size, end)) {
        return Fail(error, "load command " + std::to_string(i) + " has a bad size");
      }
      if (!ReadCommand(cmd, m_data + pos, size, error)) return false;
      pos += size;
    }
    return true;
  }

 private:
  bool Fail(std::string& error, const std::string& text) {
    error = text;
    return false;
  }

  // Unknown commands are skipped. A known command is checked against its minimum length before its
  // fields are read. When one command kind appears twice, the later one overwrites platform and
  // minOs.
  bool ReadCommand(std::uint32_t cmd, const std::uint8_t* p, std::uint32_t size, std::string& error) {
    switch (cmd) {
      case kCmdSegment64:
        return ReadSegment(p, size, error);
      case kCmdSymtab:
        return size >= 24 ? ReadSymbols(Le32(p + 8), Le32(p + 12), Le32(p + 16), Le32(p + 20), error)
                          : Fail(error, "LC_SYMTAB too short");
      case kCmdLoadDylib:
      case kCmdLoadWeakDylib:
      case kCmdReexportDylib:
      case kCmdLazyLoadDylib:
      case kCmdLoadUpwardDylib: {
        if (size < 24) return Fail(error, "dylib command too short");
        const std::uint32_t nameOffset = Le32(p + 8);
        // The name runs from nameOffset to the end of the command and is cut at its NUL. Libraries
        // are appended in load order, the order LibraryOrdinal counts from 1.
        if (nameOffset >= size) return Fail(error, "dylib name outside its command");
        m_slice.libraries.push_back(FixedName(p + nameOffset, size - nameOffset));
        return true;
      }
      case kCmdBuildVersion:
        if (size < 24) return Fail(error, "LC_BUILD_VERSION too short");
        m_slice.platform = Le32(p + 8);
        m_slice.minOs = Le32(p + 12);
        return true;
      case kCmdVersionMinMacOS:
        if (size < 16) return Fail(error, "LC_VERSION_MIN_MACOSX too short");
        // This command has no platform field, so macOS is set here.
        m_slice.platform = kPlatformMacOS;
        m_slice.minOs = Le32(p + 8);
        return true;
      case kCmdCodeSignature:
        if (size < 16) return Fail(error, "LC_CODE_SIGNATURE too short");
        m_slice.hasSignature = true;
        m_slice.signatureOffset = Le32(p + 8);
        m_slice.signatureSize = Le32(p + 12);
        if (!Within(m_slice.signatureOffset, m_slice.signatureSize, m_size)) {
          return Fail(error, "the code signature lies outside the slice");
        }
        return true;
      default:
        return true;
    }
  }

  bool ReadSegment(const std::uint8_t* p, std::uint32_t size, std::string& error) {
    // The 72 bytes are the segment_command_64 header; 80-byte section_64 records follow it.
    if (size < 72) return Fail(error, "LC_SEGMENT_64 too short");
    Segment segment;
    segment.name = FixedName(p + 8, 16);
    segment.fileOffset = Le64(p + 40);
    segment.fileSize = Le64(p + 48);
    if (!Within(segment.fileOffset, segment.fileSize, m_size)) {
      return Fail(error, "segment " + segment.name + " lies outside the slice");
    }
    m_slice.segments.push_back(segment);
    const std::uint32_t count = Le32(p + 64);
    // The product is taken in 64 bits, and size - 72 cannot wrap because size >= 72 was checked.
    if (static_cast<std::uint64_t>(count) * 80 > size - 72) {
      return Fail(error, "segment " + segment.name + " lists more sections than it holds");
    }
    for (std::uint32_t i = 0; i < count; ++i) {
      const std::uint8_t* s = p + 72 + static_cast<std::size_t>(i) * 80;
      Section section;
      section.name = FixedName(s, 16);
      section.segment = FixedName(s + 16, 16);
      section.address = Le64(s + 32);
      section.size = Le64(s + 40);
      section.fileOffset = Le32(s + 48);
      section.alignLog2 = Le32(s + 52);
      section.flags = Le32(s + 64);
      // Zero-fill sections have no bytes in the file, so their size is not held to the slice.
      if (section.HasFileData() && !Within(section.fileOffset, section.size, m_size)) {
        return Fail(error, "section " + section.segment + "," + section.name +
                               " lies outside the slice");
      }
      m_slice.sections.push_back(section);
    }
    return true;
  }

  bool ReadSymbols(std::uint32_t symOffset, std::uint32_t count, std::uint32_t strOffset,
                   std::uint32_t strSize, std::string& error) {
    // Each nlist_64 record is 16 bytes: string index, type, section, desc, value.
    if (!Within(symOffset, static_cast<std::uint64_t>(count) * 16, m_size) ||
        !Within(strOffset, strSize, m_size)) {
      return Fail(error, "the symbol table lies outside the slice");
    }
    m_slice.symbols.reserve(count);
    for (std::uint32_t i = 0; i < count; ++i) {
      const std::uint8_t* n = m_data + symOffset + static_cast<std::size_t>(i) * 16;
      Symbol symbol;
      const std::uint32_t nameIndex = Le32(n);
      symbol.type = n[4];
      symbol.section = n[5];
      symbol.desc = static_cast<std::uint16_t>(n[6] | (n[7] << 8));
      symbol.value = Le64(n + 8);
      if (nameIndex >= strSize) return Fail(error, "symbol " + std::to_string(i) + " has no name");
      // The name is cut at its NUL or at the end of the string table, whichever comes first.
      symbol.name = FixedName(m_data + strOffset + nameIndex, strSize - nameIndex);
      m_slice.symbols.push_back(std::move(symbol));
    }
    return true;
  }

  const std::uint8_t* m_data;
  std::uint64_t m_size;
  Slice& m_slice;
};

}  // namespace

bool ReadImage(const std::vector<std::uint8_t>& bytes, Image& image, std::string& error) {
  // Reset first so that a failure leaves no slices from an earlier call.
  image = Image();
  if (bytes.size() < 8) {
    error = "too short for a Mach-O file";
    return false;
  }
  const std::uint32_t magic = Be32(bytes.data());
  // Any other magic is read as a thin file; SliceReader rejects everything but kMagic64. The slice
  // offset stays 0 and its size is the whole file.
  if (magic != kFatMagic && magic != kFatMagic64) {
    image.slices.emplace_back();
    image.slices.back().size = bytes.size();
    return SliceReader(bytes.data(), bytes.size(), image.slices.back()).Read(error);
  }

  image.universal = true;
  const bool wide = magic == kFatMagic64;
  const std::uint32_t count = Be32(bytes.data() + 4);
  // A fat_arch entry is 20 bytes: cputype, cpusubtype, 32-bit offset at 8, 32-bit size at 12,
  // align. A fat_arch_64 entry is 32 bytes, with 64-bit offset and size at 8 and 16.
  const std::uint64_t entrySize = wide ? 32 : 20;
  // count * entrySize is computed in 64 bits because entrySize is 64-bit; a header with no entries
  // is refused.
  if (count == 0 || !Within(8, count * entrySize, bytes.size())) {
    error = "the universal header lists no slices or runs past the end";
    return false;
  }
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::uint8_t* e = bytes.data() + 8 + i * entrySize;
    Slice slice;
    slice.offset = wide ? Be64(e + 8) : Be32(e + 8);
    slice.size = wide ? Be64(e + 16) : Be32(e + 12);
    if (!Within(slice.offset, slice.size, bytes.size())) {
      error = "slice " + std::to_string(i) + " lies outside the file";
      return false;
    }
    std::string sliceError;
    if (!SliceReader(bytes.data() + slice.offset, slice.size, slice).Read(sliceError)) {
      // The cputype from the header names the slice, since the slice's own header may be the part
      // that failed.
      error = "slice " + std::to_string(i) + " (" + ArchName(Be32(e)) + "): " + sliceError;
      return false;
    }
    if (slice.cpuType != Be32(e)) {
      error = "slice " + std::to_string(i) + " is " + slice.arch +
              " but the universal header says " + ArchName(Be32(e));
      return false;
    }
    image.slices.push_back(std::move(slice));
  }
  return true;
}

// Slices that are not for macOS, or that record no minimum, are skipped. Minimums 0x0b0000 and
// 0x0a0f00 give 0x0a0f00, that is 10.15.
std::uint32_t LowestMinimumOs(const Image& image) {
  std::uint32_t lowest = 0;
  for (const Slice& slice : image.slices) {
    if (slice.platform != kPlatformMacOS || slice.minOs == 0) continue;
    if (lowest == 0 || slice.minOs < lowest) lowest = slice.minOs;
  }
  return lowest;
}

std::string VersionText(std::uint32_t version) {
  // 0x0a0f07 gives "10.15.7" and 0x0b0000 gives "11.0": the minor part is always written, the
  // patch part only when it is not zero.
  std::string text = std::to_string(version >> 16) + "." + std::to_string((version >> 8) & 0xff);
  if ((version & 0xff) != 0) text += "." + std::to_string(version & 0xff);
  return text;
}

bool ParseVersion(const std::string& text, std::uint32_t& version) {
  unsigned parts[3] = {0, 0, 0};
  const unsigned limits[3] = {0xffff, 0xff, 0xff};
  std::size_t part = 0;
  bool digit = false;
  for (char c : text) {
    if (c >= '0' && c <= '9') {
      parts[part] = parts[part] * 10 + static_cast<unsigned>(c - '0');
      // Checking after every digit keeps the value small: the largest limit is 0xffff, and 0xffff
      // * 10 + 9 still fits in unsigned.
      if (parts[part] > limits[part]) return false;
      digit = true;
    } else if (c == '.' && digit && part < 2) {
      ++part;
      digit = false;
    } else {
      return false;
    }
  }
  if (!digit) return false;
  // Parts not written stay 0, so "11.2" gives 0x0b0200.
  version = (parts[0] << 16) | (parts[1] << 8) | parts[2];
  return true;
}

}  // namespace macho
}  // namespace varnesk
