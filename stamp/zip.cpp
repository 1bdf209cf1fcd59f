/*
 * Builds deterministic zips of bundle folders by running Info-ZIP, checks a made zip against the
 * folder it came from, and reads and vets zips and executables handed to the tool. ListBundle
 * gives both ZipFolder and VerifyBundleZip the same sorted tree of zip-style names. ZipFolder
 * relies on that order and on one entry time to fix the zip's bytes, and VerifyBundleZip ticks
 * each central entry off that tree. ReadZipEntries locates the end record and central directory,
 * whose entries BundleFolderInZip then inspects. LooksLikeZip, IsMachO and Sha256OfFile each read
 * a file on their own and share no state.
 */
#include "stamp/zip.h"

#include <Poco/Exception.h>
#include <Poco/Path.h>
#include <Poco/Pipe.h>
#include <Poco/PipeStream.h>
#include <Poco/Process.h>
#include <Poco/SHA2Engine.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <set>

namespace varnesk {
namespace stamp {
namespace {

enum class Kind { kFolder, kFile, kLink };

struct TreeEntry {
  Kind kind;
  std::uint32_t mode;
};

const char* KindName(Kind kind) {
  return kind == Kind::kFolder ? "folder" : kind == Kind::kLink ? "link" : "file";
}

// Only the permission bits survive the mask, so file-type bits never reach a comparison with a zip
// entry's mode.
std::uint32_t ModeBits(const fs::file_status& status) {
  return static_cast<std::uint32_t>(status.permissions() & fs::perms::mask);
}

// The tree at `bundle` as a zip names it: "FOLDER/", "FOLDER/a/b", folders with a slash.
std::map<std::string, TreeEntry> ListBundle(const fs::path& bundle) {
  // The bundle's own folder name prefixes every entry, as zip stores names when run from the
  // bundle's parent.
  const std::string top = bundle.filename().string();
  std::map<std::string, TreeEntry> tree;
  // The top folder's mode comes from symlink_status, the same call used for every entry below it.
  tree[top + "/"] = {Kind::kFolder, ModeBits(fs::symlink_status(bundle))};
  // The iterator is built without follow_directory_symlink, so a link to a folder is listed once
  // as a link and never descended into.
  for (auto it = fs::recursive_directory_iterator(bundle); it != fs::recursive_directory_iterator(); ++it) {
    const fs::file_status status = it->symlink_status();
    std::string name = top + "/" + it->path().lexically_relative(bundle).generic_string();
    Kind kind = Kind::kFile;
    if (fs::is_symlink(status)) {
      kind = Kind::kLink;
    } else if (fs::is_directory(status)) {
      kind = Kind::kFolder;
      // Folders carry a trailing slash in the key, the form zip gives directory entries, so a
      // folder and a file of the same name cannot collide.
      name += "/";
    }
    // The map keeps keys in byte order; that order is the one ZipFolder feeds to zip.
    tree[name] = {kind, ModeBits(status)};
  }
  return tree;
}

std::string Octal(std::uint32_t mode) {
  char text[8];
  // Four octal digits with leading zeros, so 0755 prints as "0755" and 04755 as "4755"; eight
  // bytes hold them and the terminator.
  std::snprintf(text, sizeof text, "%04o", mode);
  return text;
}

// A name that would land outside the folder it is unpacked into, or an addition that
// some zippers make and that does not belong to the bundle.
const char* UnsafeName(const std::string& name) {
  if (name.empty() || name[0] == '/' || name[0] == '\\') return "an absolute name";
  std::size_t start = 0;
  // Using <= checks the text after a final slash too; for "a/.." the parts are "a" and "..", while
  // "a/" yields "a" and an empty part, which passes.
  while (start <= name.size()) {
    // A missing slash makes find return npos, which min turns into the end of the name.
    const std::size_t end = std::min(name.find('/', start), name.size());
    const std::string part = name.substr(start, end - start);
    if (part == "..") return "a \"..\" component";
    if (part == "__MACOSX") return "a \"__MACOSX\" component";
    start = end + 1;
  }
  return nullptr;
}

Kind EntryKind(const zip::CentralEntry& entry) {
  if (entry.IsDirectory()) return Kind::kFolder;
  return entry.IsSymlink() ? Kind::kLink : Kind::kFile;
}

}  // namespace

std::string FindZipProgram() {
  const char* pathList = std::getenv("PATH");
  Poco::Path found;
  if (pathList == nullptr || !Poco::Path::find(pathList, "zip", found)) return "";
  return found.toString();
}

EntryTime ZipEntryTime() {
  // Values outside kFirst..kLast cannot be held in a DOS date and time, so they are clamped to the
  // nearer end below.
  constexpr std::int64_t kDefault = 1577836800;  // 2020-01-01 00:00:00 UTC
  constexpr std::int64_t kFirst = 315532800;     // 1980-01-01 00:00:00 UTC, DOS time's start
  constexpr std::int64_t kLast = 4354819198;     // 2107-12-31 23:59:58 UTC, its end
  const char* text = std::getenv("SOURCE_DATE_EPOCH");
  if (text == nullptr || *text == '\0') return {kDefault, ""};
  const std::string value = text;
  // At most 18 digits keeps the value below 10^18, inside int64, so stoll cannot throw
  // out_of_range; a sign, space or any other character is refused here.
  if (value.size() > 18 || value.find_first_not_of("0123456789") != std::string::npos) {
    throw std::invalid_argument("SOURCE_DATE_EPOCH " + value + ": not a number of seconds since 1970");
  }
  const std::int64_t seconds = std::stoll(value);
  const std::string moved = "SOURCE_DATE_EPOCH " + value + " is ";
  if (seconds < kFirst) {
    return {kFirst, moved + "before 1980, the first year a zip can hold: entries carry 1980-01-01 00:00:00 UTC"};
  }
  if (seconds > kLast) {
    return {kLast, moved + "after 2107, the last year a zip can hold: entries carry 2107-12-31 23:59:58 UTC"};
  }
  return {seconds, ""};
}

fs::path ZipFolder(const std::string& zipProgram, const fs::path& parent, const std::string& name,
                   std::int64_t entryTime) {
  // Every entry, sorted by the name zip stores: that order, and one time on each entry,
  // make the zip's bytes depend on the folder's content only.
  const std::map<std::string, TreeEntry> tree = ListBundle(parent / name);
  // utimensat takes the access time first and the modification time second; both get entryTime
  // with zero nanoseconds.
  const struct timespec times[2] = {{static_cast<time_t>(entryTime), 0}, {static_cast<time_t>(entryTime), 0}};
  std::string names;
  for (const auto& entry : tree) {
    const std::string& stored = entry.first;
    // The trailing slash of a folder key is dropped, giving a path utimensat and zip's -@ list
    // both accept.
    const std::string path = stored.back() == '/' ? stored.substr(0, stored.size() - 1) : stored;
    // AT_SYMLINK_NOFOLLOW sets the time of a link itself rather than its target, so links get the
    // same fixed time as every other entry.
    if (::utimensat(AT_FDCWD, (parent / path).c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) {
      throw fs::filesystem_error("cannot set the time of", parent / path,
                                 std::error_code(errno, std::generic_category()));
    }
    names += path + "\n";
  }
  // -nw: a name is a name, not a wildcard pattern; -X: no extra fields; -y: links as
  // links. DOS times are local time, so zip runs in UTC. ZIP and ZIPOPT would add
  // options of the user's to every run.
  const Poco::Process::Args args = {"-nw", "-qyX", "-@", "./" + name + ".zip"};
  // This environment is handed to launch, so zip sees these three variables with these values.
  const Poco::Process::Env env = {{"ZIP", ""}, {"ZIPOPT", ""}, {"TZ", "UTC0"}};
  std::string messages;
  int status = -1;
  try {
    // zip writes its errors to standard output: both go into one pipe, so that they
    // neither mix with the paths this tool prints nor get lost.
    Poco::Pipe input, errors;
    // zip runs in `parent`, so the relative names in the list resolve there and are stored without
    // `parent` in front.
    Poco::ProcessHandle handle =
        Poco::Process::launch(zipProgram, args, parent.string(), &input, &errors, &errors, env);
    {
      Poco::PipeOutputStream toZip(input);
      // The output stream is closed at the end of this block and the pipe right after, so zip
      // reaches the end of its name list and can finish.
      toZip << names;
    }
    input.close();
    Poco::PipeInputStream stream(errors);
    // The output is read to its end before wait, so zip never blocks on a full pipe while this
    // side waits for it to exit.
    messages.assign(std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>());
    status = handle.wait();
  } catch (const Poco::Exception& e) {
    throw std::runtime_error("cannot run " + zipProgram + ": " + e.displayText());
  }
  if (status != 0) {
    // Leading blank lines are skipped; for "\nbad name\nmore" the message ends in ": bad name",
    // and output with no text adds nothing.
    const std::size_t text = messages.find_first_not_of("\n");
    const std::string first =
        text == std::string::npos ? "" : ": " + messages.substr(text, messages.find('\n', text) - text);
    throw std::runtime_error("zip failed with exit status " + std::to_string(status) + first);
  }
  return parent / (name + ".zip");
}

std::vector<zip::CentralEntry> ReadZipEntries(const fs::path& archive) {
  std::ifstream in(archive, std::ios::binary);
  if (!in) throw std::runtime_error(archive.string() + ": cannot be read");
  const std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)),
                                         std::istreambuf_iterator<char>());
  // The end record is searched for only in the last kMaxEndRecordTail bytes, or the whole file
  // when it is shorter; the third argument gives where that tail starts in the file.
  const std::size_t tail = std::min(bytes.size(), zip::kMaxEndRecordTail);
  zip::EndRecord end;
  std::vector<zip::CentralEntry> entries;
  std::string error;
  if (!zip::FindEndRecord(bytes.data() + bytes.size() - tail, tail, bytes.size() - tail, end)) {
    throw std::runtime_error(archive.string() + ": not a ZIP archive (no end record)");
  }
  if (!zip::ReadCentralDirectory(bytes, end, entries, error)) {
    throw std::runtime_error(archive.string() + ": " + error);
  }
  return entries;
}

