// Paths of folder items.
#pragma once

#include <optional>
#include <string>

#include "folderitem.h"

namespace File {

// A reference to an existing file-system item.
struct FSRef {
  std::string path;
};

// The item's POSIX path; for an item that does not exist yet, its parent's
// path, "/" and its name. Empty for an absent item.
std::string POSIXPath(const fw::FolderItem &item);
// A reference to the item when it exists.
std::optional<FSRef> NewFSRef(const fw::FolderItem &item);
// The last "/"-separated component of a path; empty when it ends with "/".
std::string filename(const std::string &path);

}  // namespace File
