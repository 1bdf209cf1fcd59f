/*
 * Builds installer bundles on disk and puts them into the output folder as one step that can be
 * undone. A BundleSource comes either from a built installer (its executable plus an Info.plist
 * that is read or generated) or from a template folder that is checked whole up front; Write then
 * lays out one bundle from it. OutputTransaction makes a hidden work folder inside the output
 * folder: NewFolder hands out numbered subfolders there, Place renames a staged result into the
 * output folder, and Retire moves an existing entry aside into the work folder. Commit deletes the
 * work folder, and with it whatever was moved aside. Rollback removes what was placed, renames the
 * moved-aside entries back and deletes the work folder. The destructor rolls back unless Commit or
 * Rollback already ran.
 */
#include "stamp/writer.h"

#include <stdlib.h>
#include <unistd.h>  // mkdtemp on macOS

#include <algorithm>
#include <fstream>
#include <iterator>

#include "installer/Version.h"
#include "stamp/options.h"
#include "stamp/zip.h"
#include "tools/macho/MachOImage.h"

namespace varnesk {
namespace stamp {
namespace {

// 0755 (rwxr-xr-x) is for the folders and the executable of a bundle written from an installer,
// and 0644 is for its Info.plist.
constexpr fs::perms kExecutableMode = static_cast<fs::perms>(0755);
constexpr fs::perms kFileMode = static_cast<fs::perms>(0644);
const char kInstallerInBundle[] = "Contents/MacOS/OrvaluneInstaller";
const char kInfoPlist[] = "Contents/Info.plist";
const char kDesktopUsageKey[] = "NSDesktopFolderUsageDescription";

// The lowest macOS a Mach-O executable's slices ask for, as Info.plist writes it; empty
// for a file of another kind (an installer built for Linux), or, with the reason in
// `warning`, for a Mach-O whose slices cannot be read or record none.
std::string MinimumSystemOf(const fs::path& executable, std::string& warning) {
  if (!IsMachO(executable)) return "";
  std::ifstream in(executable, std::ios::binary);
  const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  macho::Image image;
  std::string error = "cannot be read";
  // If the stream breaks, `error` keeps its default reason. If no version is found and ReadImage
  // left `error` empty, the check below gives a reason of its own.
  const std::uint32_t lowest = !in.bad() && macho::ReadImage(bytes, image, error) ? macho::LowestMinimumOs(image) : 0;
  if (lowest == 0) {
    if (error.empty()) error = "its slices record no minimum macOS version";
    warning = executable.string() + ": " + error + "; the bundles' Info.plist gets no LSMinimumSystemVersion";
    return "";
  }
  return macho::VersionText(lowest);
}

std::string ReadWhole(const fs::path& file, const std::string& where) {
  std::ifstream in(file, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A missing file would otherwise read as empty text, so the failed open is also turned into a
  // usage message.
  if (!in.is_open() || in.bad()) throw UsageError{where + ": cannot be read"};
  return text;
}

// Copies one entry of a template and everything below it. A folder gets its mode after
// its content is in, so a read-only folder of the template can still be filled.
void CopyEntry(const fs::path& from, const fs::path& to) {
  const fs::file_status status = fs::symlink_status(from);
  if (fs::is_symlink(status)) {
    // A link is copied as a link with its target text unchanged, so a relative link inside the
    // template still points into the copy.
    fs::create_symlink(fs::read_symlink(from), to);
    return;
  }
  if (fs::is_directory(status)) {
    fs::create_directory(to);
    for (const fs::directory_entry& entry : fs::directory_iterator(from)) {
      CopyEntry(entry.path(), to / entry.path().filename());
    }
  } else {
    fs::copy_file(from, to);
  }
  // Only the permission bits are copied; this runs after the content is in, as the comment above
  // requires.
  fs::permissions(to, status.permissions() & fs::perms::mask);
  // A symbolic link has already returned above, so this never sets the time of a link's target.
  fs::last_write_time(to, fs::last_write_time(from));
}

std::string Describe(const fs::file_type type) {
  switch (type) {
    case fs::file_type::block: return "a block device";
    case fs::file_type::character: return "a character device";
    case fs::file_type::fifo: return "a named pipe";
    case fs::file_type::socket: return "a socket";
    // Template lets only folders, regular files and links through, so only the other types can
    // reach this text.
    default: return "neither a folder, a file nor a symbolic link";
  }
}

// remove_all, after opening up folders that a template made read-only: without write
// permission on a folder its entries cannot be deleted.
void RemoveTreeNoThrow(const fs::path& root, std::error_code& ec) {
  // The iterator visits a folder before it opens it, so owner access is added before its entries
  // are read and deleted. Links are skipped so that no folder outside the tree gets its mode
  // changed.
  for (auto it = fs::recursive_directory_iterator(root, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    std::error_code ignored;
    if (it->is_directory(ignored) && !it->is_symlink(ignored)) {
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
    }
  }
  std::error_code ignored;
  // The iterator does not visit the root itself, so the root is opened up here.
  if (fs::is_directory(fs::symlink_status(root, ignored))) {
    fs::permissions(root, fs::perms::owner_all, fs::perm_options::add, ignored);
  }
  fs::remove_all(root, ec);
}

}  // namespace

// NSDesktopFolderUsageDescription is the reason macOS 10.15 and later show in the dialog
// that asks the user whether the installer may write to the Desktop. The same keys and
// words as the build's own installer/Info.plist.in.
std::string MakeInfoPlist(const std::string& minimumSystem) {
  const std::string version = orvalune::ORVALUNE_CLIENT_VERSION;
  return std::string(R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
	<key>CFBundleIdentifier</key><string>com.orvalune.installer</string>
	<key>CFBundleExecutable</key><string>OrvaluneInstaller</string>
	<key>CFBundleName</key><string>Orvalune Installer</string>
	<key>CFBundlePackageType</key><string>APPL</string>
	<key>CFBundleShortVersionString</key><string>)") +
         version + "</string>\n\t<key>CFBundleVersion</key><string>" + version + "</string>\n" +
         (minimumSystem.empty() ? ""
                                : "\t<key>LSMinimumSystemVersion</key><string>" + minimumSystem + "</string>\n") +
         R"(	<key>LSUIElement</key><true/>
	<key>NSDesktopFolderUsageDescription</key><string>The installer places the Orvalune client on your Desktop and replaces it there when it is updated.</string>
</dict>
</plist>
)";
}

BundleSource BundleSource::Installer(const std::string& given) {
  std::error_code ec;
  // A build leaves an installer bundle: its executable is the installer, and its
  // Info.plist says what the executable needs.
  const bool bundle = fs::is_directory(given, ec);
  // A folder is taken as a built bundle and anything else as the executable itself.
  const std::string path = bundle ? (fs::path(given) / kInstallerInBundle).string() : given;
  if (!fs::is_regular_file(path, ec)) {
    throw UsageError{"installer " + path + " not found (build it, or give --installer)"};
  }
  BundleSource source;
  source.m_executable = path;
  const std::uintmax_t bytes = fs::file_size(path, ec);
  // A size that cannot be read counts as 0, so the room check asks only for what is known.
  source.m_bytes = ec ? 0 : bytes;
  const fs::path plist = fs::path(given) / kInfoPlist;
  // A bundle's own Info.plist is used as it stands. A bare executable gets a generated one whose
  // LSMinimumSystemVersion comes from its Mach-O slices.
  if (bundle && fs::exists(fs::symlink_status(plist, ec))) {
    source.m_infoPlist = ReadWhole(plist, "installer " + plist.string());
    source.m_plistOrigin = plist;
  } else {
    source.m_infoPlist = MakeInfoPlist(MinimumSystemOf(path, source.m_warning));
  }
  // m_bytes is the whole bundle's size, the amount a full-device check asks room for.
  source.m_bytes += source.m_infoPlist.size();
  return source;
}

bool BundleSource::ExplainsDesktopUse() const {
  // The key is stored as plain text in both the XML and the binary property list form.
  return m_infoPlist.find(kDesktopUsageKey) != std::string::npos;
}

BundleSource BundleSource::Template(const std::string& path) {
  const std::string where = "--from " + path + ": ";
  std::error_code ec;
  if (!fs::is_directory(path, ec)) throw UsageError{where + "not a folder"};
  BundleSource source;
  // The canonical path lets the output folder be compared against it lexically, to catch an output
  // folder inside the template.
  source.m_template = fs::canonical(path, ec);
  source.m_executable = source.m_template / kInstallerInBundle;
  const fs::file_status installer = fs::symlink_status(source.m_executable, ec);
  if (!fs::exists(installer)) throw UsageError{where + "holds no " + kInstallerInBundle};
  if (!fs::is_regular_file(installer)) {
    throw UsageError{where + kInstallerInBundle + " is not a plain file"};
  }
  // Only the owner's execute bit is checked.
  if ((installer.permissions() & fs::perms::owner_exec) == fs::perms::none) {
    throw UsageError{where + kInstallerInBundle + " is not executable"};
  }
  // Everything is looked at now, so that a template that cannot be copied whole stops
  // the run before anything is written.
  try {
    // This iterator does not follow links to folders; CopyEntry copies such links as links, so
    // what lies behind them is never read.
    for (auto it = fs::recursive_directory_iterator(source.m_template);
         it != fs::recursive_directory_iterator(); ++it) {
      const fs::file_type type = it->symlink_status().type();
      if (type != fs::file_type::directory && type != fs::file_type::regular &&
          type != fs::file_type::symlink) {
        throw UsageError{where + it->path().lexically_relative(source.m_template).string() +
                         " is " + Describe(type)};
      }
      // Opening each file proves now that it can be read, before any copy starts.
      if (type == fs::file_type::regular && !std::ifstream(it->path(), std::ios::binary)) {
        throw UsageError{where + it->path().lexically_relative(source.m_template).string() +
                         " cannot be read"};
      }
      if (type == fs::file_type::regular) source.m_bytes += it->file_size();
    }
  } catch (const fs::filesystem_error& e) {
    throw UsageError{where + "cannot be read: " + e.code().message() + " (" + e.path1().string() + ")"};
  }
  source.m_plistOrigin = source.m_template / kInfoPlist;
  // A template without Info.plist gives an empty text, not an error; ExplainsDesktopUse then
  // returns false and the caller warns.
  std::ifstream plist(source.m_plistOrigin, std::ios::binary);
  source.m_infoPlist.assign(std::istreambuf_iterator<char>(plist), std::istreambuf_iterator<char>());
  return source;
}

void BundleSource::Write(const fs::path& bundle) const {
  // A template is copied untouched, keeping its own Info.plist and signature.
  if (!m_template.empty()) {
    CopyEntry(m_template, bundle);
    return;
  }
  const fs::path macos = bundle / "Contents" / "MacOS";
  fs::create_directories(macos);
  // Modes are set explicitly because create_directories applies the process umask.
  for (const fs::path& folder : {bundle, bundle / "Contents", macos}) {
    fs::permissions(folder, kExecutableMode);
  }
  fs::copy_file(m_executable, macos / "OrvaluneInstaller");
  fs::permissions(macos / "OrvaluneInstaller", kExecutableMode);
  const fs::path plistPath = bundle / kInfoPlist;
  std::ofstream plist(plistPath, std::ios::binary);
  plist << m_infoPlist;
  plist.close();
  // Closing flushes the buffer, so a failed write, for example on a full disk, shows up only after
  // close.
  if (!plist) {
    throw fs::filesystem_error("cannot write", plistPath, std::make_error_code(std::errc::io_error));
  }
  fs::permissions(plistPath, kFileMode);
}

OutputTransaction::OutputTransaction(const fs::path& out) : m_out(out) {
  // The work folder lies in the output folder so that Place and Retire can rename between them on
  // one file system.
  std::string pattern = (out / ".orvalune-stamp-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw fs::filesystem_error("cannot make a work folder", pattern,
                               std::error_code(errno, std::generic_category()));
  }
  m_work = pattern;
}

OutputTransaction::~OutputTransaction() {
  if (!m_finished) Rollback();
}

fs::path OutputTransaction::NewFolder() {
  // The counter only grows, so each call gives a folder no earlier call used, for example 1, 2, 3.
  const fs::path folder = m_work / std::to_string(++m_folders);
  fs::create_directory(folder);
  return folder;
}

void OutputTransaction::Place(const fs::path& staged, const std::string& name, bool replace) {
  const fs::path target = m_out / name;
  // symlink_status makes a dangling link count as an existing entry.
  if (fs::exists(fs::symlink_status(target))) {
    if (!replace) {
      throw fs::filesystem_error("appeared while the run was writing", target,
                                 std::make_error_code(std::errc::file_exists));
    }
    Retire(name);
  }
  fs::rename(staged, target);
  // A target is recorded only once the rename has succeeded, so Rollback removes only what this
  // run put there.
  m_placed.push_back(target);
}

void OutputTransaction::Retire(const std::string& name) {
  // Each retired entry gets its own numbered folder, so two entries moved aside never collide.
  const fs::path aside = NewFolder() / "replaced";
  fs::rename(m_out / name, aside);
  m_movedAside.emplace_back(m_out / name, aside);
}

bool LacksRoom(const fs::path& folder, std::uintmax_t bytes) {
  std::error_code ec;
  const fs::space_info space = fs::space(folder, ec);  // `available`: statvfs's f_bavail blocks
  // With bytes 0 (Place failures pass 0), the max makes a device with 0 bytes available still
  // count as full, since 0 < 1.
  return !ec && space.available < std::max<std::uintmax_t>(bytes, 1);
}

void RemoveTree(const fs::path& root) {
  std::error_code ec;
  RemoveTreeNoThrow(root, ec);
  if (ec) throw fs::filesystem_error("cannot remove", root, ec);
}

std::vector<fs::path> OutputTransaction::Commit() {
  // The flag is set first, so the destructor does not roll back even when the work folder cannot
  // be removed.
  m_finished = true;
  std::vector<fs::path> left;
  std::error_code ec;
  RemoveTreeNoThrow(m_work, ec);
  if (ec) left.push_back(m_work);
  return left;
}

std::vector<fs::path> OutputTransaction::Rollback() noexcept {
  m_finished = true;
  std::vector<fs::path> left;
  std::error_code ec;
  // Placed entries are removed before moved-aside ones are renamed back, because a name must be
  // free before its old entry can return there.
  for (auto it = m_placed.rbegin(); it != m_placed.rend(); ++it) {
    RemoveTreeNoThrow(*it, ec);
    if (ec) left.push_back(*it);
  }
  for (auto it = m_movedAside.rbegin(); it != m_movedAside.rend(); ++it) {
    fs::rename(it->second, it->first, ec);
    if (ec) left.push_back(it->first);
  }
  RemoveTreeNoThrow(m_work, ec);
  if (ec) left.push_back(m_work);
  m_placed.clear();
  m_movedAside.clear();
  return left;
}

}  // namespace stamp
}  // namespace varnesk