void VerifyBundleZip(const fs::path& archive, const fs::path& bundle) {
  std::map<std::string, TreeEntry> expected = ListBundle(bundle);
  for (const zip::CentralEntry& entry : ReadZipEntries(archive)) {
    const std::string where = archive.filename().string() + ": entry \"" + entry.name + "\"";
    if (const char* unsafe = UnsafeName(entry.name)) throw std::runtime_error(where + " has " + unsafe);
    const auto found = expected.find(entry.name);
    // Each match is erased below, so a name that appears a second time no longer finds its entry
    // and fails here.
    if (found == expected.end()) throw std::runtime_error(where + " is not in the bundle, or given twice");
    const Kind kind = EntryKind(entry);
    if (kind != found->second.kind) {
      throw std::runtime_error(where + " is a " + KindName(kind) + ", the bundle has a " +
                               KindName(found->second.kind));
    }
    // Only the low 12 bits (permissions, setuid, setgid, sticky) are compared, matching what
    // ModeBits keeps.
    const std::uint32_t mode = entry.UnixMode() & 07777u;
    // Modes of links are not compared, only their kind.
    if (kind != Kind::kLink && mode != found->second.mode) {
      throw std::runtime_error(where + " has mode " + Octal(mode) + ", the bundle's is " +
                               Octal(found->second.mode));
    }
    expected.erase(found);
  }
  if (!expected.empty()) {
    // The first remaining key in byte order is named, so for several missing entries the report
    // names the one that sorts first.
    throw std::runtime_error(archive.filename().string() + ": \"" + expected.begin()->first + "\" is missing");
  }
}

