#pragma once
// Downloadable zips of installer bundles: made with Info-ZIP, checked before they are
// shipped, and read back by --decode.
// Uses the ZIP layout reader of archive/ and POCO Foundation (processes, SHA-256) only.
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "archive/ZipLayout.h"

namespace varnesk {
namespace stamp {

namespace fs = std::filesystem;

/// Info-ZIP's `zip` on PATH; empty when there is none.
std::string FindZipProgram();

/// The time every entry of a zip carries, and what the tool says about it.
struct EntryTime {
  std::int64_t seconds = 0;  // since 1970, UTC
  std::string warning;       // empty, or why SOURCE_DATE_EPOCH was moved
};

/// SOURCE_DATE_EPOCH (seconds since 1970, UTC) when set, 2020-01-01 00:00:00 UTC
/// otherwise. A zip's DOS time holds 1980-01-01 to 2107-12-31 23:59:58: a time outside
/// is moved to the nearer end, with a warning that says to what. Throws
/// std::invalid_argument when SOURCE_DATE_EPOCH is no number.
EntryTime ZipEntryTime();

/// Zips the folder `parent`/`name` into `parent`/`name`.zip, the same bytes for the same
/// folder on every run: every entry's modification time is first set to `entryTime`
/// (links included), zip runs with TZ=UTC and -X (no extra fields with access times or
/// owner ids) and takes the names sorted (-@), links kept as links, modes kept. Started
/// without a shell and with zip's own option variables cleared. Returns the zip's path;
/// throws std::runtime_error with the first line zip printed (on standard output or
/// error), which does not reach this tool's output.
fs::path ZipFolder(const std::string& zipProgram, const fs::path& parent, const std::string& name,
                   std::int64_t entryTime);

/// Every central-directory entry of the ZIP archive `archive`; throws std::runtime_error
/// for a file that is not one.
std::vector<zip::CentralEntry> ReadZipEntries(const fs::path& archive);

/// Checks that `archive` holds exactly the tree at `bundle`, under the bundle's folder
/// name: one entry per folder, file and link, each of the same kind and mode, and
/// nothing else (no absolute or ".." names, no "__MACOSX"). Throws std::runtime_error
/// naming the first entry that differs.
void VerifyBundleZip(const fs::path& archive, const fs::path& bundle);

/// The bundle folder a downloaded zip holds: its single top folder (a "__MACOSX" folder
/// that some zippers add is passed over), which must end in ".app" and hold an
/// executable Contents/MacOS/OrvaluneInstaller. False, with the reason in `error`, if not.
bool BundleFolderInZip(const std::vector<zip::CentralEntry>& entries, std::string& folder,
                       std::string& error);

/// True when `file` starts like a ZIP archive.
bool LooksLikeZip(const fs::path& file);

/// True when `file` starts with a Mach-O magic number (thin or universal).
bool IsMachO(const fs::path& file);

/// Lower-case hexadecimal SHA-256 of a file's bytes; throws std::runtime_error.
std::string Sha256OfFile(const fs::path& file);

}  // namespace stamp
}  // namespace varnesk
