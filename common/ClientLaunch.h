#pragma once
// What an installer bundle's name gives the client it starts: the bundle's path in the
// program's path, the port when the name carries none, and the client's arguments. The
// installer launches by these rules and the stamping tool shows what they give.
// In common/, at the ground: uses the standard library only.
#include <cstdint>
#include <string>
#include <vector>

namespace varnesk {

/// The port used when the bundle name carries an address but no port.
constexpr std::uint16_t kDefaultPort = 53100;

/// `port`, or kDefaultPort when either address is non-zero and `port` is 0.
std::uint16_t ApplyDefaultPort(std::uint32_t ip, std::uint32_t ip2, std::uint16_t port);

/// The client's arguments: "-ip A -port P", or "-odsaddress A" for a discovery service
/// (`discovery`), then "-identifyid I"; each left out when its value is 0. The second
/// address is never passed on.
std::vector<std::string> ClientArguments(std::uint32_t ip, std::uint16_t port, std::uint32_t id,
                                         bool discovery);

/// The installer bundle path: `programPath` up to and including its last ".app"
/// (exact bytes, anywhere in the path), or the whole path when it holds none.
std::string InstallerBundlePath(const std::string& programPath);

}  // namespace varnesk
