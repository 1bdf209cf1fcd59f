// Checks a client archive before it is built into the installer, and fails the build
// with the entry and the rule it breaks:
//   every entry accepted by the installer's entry policy (archive/EntryPolicy.h: names
//   inside the single top folder "Orvalune Client.app/", links that stay inside it
//   through the whole link table, no entry below a link, no ZIP64 sizes), one disk, no
//   ZIP64 records anywhere, no encryption, methods 0 or 8, unique names, the client
//   executable, every repaired link present as a stored link entry with its target
//   text, a total unpacked size within the limit, and a layout the installer reads the
//   same way as the central directory: every local header (name, method, flags, CRC and
//   sizes, from the data descriptor where one follows the data) equal to its central
//   record, and no bytes before, between or after the entries.
//
//   check_archive [--max-unpacked BYTES] ARCHIVE
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "archive/ArchiveDirectory.h"
#include "archive/EntryPolicy.h"
#include "archive/ZipLayout.h"
#include "installer/mac/LinkTable.h"

namespace {

using varnesk::zip::CentralEntry;

const std::string kBundle = "Orvalune Client.app";
const std::string kTopFolder = kBundle + "/";
const std::string kExecutable = kTopFolder + "Contents/MacOS/OrvaluneClient";

struct Checker {
  std::string archive;
  int problems = 0;

