/*
 * Checks from the archive alone whether any entry or link could put or reach something outside the
 * top folder, with names and link targets resolved lexically. EscapeReason tests each entry name
 * first, then resolves every link through LinkEscapeReason; each returns the first reason found,
 * or "". Resolution keeps the current folder as a list of components and replaces any step that
 * names a link entry with that link's target.
 */
#include "extract/LinkPaths.h"

namespace varnesk {
namespace {

constexpr int kMaxLinkDepth = 40;  // as the kernel's limit on links in one lookup

// Empty parts are kept, so "a//b/" gives "a", "", "b", "" and "" gives one empty part: the result
// is never empty.
std::vector<std::string> Split(const std::string& path) {
  std::vector<std::string> parts;
  for (std::size_t pos = 0; pos <= path.size();) {
    std::size_t end = path.find('/', pos);
    if (end == std::string::npos) end = path.size();
    parts.push_back(path.substr(pos, end - pos));
    pos = end + 1;
  }
  return parts;
}

std::string Join(const std::vector<std::string>& parts) {
  std::string path;
  for (const std::string& part : parts) path += (path.empty() ? "" : "/") + part;
  return path;
}

// Walks `target` from the folder `at` (components from the top folder down), following
// link entries as the system would; false as soon as a step leaves the top folder.
bool Resolve(std::vector<std::string>& at, const std::string& target, const LinkTargets& links, int depth) {
  // The depth cap makes links that go round in circles fail instead of recursing without end.
  if (depth > kMaxLinkDepth || target.empty() || target[0] == '/') return false;
  for (const std::string& part : Split(target)) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // at[0] is the top folder, so ".." from there leaves the bundle.
      if (at.size() <= 1) return false;  // above the top folder
      at.pop_back();
      continue;
    }
    at.push_back(part);
    const auto link = links.find(Join(at));
    if (link == links.end()) continue;
    // The link's own component gives way to its target, resolved from the link's folder.
    at.pop_back();
    if (!Resolve(at, link->second, links, depth + 1)) return false;
  }
  return true;
}

}  // namespace

std::string LinkEscapeReason(const std::string& name, const std::string& target, const LinkTargets& links,
                             const std::string& top) {
  std::vector<std::string> at = Split(name);
  // "A/B/l" leaves ["A", "B"], where the target starts.
  at.pop_back();  // the link's own folder
  if (at.empty() || at.front() != top || !Resolve(at, target, links, 0)) {
    return "Link " + name + " points outside the bundle: " + target;
  }
  return std::string();
}

std::string EscapeReason(const std::vector<zip::CentralEntry>& entries, const LinkTargets& links,
                         const std::string& top) {
  for (const zip::CentralEntry& entry : entries) {
    std::string name = entry.name;
    if (name.find('\\') != std::string::npos) return "Entry name with a backslash: " + entry.name;
    // Drops a folder's trailing "/" so that its last part is not empty.
    if (entry.IsDirectory()) name.pop_back();
    const std::vector<std::string> parts = Split(name);
    if (parts.front() != top) return "Entry outside " + top + "/: " + entry.name;
    std::string prefix;
    for (std::size_t i = 0; i < parts.size(); ++i) {
      if (parts[i].empty() || parts[i] == "." || parts[i] == "..") {
        return "Entry name with an empty, . or .. component: " + entry.name;
      }
      prefix += (i == 0 ? "" : "/") + parts[i];
      // Only the folders above the entry are checked, since the entry itself may be a link.
      if (i + 1 < parts.size() && links.count(prefix) != 0) {
        return "Entry below the link " + prefix + ": " + entry.name;
      }
    }
  }
  for (const auto& [name, target] : links) {
    const std::string reason = LinkEscapeReason(name, target, links, top);
    if (!reason.empty()) return reason;
  }
  return std::string();
}

}  // namespace varnesk