bool BundleFolderInZip(const std::vector<zip::CentralEntry>& entries, std::string& folder,
                       std::string& error) {
  std::set<std::string> tops;
  bool nested = false;
  for (const zip::CentralEntry& entry : entries) {
    const std::size_t slash = entry.name.find('/');
    // With no slash, substr takes the whole name, so a file at the top is its own top-level entry.
    const std::string top = entry.name.substr(0, slash);
    if (top == "__MACOSX") continue;
    tops.insert(top);
    // Nested means some entry has text after its first slash: "X.app/" alone is not nested, while
    // "X.app/Contents/" is.
    nested = nested || (slash != std::string::npos && slash + 1 < entry.name.size());
  }
  if (tops.empty()) {
    error = "holds nothing";
    return false;
  }
  if (tops.size() > 1) {
    error = "holds " + std::to_string(tops.size()) + " top-level entries, not one bundle folder";
    return false;
  }
  if (!nested) {
    error = "holds only \"" + *tops.begin() + "\", no bundle folder";
    return false;
  }
  folder = *tops.begin();
  // The size check comes first so the compare cannot start before the folder name's beginning.
  if (folder.size() < 4 || folder.compare(folder.size() - 4, 4, ".app") != 0) {
    error = "its folder \"" + folder + "\" does not end in \".app\"";
    return false;
  }
  const std::string installer = folder + "/Contents/MacOS/OrvaluneInstaller";
  for (const zip::CentralEntry& entry : entries) {
    // The first entry with exactly the installer's name decides the result, whether that is
    // success or a failure.
    if (entry.name != installer) continue;
    if (EntryKind(entry) != Kind::kFile) {
      error = installer + " is a " + KindName(EntryKind(entry)) + ", not the executable";
    } else if ((entry.UnixMode() & 0100u) == 0) {
      error = installer + " is not executable (mode " + Octal(entry.UnixMode() & 07777u) +
              "); zip it again with its mode";
    } else {
      return true;
    }
    return false;
  }
  error = "holds no " + installer;
  return false;
}

