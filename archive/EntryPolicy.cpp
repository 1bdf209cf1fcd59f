#include "archive/EntryPolicy.h"

#include <utility>

namespace varnesk {
namespace {

constexpr int kMaxLinkDepth = 40;  // as the kernel's limit on links in one lookup
constexpr std::size_t kMaxNameComponent = 255;  // NAME_MAX: no file system takes a longer name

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
  if (depth > kMaxLinkDepth || target.empty() || target[0] == '/') return false;
  for (const std::string& part : Split(target)) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (at.size() <= 1) return false;  // above the top folder
      at.pop_back();
      continue;
    }
    at.push_back(part);
    const auto link = links.find(Join(at));
    if (link == links.end()) continue;
    at.pop_back();
    if (!Resolve(at, link->second, links, depth + 1)) return false;
  }
  return true;
}

EntryKind KindOf(const zip::CentralEntry& entry) {
  if (entry.IsDirectory()) return EntryKind::kFolder;
  return entry.IsSymlink() ? EntryKind::kLink : EntryKind::kFile;
}

}  // namespace

EntryPolicy::EntryPolicy(std::shared_ptr<const ArchiveDirectory> directory, std::string top)
    : m_directory(std::move(directory)), m_top(std::move(top)) {
  m_verdicts.reserve(m_directory->entries.size());
  for (const zip::CentralEntry& entry : m_directory->entries) {
    EntryVerdict verdict;
    verdict.kind = KindOf(entry);
    verdict.refusal = NameRefusal(entry);
    if (verdict.refusal.empty()) verdict.refusal = SizeRefusal(entry);
    if (m_firstRefusal.empty()) m_firstRefusal = verdict.refusal;
    if (!verdict.Refused()) {
      // Set only for an entry whose name passed: a refused entry lands nowhere.
      verdict.path = entry.name.substr(m_top.size() + (entry.name.size() > m_top.size() ? 1 : 0));
      if (verdict.kind == EntryKind::kFolder && !verdict.path.empty()) verdict.path.pop_back();
      const auto link = m_directory->links.find(entry.name);
      if (verdict.kind == EntryKind::kLink) {
        verdict.refusal = LinkRefusal(entry.name, link == m_directory->links.end() ? "" : link->second);
      }
    }
    m_byName.emplace(entry.name, m_verdicts.size());
    m_verdicts.push_back(std::move(verdict));
  }
  // Names first, in entry order; then the links, in the order of their names.
  for (auto link = m_directory->links.begin(); m_firstRefusal.empty() && link != m_directory->links.end(); ++link) {
    m_firstRefusal = LinkRefusal(link->first, link->second);
  }
}

// Rules on the name alone (and the link entries above it).
std::string EntryPolicy::NameRefusal(const zip::CentralEntry& entry) const {
  std::string name = entry.name;
  if (name.find('\\') != std::string::npos) return "Entry name with a backslash: " + entry.name;
  if (entry.IsDirectory()) name.pop_back();
  const std::vector<std::string> parts = Split(name);
  // Only a folder may be the bundle folder itself.
  if (parts.front() != m_top || (parts.size() == 1 && !entry.IsDirectory())) {
    return "Entry outside " + m_top + "/: " + entry.name;
  }
  std::string prefix;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (parts[i].empty() || parts[i] == "." || parts[i] == "..") {
      return "Entry name with an empty, . or .. component: " + entry.name;
    }
    if (parts[i].size() > kMaxNameComponent) return "Entry name with a component over 255 bytes: " + entry.name;
    prefix += (i == 0 ? "" : "/") + parts[i];
    if (i + 1 < parts.size() && m_directory->links.count(prefix) != 0) {
      return "Entry below the link " + prefix + ": " + entry.name;
    }
  }
  return std::string();
}

// Rules on the sizes and offsets the directory gives.
std::string EntryPolicy::SizeRefusal(const zip::CentralEntry& entry) const {
  if (entry.compressedSize == 0xFFFFFFFFu || entry.uncompressedSize == 0xFFFFFFFFu ||
      entry.localHeaderOffset == 0xFFFFFFFFu || entry.zip64Extra) {
    return "Entry with ZIP64 sizes: " + entry.name;
  }
  return std::string();
}

std::string EntryPolicy::LinkRefusal(const std::string& name, const std::string& target) const {
  std::vector<std::string> at = Split(name);
  at.pop_back();  // the link's own folder
  // A target is stored up to a NUL byte: one holding a NUL is not the target resolved.
  if (at.empty() || at.front() != m_top || target.find('\0') != std::string::npos ||
      !Resolve(at, target, m_directory->links, 0)) {
    return "Link " + name + " points outside the bundle: " + target;
  }
  return std::string();
}

EntryVerdict EntryPolicy::ForLocalName(const std::string& name) const {
  const auto found = m_byName.find(name);
  if (found != m_byName.end()) return m_verdicts[found->second];
  EntryVerdict missing;
  missing.refusal = "Entry missing from the archive's directory: " + name;
  return missing;
}

}  // namespace varnesk
