/*
 * Builds the two administrator records of an installation from an InstallRecord: a one-line
 * summary and an XML property-list receipt. Every text that goes into the receipt passes through
 * Escaped, which keeps only well-formed UTF-8 that XML allows, escapes markup characters and
 * replaces everything else with U+FFFD. SequenceLength decides how many bytes each step consumes.
 * WriteReceipt stamps the receipt with the current time and passes it to the platform's state-file
 * writer, and logs when it cannot.
 */
#include "installer/InstallRecord.h"

#include <Poco/Path.h>

#include "common/Unicode.h"
#include "common/Utf8.h"
#include "installer/Version.h"
#include "platform/StateFiles.h"
#include "platform/SystemLog.h"

namespace varnesk {
namespace {

constexpr const char* kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// Length of the well-formed UTF-8 sequence at `at` that XML allows (no surrogates, no
// U+FFFE or U+FFFF), or 0.
std::size_t SequenceLength(const std::string& text, std::size_t at) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  if (!IsLegalUTF8Sequence(bytes + at, bytes + text.size())) return 0;
  const unsigned char lead = bytes[at];
  // Lead 0xED with a second byte above 0x9F encodes surrogates, e.g. ED A0 80 is U+D800; EF BF BE
  // and EF BF BF are U+FFFE and U+FFFF. All of these return 0 even if the legality check passed
  // them.
  if ((lead == 0xED && bytes[at + 1] > 0x9F) || (lead == 0xEF && bytes[at + 1] == 0xBF && bytes[at + 2] >= 0xBE)) {
    return 0;
  }
  return lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
}

std::string Escaped(const std::string& text) {
  std::string out;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t length = SequenceLength(text, at);
    const unsigned char c = static_cast<unsigned char>(text[at]);
    // Tab and newline are replaced too. An ill-formed byte consumes just one byte, so the scan
    // picks up again at the next one: "a\xFFb" becomes "a", U+FFFD, "b".
    if (length == 0 || c < 0x20 || c == 0x7F) {
      out += kReplacement;
      at += length == 0 ? 1 : length;
    } else if (c == '&') {
      out += "&amp;", ++at;
    } else if (c == '<') {
      out += "&lt;", ++at;
    } else if (c == '>') {
      out += "&gt;", ++at;
    } else {
      out.append(text, at, length);
      at += length;
    }
  }
  return out;
}

std::string StringKey(const char* key, const std::string& value) {
  return std::string("\t<key>") + key + "</key>\n\t<string>" + Escaped(value) + "</string>\n";
}

std::string IntegerKey(const char* key, std::uint32_t value) {
  return std::string("\t<key>") + key + "</key>\n\t<integer>" + std::to_string(value) + "</integer>\n";
}

}  // namespace

std::string InstalledLine(const InstallRecord& record) {
  std::string line = std::string("Installed ") + orvalune::ORVALUNE_CLIENT_VERSION + " for ";
  // An ip of 0 ignores discovery and port entirely.
  if (record.ip == 0) {
    line += "no server";
  } else if (record.discovery) {
    line += "discovery service " + utf8::Uint32ToIpv4String(record.ip);
  } else {
    line += "server " + utf8::Uint32ToIpv4String(record.ip) + ":" + std::to_string(record.port);
  }
  if (record.id != 0) line += " id " + std::to_string(record.id);
  return line + " from " + record.installerBundle + " into " + record.installedBundle;
}

std::string ReceiptPlist(const InstallRecord& record, std::time_t at) {
  std::string plist =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n<dict>\n";
  plist += StringKey("InstallerVersion", orvalune::ORVALUNE_CLIENT_VERSION);
  if (record.ip != 0) {
    plist += StringKey(record.discovery ? "DiscoveryAddress" : "ServerAddress", utf8::Uint32ToIpv4String(record.ip));
    // A discovery service never gets a port key, and a server with port 0 gets none either.
    if (!record.discovery && record.port != 0) plist += IntegerKey("ServerPort", record.port);
  }
  if (record.id != 0) plist += IntegerKey("Identifier", record.id);
  if (!record.installerBundle.empty()) plist += StringKey("InstallerBundle", record.installerBundle);
  if (!record.installedBundle.empty()) plist += StringKey("InstalledBundle", record.installedBundle);
  std::tm utc {};
  char date[32];
  // When the time cannot be converted or formatted, InstalledAt is left out rather than written
  // empty.
  if (::gmtime_r(&at, &utc) != nullptr && std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%SZ", &utc) > 0) {
    plist += std::string("\t<key>InstalledAt</key>\n\t<date>") + date + "</date>\n";
  }
  return plist + "</dict>\n</plist>\n";
}

void WriteReceipt(const InstallRecord& record) {
  platform::StateFile file;
  // The preset reason covers a missing receipt location. ReplaceStateFile, called only once a
  // location is found, overwrites it with its own reason.
  std::string why = "no home folder";
  if (!platform::ReceiptLocation(file) || !platform::ReplaceStateFile(file, ReceiptPlist(record, std::time(nullptr)), why)) {
    ORV_LOG_ERROR("Not writing the install receipt: %{public}s", why.c_str());
  }
}

std::string AbsolutePath(const std::string& path) {
  try {
    return Poco::Path(path).makeAbsolute().toString();
  } catch (...) {
    return path;  // not a path Poco can read: as the system gave it
  }
}

}  // namespace varnesk