bool LooksLikeZip(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::array<unsigned char, 4> head{};
  if (!in.read(reinterpret_cast<char*>(head.data()), head.size())) return false;
  const std::uint32_t signature = zip::Le32(head.data());
  // An ordinary zip begins with a local header; an empty one begins with its end record. A file
  // under four bytes, or one that cannot be opened, gives false.
  return signature == zip::kLocalHeaderSignature || signature == zip::kEndRecordSignature;
}

bool IsMachO(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::array<unsigned char, 4> head{};
  if (!in.read(reinterpret_cast<char*>(head.data()), head.size())) return false;
  // The first four bytes are read big-endian, so each magic is compared in the byte order it has
  // on disk.
  const std::uint32_t magic = (std::uint32_t{head[0]} << 24) | (std::uint32_t{head[1]} << 16) |
                              (std::uint32_t{head[2]} << 8) | head[3];
  // 32- and 64-bit thin files in either byte order, and universal files.
  const std::uint32_t kMagics[] = {0xFEEDFACE, 0xFEEDFACF, 0xCEFAEDFE, 0xCFFAEDFE,
                                   0xCAFEBABE, 0xBEBAFECA, 0xCAFEBABF, 0xBFBAFECA};
  return std::find(std::begin(kMagics), std::end(kMagics), magic) != std::end(kMagics);
}

std::string Sha256OfFile(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw std::runtime_error(file.string() + ": cannot be read");
  Poco::SHA2Engine engine(Poco::SHA2Engine::SHA_256);
  std::vector<char> buffer(1 << 16);
  while (in) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    // gcount counts the last, partial read too, so the tail of the file is hashed before the loop
    // stops at end of file.
    engine.update(buffer.data(), static_cast<std::size_t>(in.gcount()));
  }
  // bad() separates a read error from the ordinary end of file that ended the loop.
  if (in.bad()) throw std::runtime_error(file.string() + ": cannot be read");
  return Poco::DigestEngine::digestToHex(engine.digest());
}

}  // namespace stamp
}  // namespace varnesk
