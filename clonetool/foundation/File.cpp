/*
 * Turns folder items into POSIX path text: NewFSRef normalizes an existing item's absolute path,
 * POSIXPath builds a missing item's path from its parents' paths, and filename takes a path's last
 * component.
 */
#include "File.h"

#include <filesystem>

namespace File {

std::optional<FSRef> NewFSRef(const fw::FolderItem &item) {
  if (item.IsNull() || !item.Exists()) return std::nullopt;
  std::error_code ec;
  const std::filesystem::path abs = std::filesystem::absolute(item.POSIXPath(), ec);
  if (ec) return std::nullopt;
  std::string path = abs.lexically_normal().string();
  // A folder's path carries no trailing slash, except the root itself.
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return FSRef{path};
}

std::string POSIXPath(const fw::FolderItem &item) {
  if (item.IsNull()) return "";
  if (item.Exists()) {
    const std::optional<FSRef> r = NewFSRef(item);
    return r ? r->path : "";
  }
  const fw::FolderItem parent = item.Parent();
  if (parent.IsNull()) return "/" + item.Name();
  const std::string parentPath = POSIXPath(parent);
  // A parent of "/" would give "//x", so the root contributes nothing: parents "/" and "/Users"
  // with the name x give "/x" and "/Users/x".
  return (parentPath == "/" ? "" : parentPath) + "/" + item.Name();
}

std::string filename(const std::string &path) {
  if (!path.empty() && path.back() == '/') return "";
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace File
