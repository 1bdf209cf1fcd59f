#include "stamp/batch.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <map>

#include <utf8proc.h>

#include "common/AddressCodec.h"
#include "common/Utf8.h"
#include "common/ClientLaunch.h"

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

// The most bytes a record of a batch file may hold, without its line end. A record is
// read only up to this length, so that a huge one costs no more memory than this.
constexpr std::size_t kMaxLineBytes = 64 * 1024;

// The delimiters a sheet may use: a spreadsheet saves "," or, in locales whose decimal
// separator is the comma, ";"; a tab from "Text (tab-delimited)".
const char kDelimiters[] = ",;\t";

std::string DelimiterName(char delimiter) {
  return delimiter == '\t' ? std::string("tab") : "\"" + std::string(1, delimiter) + "\"";
}

// Follows CSV quoting a character at a time, so that a separator or a line break inside
// a quoted field is told apart from one that ends a field or a record. A quote opens a
// field only at its start (after blanks); SplitCsvLine refuses any other.
class QuoteTracker {
 public:
  explicit QuoteTracker(std::string separators) : m_separators(std::move(separators)) {}

  /// Takes the next character; true when it lies outside every quoted field.
  bool Outside(char c) {
    if (m_state == kQuoted) {
      if (c == '"') m_state = kClosing;
      return false;
    }
    if (m_state == kClosing && c == '"') {  // a doubled quote inside the field
      m_state = kQuoted;
      return false;
    }
    if (c == '\n' || m_separators.find(c) != std::string::npos) {
      m_state = kFieldStart;
    } else if (m_state == kFieldStart && c == '"') {
      m_state = kQuoted;
    } else if (m_state != kFieldStart || (c != ' ' && c != '\t')) {
      m_state = kPlain;
    }
    return true;
  }
  bool InQuotes() const { return m_state == kQuoted; }

 private:
  enum { kFieldStart, kPlain, kQuoted, kClosing } m_state = kFieldStart;
  std::string m_separators;
};

// Reads the next record into `text`: up to a line end outside quotes, without its "\n"
// or "\r\n"; line breaks inside quoted fields are kept as the file has them. `lines`
// receives the number of line ends read. False at the end of the input. Throws a
// UsageError for a record longer than kMaxLineBytes without reading the rest of it.
bool ReadRecord(std::istream& in, const std::string& separators, std::string& text, std::size_t& lines) {
  QuoteTracker quotes(separators);
  auto tooLong = [&] {
    return UsageError{quotes.InQuotes() ? "a quoted field is not closed within " + std::to_string(kMaxLineBytes) + " bytes"
                                        : "line longer than " + std::to_string(kMaxLineBytes) + " bytes"};
  };
  text.clear();
  lines = 0;
  bool any = false;
  for (char c; in.get(c);) {
    any = true;
    const bool outside = quotes.Outside(c);
    if (c == '\n') {
      ++lines;
      if (outside) break;
    }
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
      case kName:
        // A quoted cell may hold line breaks; a bundle name may not.
        if (text.find('\n') != std::string::npos) throw UsageError{label + " \"" + text + "\" holds a line break"};
        if (!text.empty()) { CheckBaseName(label, text); server.name = text; }
        break;
      case kColumns: break;
    }
  }
  CheckFields(server, "");
  if (!serverOptional) CheckServer(server, "");
}

std::string CsvField(const std::string& text, char delimiter) {
  if (text.find_first_of(std::string("\"\r\n") + delimiter) == std::string::npos && Trim(text) == text) return text;
  std::string quoted = "\"";
  for (char c : text) {
    quoted += c;
    if (c == '"') quoted += '"';
  }
  return quoted + "\"";
}

}  // namespace

