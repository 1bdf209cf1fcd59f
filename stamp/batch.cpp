#include "stamp/batch.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <map>

#include <utf8proc.h>

#include "common/AddressCodec.h"
#include "common/Utf8.h"
#include "installer/ClientInstallerBase.h"

namespace varnesk {
namespace stamp {
namespace {

// What a Mac's disk compares of a name: APFS takes names equal under canonical
// decomposition with case folding (HFS+ differs only in a few ranges, so names equal
// here are one name on both). Bytes that are no UTF-8 are compared as they are.
std::string DiskNameKey(const std::string& name) {
  utf8proc_uint8_t* folded = nullptr;
  const utf8proc_ssize_t length =
      utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(name.c_str()), static_cast<utf8proc_ssize_t>(name.size()),
                   &folded, static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_DECOMPOSE | UTF8PROC_CASEFOLD));
  std::string key = length < 0 ? name : std::string(reinterpret_cast<char*>(folded), static_cast<std::size_t>(length));
  std::free(folded);
  return key;
}

enum Column { kIp, kPort, kId, kOds, kIp2, kLFlag, kName, kColumns };
const std::array<const char*, kColumns> kColumnNames = {"ip", "port", "id", "ods", "ip2", "lflag", "name"};

// The most bytes a line of a batch file may hold, without its line end. A line is read
// only up to this length, so that a huge line costs no more memory than this.
constexpr std::size_t kMaxLineBytes = 64 * 1024;

// Reads the next line into `text`, without its "\n" or "\r\n"; false at the end of the
// input. Throws a UsageError for a line longer than kMaxLineBytes without reading the
// rest of it.
bool ReadLine(std::istream& in, std::string& text) {
  auto tooLong = [] { return UsageError{"line longer than " + std::to_string(kMaxLineBytes) + " bytes"}; };
  text.clear();
  bool any = false;
  for (char c; in.get(c);) {
    any = true;
    if (c == '\n') break;
    if (text.size() > kMaxLineBytes) throw tooLong();  // kept one byte more: it may be a '\r'
    text += c;
  }
  if (!text.empty() && text.back() == '\r') text.pop_back();
  if (text.size() > kMaxLineBytes) throw tooLong();
  return any;
}

std::string Trim(const std::string& text) {
  const std::size_t begin = text.find_first_not_of(" \t");
  if (begin == std::string::npos) return "";
  return text.substr(begin, text.find_last_not_of(" \t") - begin + 1);
}

std::string Lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// The columns manifest.csv writes itself: a column of the batch file by one of these
// names could not be told apart from it when the manifest is joined back to the file.
const std::array<const char*, 10> kManifestColumns = {"line", "bundle", "file", "ip", "port",
                                                      "id", "ods", "ip2", "lflag", "sha256"};

// What the header says of each column: one of the tool's fields, a column of the
// administrator's own (carried into the manifest), or one without a name.
struct Header {
  std::vector<Column> field;       // per column; kColumns for the others
  std::vector<int> extra;          // per column: index into `extraNames`, or -1
  std::vector<std::string> extraNames;
};

Header ReadHeader(const std::vector<std::string>& names) {
  Header header;
  std::array<bool, kColumns> seen{};
  std::vector<std::string> seenExtra;  // lower-cased
  for (const std::string& raw : names) {
    const std::string name = Lower(Trim(raw));
    std::size_t c = 0;
    while (c < kColumns && name != kColumnNames[c]) ++c;
    int extra = -1;
    if (c < kColumns) {
      if (seen[c]) throw UsageError{"column \"" + name + "\" given twice"};
      seen[c] = true;
    } else if (!name.empty()) {
      if (std::find(kManifestColumns.begin(), kManifestColumns.end(), name) != kManifestColumns.end()) {
        throw UsageError{"column \"" + raw + "\" has the name of a column manifest.csv writes itself; rename it"};
      }
      if (std::find(seenExtra.begin(), seenExtra.end(), name) != seenExtra.end()) {
        throw UsageError{"column \"" + raw + "\" given twice"};
      }
      seenExtra.push_back(name);
      extra = static_cast<int>(header.extraNames.size());
      header.extraNames.push_back(raw);
    }
    header.field.push_back(static_cast<Column>(c));
    header.extra.push_back(extra);
  }
  return header;
}

// Reads one line's fields into `line`: the tool's fields parsed with surrounding blanks
// removed (a spreadsheet may keep them inside quotes), the administrator's columns kept
// as they are, and a column without a name must be empty.
void ReadServer(const Header& header, const std::vector<std::string>& fields, bool serverOptional,
                BatchLine& line) {
  if (fields.size() != header.field.size()) {
    auto count = [](std::size_t n) { return std::to_string(n) + (n == 1 ? " field" : " fields"); };
    throw UsageError{count(fields.size()) + " where the header has " + count(header.field.size())};
  }
  ServerFields& server = line.server;
  line.extra.assign(header.extraNames.size(), "");
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const std::string text = Trim(fields[i]);
    if (header.field[i] == kColumns) {
      if (header.extra[i] >= 0) {
        line.extra[static_cast<std::size_t>(header.extra[i])] = fields[i];
      } else if (!text.empty()) {
        throw UsageError{"column " + std::to_string(i + 1) + " has no name in the header, but a value here"};
      }
      continue;
    }
    const std::string label = kColumnNames[header.field[i]];
    switch (header.field[i]) {
      case kIp: if (!text.empty()) server.ip = ParseAddress(label, text); break;
      case kPort: if (!text.empty()) server.port = ParsePort(label, text); break;
      case kId: if (!text.empty()) server.id = ParseId(label, text); break;
      case kOds: server.ods = ParseFlag(label, text); break;
      case kIp2: if (!text.empty()) server.ip2 = ParseAddress(label, text); break;
      case kLFlag: server.lFlag = ParseFlag(label, text); break;
      case kName: if (!text.empty()) { CheckBaseName(label, text); server.name = text; } break;
      case kColumns: break;
    }
  }
  CheckFields(server, "");
  if (!serverOptional) CheckServer(server, "");
}

