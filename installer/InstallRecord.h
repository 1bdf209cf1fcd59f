#pragma once
// What an installation leaves for administrators: the log line that names what was
// installed for which server, and the receipt, a property list in the user's home
// (platform/StateFiles.h) that inventory tools read. Neither is needed by the
// installation; failing to write the receipt fails nothing.
// In installer/ (the installation): uses extract/, archive/, process/, platform/
// and common/.
#include <cstdint>
#include <ctime>
#include <string>

namespace varnesk {

struct InstallRecord {
  std::uint32_t ip = 0;     // the server, or the discovery service with `discovery`
  std::uint16_t port = 0;   // with the default already filled in
  std::uint32_t id = 0;
  bool discovery = false;
  std::string installerBundle;  // absolute
  std::string installedBundle;
};

/// "Installed 3.5.11296 for server 10.1.2.3:53100 id 7 from A into B"; "for discovery
/// service 10.1.2.3" or "for no server" for the other name forms; " id N" only where
/// the name carries one.
std::string InstalledLine(const InstallRecord& record);

/// The receipt as an XML property list: InstallerVersion, ServerAddress (with
/// ServerPort) or DiscoveryAddress, Identifier, InstallerBundle, InstalledBundle and
/// InstalledAt (`at`, UTC); a key without a value is left out. Every text is escaped
/// and any byte that is not valid UTF-8, or a control character, is replaced with
/// U+FFFD, so that every property-list reader takes it.
std::string ReceiptPlist(const InstallRecord& record, std::time_t at);

/// Replaces this user's receipt with `record`'s, durably; logs why where it cannot.
void WriteReceipt(const InstallRecord& record);

/// `path` made absolute against the working directory (unchanged when it already is).
std::string AbsolutePath(const std::string& path);

}  // namespace varnesk
