#pragma once
// Whole folder trees on disk: removal that finishes, and flushing a staged tree to
// stable storage. Both work from folder descriptors, so neither follows a link nor
// depends on how long the paths below grow.
// In extract/ (putting entries on disk): uses archive/, platform/ and common/.
#include <string>
#include <vector>

#include "archive/ZipLayout.h"

namespace varnesk {

/// Removes `path` and, for a folder, everything below it, never following a link and
/// never leaving the mount that holds `path`: a folder on which another file system is
/// mounted (the path itself included) is left in place with nothing below it touched,
/// and named in `otherMounts`; the folders above it stay, without a failure. A folder
/// of this user's that is not writable is made writable before it is emptied. Any
/// depth: the walk goes down and back up through folder descriptors, a bounded number
/// of them open at a time. 0 (also when nothing is there), or the errno value of the
/// first failure, whose path is put in `failed`; what could be removed is removed all
/// the same.
int RemoveTree(const std::string& path, std::string& failed, std::vector<std::string>& otherMounts);

/// Puts the tree that `entries` describe below the folder `folderFd` on stable
/// storage: every file's data (and the attributes of those whose mode was changed
/// after writing: they carry an execute bit), then every folder's entries, the deepest
/// first, then the folder itself. 0, or the errno value of the first failure, whose
/// path below the folder is put in `failed`.
int FlushTree(int folderFd, const std::vector<zip::CentralEntry>& entries, std::string& failed);

}  // namespace varnesk