bool SplitCsvLine(const std::string& line, std::vector<std::string>& fields, std::string& error, char delimiter) {
  fields.clear();
  auto blank = [&](std::size_t at) { return at < line.size() && line[at] != delimiter && (line[at] == ' ' || line[at] == '\t'); };
  std::size_t pos = 0;
  for (;;) {
    std::string field;
    while (blank(pos)) ++pos;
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
      while (blank(pos)) ++pos;
      if (pos < line.size() && line[pos] != delimiter) {
        error = "text after a quoted field";
        return false;
      }
    } else {
      const std::size_t end = std::min(line.find(delimiter, pos), line.size());
      field = Trim(line.substr(pos, end - pos));
      if (field.find('"') != std::string::npos) {
        error = "a quote inside a field that does not start with one";
        return false;
      }
      pos = end;
    }
    fields.push_back(field);
    if (pos >= line.size()) return true;
    ++pos;  // the delimiter
  }
}

namespace {

// Reads a sheet record by record: a UTF-8 mark at the start is dropped, a first line
// "sep=X" names the delimiter, otherwise the first record that holds a value (the
// header) shows it. Records whose fields are all empty are passed over. Throws a
// UsageError without a place; line() says where the record it was reading starts.
class CsvReader {
 public:
  explicit CsvReader(std::istream& in) : m_in(in) {}

  /// The next record with a value, split; false at the end of the input.
  bool Next(std::vector<std::string>& fields) {
    std::string text;
    for (std::size_t lines = 0;; m_next += lines) {
      m_line = m_next;
      if (!ReadRecord(m_in, m_known ? std::string(1, m_dialect.delimiter) : kDelimiters, text, lines)) {
        return false;
      }
      if (m_line == 1 && text.rfind("\xEF\xBB\xBF", 0) == 0) text.erase(0, 3);
      if (m_line == 1 && text.size() == 5 && Lower(text.substr(0, 4)) == "sep=") {
        if (std::string(kDelimiters).find(text[4]) == std::string::npos) {
          throw UsageError{"\"" + text + "\" names a delimiter other than \",\", \";\" or tab"};
        }
        m_dialect = {text[4], true};
        m_known = true;
        continue;
      }
      if (!m_known) m_dialect.delimiter = HeaderDelimiter(text);
      std::string error;
      if (!SplitCsvLine(text, fields, error, m_dialect.delimiter)) throw UsageError{error};
      // A blank line, or one that a spreadsheet wrote for an empty row: no record at all.
      if (std::all_of(fields.begin(), fields.end(), [](const std::string& f) { return f.empty(); })) continue;
      m_known = true;
      m_next += lines;
      return true;
    }
  }
  std::size_t line() const { return m_line; }
  const CsvDialect& dialect() const { return m_dialect; }

 private:
  // Whichever of the delimiters occurs outside quotes in the header; "," when none does
  // (a single column).
  static char HeaderDelimiter(const std::string& header) {
    QuoteTracker quotes(kDelimiters);
    std::string found;
    for (char c : header) {
      if (quotes.Outside(c) && std::string(kDelimiters).find(c) != std::string::npos &&
          found.find(c) == std::string::npos) {
        found += c;
      }
    }
    if (found.size() > 1) {
      throw UsageError{"the header separates columns with both " + DelimiterName(found[0]) + " and " +
                       DelimiterName(found[1]) + ": keep one, or name it in a first line \"sep=X\""};
    }
    return found.empty() ? ',' : found[0];
  }

  std::istream& m_in;
  CsvDialect m_dialect;
  bool m_known = false;  // the delimiter is settled
  std::size_t m_line = 1;  // where the record read last starts
  std::size_t m_next = 1;  // where the next one starts
};

}  // namespace

std::uint16_t PortAsUsed(std::uint32_t ip, std::uint32_t ip2, std::uint16_t port) {
  return ApplyDefaultPort(ip, ip2, port);
}

