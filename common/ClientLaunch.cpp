/*
 * Turns the fields decoded from an installer bundle's name into launch inputs: the port to use,
 * the client's argument list, and the bundle path cut out of the program's path.
 */
#include "common/ClientLaunch.h"

#include "common/Utf8.h"

namespace varnesk {

std::uint16_t ApplyDefaultPort(std::uint32_t ip, std::uint32_t ip2, std::uint16_t port) {
  return (ip != 0 || ip2 != 0) && port == 0 ? kDefaultPort : port;
}

std::vector<std::string> ClientArguments(std::uint32_t ip, std::uint16_t port, std::uint32_t id,
                                         bool discovery) {
  std::vector<std::string> args;
  // A discovery address wins over the port, which is then not passed.
  if (ip != 0 && discovery) {
    args = {"-odsaddress", utf8::Uint32ToIpv4String(ip)};
  } else if (ip != 0) {
    args = {"-ip", utf8::Uint32ToIpv4String(ip), "-port", utf8::string_cast(port)};
  }
  if (id != 0) {
    args.push_back("-identifyid");
    args.push_back(utf8::string_cast(id));
  }
  return args;
}

std::string InstallerBundlePath(const std::string& programPath) {
  const std::size_t pos = programPath.rfind(".app");
  if (pos == std::string::npos) return programPath;
  // pos + 4 keeps ".app" itself: "/x/A.app/Contents/MacOS/A" gives "/x/A.app".
  return programPath.substr(0, pos + 4);
}

}  // namespace varnesk
