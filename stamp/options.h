#pragma once
// orvalune-stamp's inputs: the values of one bundle name, and the command line.
// Uses common/ (address codec, UTF-8 checks) and POCO Foundation only.
#include <cstdint>
#include <string>
#include <vector>

namespace varnesk {
namespace stamp {

/// Bad input of any kind: the tool prints the one-line message and exits with 2,
/// having written nothing.
struct UsageError {
  std::string message;
};

/// The values one installer bundle's name carries. Zero means "not given".
struct ServerFields {
  std::uint32_t ip = 0;
  std::uint16_t port = 0;
  std::uint32_t id = 0;
  bool ods = false;
  std::uint32_t ip2 = 0;
  bool lFlag = false;
  std::string name = "OrvaluneClient";
};

/// The bundle's folder name: the base name, the address suffix and ".app".
std::string BundleName(const ServerFields& server);

// Parsers of single values. `label` names the value in the message of the UsageError
// they throw ("--port" on the command line, "port" in a batch file).

/// A dotted quad of four decimal numbers 0-255, not 0.0.0.0.
std::uint32_t ParseAddress(const std::string& label, const std::string& text);
/// A decimal port 1-65535.
std::uint16_t ParsePort(const std::string& label, const std::string& text);
/// A decimal identifier 1-4294967295.
std::uint32_t ParseId(const std::string& label, const std::string& text);
/// 1/0, true/false, yes/no (any case) or empty (false).
bool ParseFlag(const std::string& label, const std::string& text);
/// A base name the installer reads back unchanged: a plain file name, no "_V" (it would
/// take the suffix's place) and no ".app" (the installer would cut its path there).
void CheckBaseName(const std::string& label, const std::string& name);
/// Rules between fields: the S flag needs an address. `prefix` is "--" on the command line.
void CheckFields(const ServerFields& server, const std::string& prefix);
/// The bundle names a server: the first address. The installer starts the client with
/// that address only (ip2 just makes the port default), so a bundle without it, whatever
/// else it carries, installs a client that connects nowhere. Throws a UsageError if not.
void CheckServer(const ServerFields& server, const std::string& prefix);

enum class Mode { kStamp, kBatch, kDecode, kHelp, kVersion };

struct Options {
  Mode mode = Mode::kStamp;
  ServerFields server;
  std::string out = ".";
  std::string installer;  // empty: the built installer
  std::string from;       // a template bundle, instead of the installer
  std::string batch;      // a CSV file, "-" for standard input
  std::string decode;
  bool force = false;
  bool zip = false;
  bool dryRun = false;
  bool noServer = false;  // bundles without a server address are wanted
};

/// Reads the arguments after the program name. "--option value" and "--option=value"
/// are both accepted; --help and --version end the reading where they stand.
Options ParseCommandLine(const std::vector<std::string>& args);

/// `text` as a message may show it on a terminal: control characters (bytes below 0x20,
/// 0x7F, and U+0080-U+009F in UTF-8) and bytes that are no part of a UTF-8 character are
/// written as \xNN, byte by byte, so that a batch file or an argument cannot send the
/// terminal an escape sequence. Everything else is kept as it is.
std::string Printable(const std::string& text);

/// The text --help prints.
extern const char kUsage[];

}  // namespace stamp
}  // namespace varnesk
