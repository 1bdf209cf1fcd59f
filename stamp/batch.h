#pragma once
// Batch files (one server a line, CSV) and the manifest that reports a batch run.
// Uses stamp/options, common/, the installer's default port (installer/) and utf8proc,
// which compares bundle names as a Mac's disk does.
#include <cstddef>
#include <cstdint>
#include <istream>
#include <string>
#include <vector>

#include "stamp/options.h"

namespace varnesk {
namespace stamp {

/// One checked line of a batch file.
struct BatchLine {
  std::size_t line = 0;  // in the file, the header being line 1
  ServerFields server;
  std::string bundle;  // BundleName(server)
  std::vector<std::string> extra;  // the values of Batch::extraColumns, as in the file
};

/// How a sheet writes its records: the delimiter, and whether a first line "sep=X"
/// named it (a spreadsheet reads that line; manifest.csv then starts with it too).
struct CsvDialect {
  char delimiter = ',';
  bool sepLine = false;
};

/// A checked batch file.
struct Batch {
  CsvDialect dialect;
  /// The administrator's own columns (notes, site, ...), as the header names them.
  std::vector<std::string> extraColumns;
  std::vector<BatchLine> lines;
};

/// Reads a whole batch file and checks every record: the header (the column names ip,
/// port, id, ods, ip2, lflag and name, any case, in any order, each at most once, and
/// any other columns, which are carried along; a column without a name must stay empty),
/// then one server per record, each field as its command-line option takes it, blanks
/// around it removed, and empty for the default, with an ip unless `serverOptional` (see
/// CheckServer). Another column may not take a name manifest.csv writes itself, nor
/// appear twice. The delimiter is the one a first line "sep=X" names, or whichever of
/// ",", ";" and tab the header holds outside quotes (two of them are refused). A quoted
/// field may hold line breaks (not in the name column); a record is numbered by the
/// line it starts on. Records whose fields are all empty are skipped, and a record may
/// hold at most 64 KiB (65536 bytes). No two records may give the same bundle name, not
/// even in different case (a Mac's disk would hold them as one), nor two names for one
/// server once the default port is filled in. Throws a UsageError "LABEL:LINE: reason"
/// for the first bad record; a file without server records is bad too.
Batch ReadBatch(std::istream& in, const std::string& label, bool serverOptional);

/// Splits one CSV record into `fields`: `delimiter` separates; a field in double quotes
/// may hold delimiters, line breaks and doubled quotes; unquoted fields lose surrounding
/// blanks. False, with the reason in `error`, for a quote left open or a quote inside an
/// unquoted field.
bool SplitCsvLine(const std::string& line, std::vector<std::string>& fields, std::string& error,
                  char delimiter = ',');

/// The port the installer uses for these values (ApplyDefaultPort of
/// common/ClientLaunch.h): `port`, or the default port when an address is given
/// without one.
std::uint16_t PortAsUsed(std::uint32_t ip, std::uint32_t ip2, std::uint16_t port);

/// The `file` column of a manifest.csv this tool wrote, in any dialect. False when
/// `in` is no such manifest.
bool ReadManifestFiles(std::istream& in, std::vector<std::string>& files);

/// One written bundle, for the manifest.
struct ManifestRow {
  std::size_t line = 0;
  std::string bundle;  // the bundle's folder name
  std::string file;    // what was written into the output folder: the folder or its zip
  std::string sha256;  // of the zip; empty for a folder
  std::vector<std::string> extra;  // the line's values of the administrator's columns
};

/// manifest.csv: a header, then per row the line, bundle, file, the values the
/// installer decodes from the bundle name (ip, port as it will be used, id, ods, ip2,
/// lflag; absent values empty, flags 1/0), the zip's SHA-256, and then the batch file's
/// own `extraColumns` under their names, so that the manifest joins back to the file,
/// written in the batch file's `dialect`.
std::string ManifestText(const std::vector<ManifestRow>& rows, const std::vector<std::string>& extraColumns,
                         const CsvDialect& dialect = {});

}  // namespace stamp
}  // namespace varnesk