Batch ReadBatch(std::istream& in, const std::string& label, bool serverOptional) {
  Batch batch;
  std::vector<BatchLine>& lines = batch.lines;
  Header header;
  bool haveHeader = false;
  std::map<std::string, std::size_t> earlierOf;  // DiskNameKey of the name as used -> index in `lines`
  std::vector<std::string> fields;
  CsvReader reader(in);
  try {
    while (reader.Next(fields)) {
      if (!haveHeader) {
        header = ReadHeader(fields);
        batch.extraColumns = header.extraNames;
        haveHeader = true;
        continue;
      }
      BatchLine line;
      line.line = reader.line();
      ReadServer(header, fields, serverOptional, line);
      line.bundle = BundleName(line.server);
      // Two names for one server, such as an empty port and 53100, make the same client.
      ServerFields used = line.server;
      used.port = PortAsUsed(used.ip, used.ip2, used.port);
      const auto found = earlierOf.find(DiskNameKey(BundleName(used)));
      if (found != earlierOf.end()) {
        const BatchLine& earlier = lines[found->second];
        std::string how = " already";
        if (earlier.bundle != line.bundle) {
          how += " as " + earlier.bundle +
                 (DiskNameKey(earlier.bundle) == DiskNameKey(line.bundle)
                      ? " (a Mac's disk holds them as one)"
                      : " (an empty port is " + std::to_string(kDefaultPort) +
                            ": the same server)");
        }
        throw UsageError{"bundle name " + line.bundle + " is given by line " + std::to_string(earlier.line) + how};
      }
      earlierOf.emplace(DiskNameKey(BundleName(used)), lines.size());
      lines.push_back(line);
    }
  } catch (const UsageError& e) {
    throw UsageError{label + ":" + std::to_string(reader.line()) + ": " + e.message};
  }
  if (in.bad()) throw UsageError{label + ": cannot be read"};
  if (!haveHeader) throw UsageError{label + ": empty; its first line must be the header ip,port,id,ods,ip2,lflag,name"};
  if (lines.empty()) throw UsageError{label + ": no server lines after the header"};
  batch.dialect = reader.dialect();
  return batch;
}

bool ReadManifestFiles(std::istream& in, std::vector<std::string>& files) {
  files.clear();
  std::vector<std::string> fields;
  CsvReader reader(in);
  try {
    if (!reader.Next(fields)) return false;
    const auto column = std::find(fields.begin(), fields.end(), "file");
    if (column == fields.end()) return false;
    const std::size_t index = static_cast<std::size_t>(column - fields.begin());
    while (reader.Next(fields)) {
      if (index < fields.size() && !fields[index].empty()) files.push_back(fields[index]);
    }
  } catch (const UsageError&) {
    return false;
  }
  return !in.bad();
}

std::string ManifestText(const std::vector<ManifestRow>& rows, const std::vector<std::string>& extraColumns,
                         const CsvDialect& dialect) {
  const char d = dialect.delimiter;
  const std::string sep(1, d);
  std::string text = dialect.sepLine ? "sep=" + sep + "\n" : "";
  for (const char* name : kManifestColumns) text += std::string(name == kManifestColumns[0] ? "" : sep) + name;
  for (const std::string& name : extraColumns) text += sep + CsvField(name, d);
  text += "\n";
  for (const ManifestRow& row : rows) {
    std::uint32_t ip = 0, ip2 = 0, id = 0;
    std::uint16_t port = 0;
    bool lFlag = false, sFlag = false;
    GetIpPortFromString(row.bundle, ip, ip2, port, id, lFlag, sFlag);
    port = PortAsUsed(ip, ip2, port);
    auto address = [](std::uint32_t a) { return a ? utf8::Uint32ToIpv4String(a) : std::string(); };
    auto number = [](std::uint32_t n) { return n ? std::to_string(n) : std::string(); };
    text += std::to_string(row.line) + sep + CsvField(row.bundle, d) + sep + CsvField(row.file, d) + sep +
            address(ip) + sep + number(port) + sep + number(id) + sep + (sFlag ? "1" : "0") + sep +
            address(ip2) + sep + (lFlag ? "1" : "0") + sep + row.sha256;
    for (const std::string& value : row.extra) text += sep + CsvField(value, d);
    text += "\n";
  }
  return text;
}

}  // namespace stamp
}  // namespace varnesk