  void Fail(const std::string& entry, const std::string& rule) {
    std::cerr << "check_archive: " << archive << ": ";
    if (!entry.empty()) std::cerr << "entry \"" << entry << "\": ";
    std::cerr << rule << "\n";
    ++problems;
  }
};

// The archive's bytes as the installer's readers take them, in slices of at most 1 GiB.
struct ArchiveView {
  explicit ArchiveView(const std::vector<unsigned char>& bytes) {
    constexpr std::size_t kSlice = std::size_t{1} << 30;
    for (std::size_t at = 0; at < bytes.size(); at += kSlice) {
      slices.push_back({bytes.data() + at, static_cast<std::int32_t>(std::min(kSlice, bytes.size() - at))});
    }
  }
  varnesk::PayloadView view() const { return varnesk::PayloadView{slices.data(), slices.size()}; }
  std::vector<varnesk::PayloadSlice> slices;
};

// The installer follows the local headers front to back; the archive's own list is its
// central directory. The two must describe the same entries in the same bytes.
void CheckLayout(const std::vector<unsigned char>& bytes, const varnesk::zip::EndRecord& end,
                 const std::vector<CentralEntry>& entries, Checker& check) {
  const ArchiveView archive(bytes);
  namespace zip = varnesk::zip;
  std::vector<const CentralEntry*> byOffset;
  for (const CentralEntry& e : entries) byOffset.push_back(&e);
  std::stable_sort(byOffset.begin(), byOffset.end(), [](const CentralEntry* a, const CentralEntry* b) {
    return a->localHeaderOffset < b->localHeaderOffset;
  });
  std::uint64_t expected = 0;
  for (const CentralEntry* e : byOffset) {
    if (e->localHeaderOffset > expected) check.Fail(e->name, "bytes before its local header");
    if (e->localHeaderOffset < expected) check.Fail(e->name, "local header overlaps the entry before it");
    zip::LocalHeader local;
    if (!zip::ReadLocalHeader(archive.view(), e->localHeaderOffset, local)) {
      check.Fail(e->name, "no local header where the central directory says");
      return;
    }
    if (local.zip64Extra) check.Fail(e->name, "uses ZIP64 records");
    if (local.name != e->name) check.Fail(e->name, "local header names \"" + local.name + "\"");
    if (local.method != e->method) {
      check.Fail(e->name, "local header gives method " + std::to_string(local.method));
    }
    if (local.flags != e->flags) check.Fail(e->name, "local header flags differ from the central directory");
    std::uint64_t next = local.dataOffset + e->compressedSize;
    std::uint32_t crc = local.crc32;
    std::uint32_t compressed = local.compressedSize;
    std::uint32_t uncompressed = local.uncompressedSize;
    if (local.HasDataDescriptor()) {
      // CRC and sizes follow the data, with or without the descriptor's signature.
      if (next + 4 <= bytes.size() && zip::Le32(&bytes[next]) == zip::kDataDescriptorSignature) next += 4;
      if (next + 12 > bytes.size()) {
        check.Fail(e->name, "data descriptor missing");
        return;
      }
      crc = zip::Le32(&bytes[next]);
      compressed = zip::Le32(&bytes[next + 4]);
      uncompressed = zip::Le32(&bytes[next + 8]);
      next += 12;
    }
    if (crc != e->crc32 || compressed != e->compressedSize || uncompressed != e->uncompressedSize) {
      check.Fail(e->name, "CRC or sizes differ between the local header and the central directory");
    }
    expected = next;
  }
  if (expected != end.centralDirectoryOffset) {
    check.Fail("", "bytes between the last entry and the central directory");
  }
  if (std::uint64_t{end.centralDirectoryOffset} + end.centralDirectorySize != end.offset) {
    check.Fail("", "bytes between the central directory and the end record (a ZIP64 record?)");
  }
}

std::string WithoutSlash(const std::string& name) {
  return !name.empty() && name.back() == '/' ? name.substr(0, name.size() - 1) : name;
}

// Finds the end record and lists the central directory. A multi-disk or ZIP64 end record
// is a problem but the entries are still read; false when they cannot be listed at all.
bool ReadDirectory(const std::vector<unsigned char>& bytes, varnesk::zip::EndRecord& end,
                   std::vector<CentralEntry>& entries, Checker& check) {
  const std::size_t tailSize = std::min(bytes.size(), varnesk::zip::kMaxEndRecordTail);
  if (!varnesk::zip::FindEndRecord(bytes.data() + bytes.size() - tailSize, tailSize,
                                   bytes.size() - tailSize, end)) {
    check.Fail("", "no end-of-central-directory record (not a ZIP archive, or cut off)");
    return false;
  }
  if (end.diskNumber != 0 || end.centralDirectoryDisk != 0 ||
      end.entriesOnDisk != end.totalEntries) {
    check.Fail("", "spans several disks");
  }
  if (end.totalEntries == 0xFFFF || end.centralDirectoryOffset == 0xFFFFFFFFu ||
      end.centralDirectorySize == 0xFFFFFFFFu ||
      (end.offset >= 20 &&
       varnesk::zip::Le32(&bytes[end.offset - 20]) == varnesk::zip::kZip64LocatorSignature)) {
    check.Fail("", "uses ZIP64 records");
  }
  std::string error;
  if (!varnesk::zip::ReadCentralDirectory(bytes, end, entries, error)) {
    check.Fail("", error);
    return false;
  }
  return true;
}

// What the installer's entry policy refuses, then the rules of the build (unique names,
// no encryption, methods 0 or 8) and the total unpacked size. Collects the names.
void CheckEntries(const std::vector<unsigned char>& bytes, std::uint64_t maxUnpacked,
                  std::set<std::string>& names, Checker& check) {
  const ArchiveView archive(bytes);
  const varnesk::EntryPolicy policy(
      std::make_shared<const varnesk::ArchiveDirectory>(varnesk::ReadArchiveDirectory(archive.view())), kBundle);
  for (const varnesk::EntryVerdict& verdict : policy.Verdicts()) {
    if (verdict.Refused()) check.Fail("", verdict.refusal);
  }
  const std::vector<CentralEntry>& entries = policy.Directory().entries;
  std::uint64_t unpacked = 0;
  for (const CentralEntry& e : entries) {
    unpacked += e.uncompressedSize;
    if (!names.insert(e.name).second) check.Fail(e.name, "name occurs twice");
    if (e.flags & 1u) check.Fail(e.name, "is encrypted");
    if (e.method != 0 && e.method != 8) {
      check.Fail(e.name, "compression method " + std::to_string(e.method) + " (only 0 or 8)");
    }
  }
  if (unpacked > maxUnpacked) {
    check.Fail("", "unpacks to " + std::to_string(unpacked) + " bytes, above the limit of " +
                       std::to_string(maxUnpacked));
  }
}

// The client executable present as a regular file.
void CheckExecutable(const std::vector<CentralEntry>& entries, const std::set<std::string>& names,
                     Checker& check) {
  for (const CentralEntry& e : entries) {
    if (e.name == kExecutable && (e.IsDirectory() || e.IsSymlink())) {
      check.Fail(e.name, "the client executable must be a regular file");
    }
  }
  if (names.count(kExecutable) == 0) check.Fail(kExecutable, "the client executable is missing");
}

// Every link the installer repairs (kBundleLinks) is in the archive as a stored link
// entry with the same target text.
void CheckBundleLinks(const std::vector<unsigned char>& bytes,
                      const std::vector<CentralEntry>& entries, Checker& check) {
  for (const varnesk::LinkRow& row : varnesk::kBundleLinks) {
    const std::string name = kTopFolder + row.directory + "/" + row.linkName;
    const CentralEntry* found = nullptr;
    for (const CentralEntry& e : entries) {
      if (WithoutSlash(e.name) == name) found = &e;
    }
    if (found == nullptr) {
      check.Fail(name, "link entry missing (target \"" + std::string(row.target) + "\")");
      continue;
    }
    std::string data;
    if (!found->IsSymlink() || found->method != 0 ||
        !varnesk::zip::ReadStoredData(bytes, *found, data)) {
      check.Fail(name, "must be a stored link entry");
    } else if (data != row.target) {
      check.Fail(name, "link target is \"" + data + "\", expected \"" + row.target + "\"");
    }
  }
}

// The whole archive file; false when it cannot be read to its end (a folder makes the
// stream library throw rather than fail).
bool ReadArchive(const std::string& path, std::vector<unsigned char>& bytes) {
  try {
    std::ifstream in(path, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return in.eof() || in.good();
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t maxUnpacked = 2ull << 30;
  if (argc == 4 && std::string(argv[1]) == "--max-unpacked") {
    maxUnpacked = std::strtoull(argv[2], nullptr, 10);
    argv += 2;
    argc -= 2;
  }
  if (argc != 2) {
    std::cerr << "usage: check_archive [--max-unpacked BYTES] ARCHIVE\n";
    return 2;
  }
  Checker check{argv[1]};
  std::vector<unsigned char> bytes;
  if (!ReadArchive(check.archive, bytes)) {
    check.Fail("", "cannot be read");
    return 1;
  }
  varnesk::zip::EndRecord end;
  std::vector<CentralEntry> entries;
  if (!ReadDirectory(bytes, end, entries, check)) return 1;

  CheckLayout(bytes, end, entries, check);
  std::set<std::string> names;
  CheckEntries(bytes, maxUnpacked, names, check);
  CheckExecutable(entries, names, check);
  CheckBundleLinks(bytes, entries, check);
  return check.problems == 0 ? 0 : 1;
}
