#pragma once
// Where an archive's entries and links lead, worked out from the archive alone before
// anything is written: names and link targets are resolved lexically, through the
// archive's whole table of link entries, so neither the order of the entries nor the
// threads that unpack them can make a path reach outside the bundle.
// In extract/ (putting entries on disk): uses archive/, platform/ and common/.
#include <map>
#include <string>
#include <vector>

#include "archive/ArchiveDirectory.h"
#include "archive/ZipLayout.h"

namespace varnesk {

/// Why the entries could create or reach something outside the top folder `top` (a
/// name such as "Orvalune Client.app", without "/"): an entry outside it, a name with
/// a backslash or an empty, "." or ".." component, an entry below a link entry, or a link whose target
/// leaves the top folder at any step of its resolution (through other links too), is
/// absolute, or goes round in circles. "" when nothing can.
std::string EscapeReason(const std::vector<zip::CentralEntry>& entries, const LinkTargets& links,
                         const std::string& top);

/// Why the link `name` to `target` leads outside the top folder `top` ("" when it
/// stays inside), resolved through `links`.
std::string LinkEscapeReason(const std::string& name, const std::string& target, const LinkTargets& links,
                             const std::string& top);

}  // namespace varnesk