std::string CsvField(const std::string& text) {
  if (text.find_first_of(",\"\r\n") == std::string::npos && Trim(text) == text) return text;
  std::string quoted = "\"";
  for (char c : text) {
    quoted += c;
    if (c == '"') quoted += '"';
  }
  return quoted + "\"";
}

}  // namespace

bool SplitCsvLine(const std::string& line, std::vector<std::string>& fields, std::string& error) {
  fields.clear();
  std::size_t pos = 0;
  for (;;) {
    std::string field;
    while (pos < line.size() && (line[pos] == ' ' || line[pos] == '\t')) ++pos;
    if (pos < line.size() && line[pos] == '"') {
      for (++pos;; ++pos) {
        if (pos >= line.size()) {
          error = "a quoted field is not closed";
          return false;
        }
        if (line[pos] == '"') {
          if (pos + 1 < line.size() && line[pos + 1] == '"') {
            field += '"';
            ++pos;
          } else {
            break;
          }
        } else {
          field += line[pos];
        }
      }
      ++pos;
      while (pos < line.size() && (line[pos] == ' ' || line[pos] == '\t')) ++pos;
      if (pos < line.size() && line[pos] != ',') {
        error = "text after a quoted field";
        return false;
      }
    } else {
      const std::size_t end = std::min(line.find(',', pos), line.size());
      field = Trim(line.substr(pos, end - pos));
      if (field.find('"') != std::string::npos) {
        error = "a quote inside a field that does not start with one";
        return false;
      }
      pos = end;
    }
    fields.push_back(field);
    if (pos >= line.size()) return true;
    ++pos;  // the comma
  }
}

Batch ReadBatch(std::istream& in, const std::string& label, bool serverOptional) {
  Batch batch;
  std::vector<BatchLine>& lines = batch.lines;
  Header header;
  bool haveHeader = false;
  std::map<std::string, std::size_t> earlierOf;  // upper-cased bundle name -> index in `lines`
  std::string text;
  std::vector<std::string> fields;
  for (std::size_t number = 1;; ++number) {
    const std::string where = label + ":" + std::to_string(number) + ": ";
    try {
      if (!ReadLine(in, text)) break;
      if (number == 1 && text.rfind("\xEF\xBB\xBF", 0) == 0) text.erase(0, 3);  // a UTF-8 mark
      std::string error;
      if (!SplitCsvLine(text, fields, error)) throw UsageError{error};
      // A blank line, or one that a spreadsheet wrote for an empty row: no line at all.
      if (std::all_of(fields.begin(), fields.end(), [](const std::string& f) { return f.empty(); })) continue;
      if (!haveHeader) {
        header = ReadHeader(fields);
        batch.extraColumns = header.extraNames;
        haveHeader = true;
        continue;
      }
      BatchLine line;
      line.line = number;
      ReadServer(header, fields, serverOptional, line);
      line.bundle = BundleName(line.server);
      const std::string key = DiskNameKey(line.bundle);
      const auto found = earlierOf.find(key);
      if (found != earlierOf.end()) {
        const BatchLine& earlier = lines[found->second];
        throw UsageError{"bundle name " + line.bundle + " is given by line " + std::to_string(earlier.line) +
                         (earlier.bundle == line.bundle ? " already"
                                                        : " already as " + earlier.bundle +
                                                              " (a Mac's disk holds them as one)")};
      }
      earlierOf.emplace(key, lines.size());
      lines.push_back(line);
    } catch (const UsageError& e) {
      throw UsageError{where + e.message};
    }
  }
  if (in.bad()) throw UsageError{label + ": cannot be read"};
  if (!haveHeader) throw UsageError{label + ": empty; its first line must be the header ip,port,id,ods,ip2,lflag,name"};
  if (lines.empty()) throw UsageError{label + ": no server lines after the header"};
  return batch;
}

std::string ManifestText(const std::vector<ManifestRow>& rows, const std::vector<std::string>& extraColumns) {
  std::string text = "line,bundle,file,ip,port,id,ods,ip2,lflag,sha256";
  for (const std::string& name : extraColumns) text += "," + CsvField(name);
  text += "\n";
  for (const ManifestRow& row : rows) {
    std::uint32_t ip = 0, ip2 = 0, id = 0;
    std::uint16_t port = 0;
    bool lFlag = false, sFlag = false;
    GetIpPortFromString(row.bundle, ip, ip2, port, id, lFlag, sFlag);
    if ((ip != 0 || ip2 != 0) && port == 0) port = ClientInstallerBase::kDefaultPort;
    auto address = [](std::uint32_t a) { return a ? utf8::Uint32ToIpv4String(a) : std::string(); };
    auto number = [](std::uint32_t n) { return n ? std::to_string(n) : std::string(); };
    text += std::to_string(row.line) + "," + CsvField(row.bundle) + "," + CsvField(row.file) + "," +
            address(ip) + "," + number(port) + "," + number(id) + "," + (sFlag ? "1" : "0") + "," +
            address(ip2) + "," + (lFlag ? "1" : "0") + "," + row.sha256;
    for (const std::string& value : row.extra) text += "," + CsvField(value);
    text += "\n";
  }
  return text;
}

}  // namespace stamp
}  // namespace varnesk
