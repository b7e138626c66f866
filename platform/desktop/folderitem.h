// Files, folders and volumes.
#pragma once
#include <cstdint>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include "date.h"

namespace fw {

class TextInputStream;
class TextOutputStream;

class FolderItem {
 public:
  FolderItem() = default;
  explicit FolderItem(const std::string& path);

  bool IsNull() const { return path_.empty(); }
  std::string Name() const;          // a volume root's name is the volume's name
  std::string DisplayName() const { return Name(); }
  std::string POSIXPath() const { return path_; }
  std::string NativePath() const { return path_; }
  std::string ShellPath() const;     // one shell word: Backup\ HD, or single quotes for hostile names
  bool Exists() const;
  bool Directory() const;
  FolderItem Parent() const;         // null at "/"
  FolderItem Child(const std::string& name) const;  // Child("") is the folder itself
  std::string Owner() const;
  std::string Group() const;
  int Permissions() const;           // mode bits, e.g. 0755
  std::string PermissionsOctal() const;  // "755"
  Date ModificationDate() const;
  bool Delete();
  std::unique_ptr<TextOutputStream> CreateTextFile();
  std::unique_ptr<TextOutputStream> AppendToTextFile();
  std::unique_ptr<TextInputStream> OpenAsTextFile() const;
  // The Mac file type; kept in the Finder information attribute, best effort.
  void SetMacType(const std::string& fourChars);
  std::string MacType() const;

  // Volumes.
  void SetVolumeName(const std::string& n) { volumeName_ = n; }
  bool IsVolumeRoot() const { return !volumeName_.empty(); }

 private:
  std::string path_;
  std::string volumeName_;
};

class TextInputStream {
 public:
  explicit TextInputStream(const std::string& path);
  bool IsOpen() const { return ok_; }
  std::string ReadLine();  // CR, LF and CR LF end a line
  std::string ReadAll();
  bool EndOfFile() const;  // the framework's EOF
  void Close() {}

 private:
  std::string data_;
  size_t pos_ = 0;
  bool ok_ = false;
};

class TextOutputStream {
 public:
  TextOutputStream(const std::string& path, bool append);
  bool IsOpen() const { return out_.is_open(); }
  void Write(const std::string& t) { out_ << t; }
  void WriteLine(const std::string& t) { out_ << t << "\n"; }
  void Close() { out_.close(); }

 private:
  std::ofstream out_;
};

namespace SpecialFolder {
FolderItem Preferences();  // $XDG_CONFIG_HOME, else $HOME/.config
FolderItem Desktop();      // the XDG desktop folder, else $HOME/Desktop
FolderItem Temporary();
}  // namespace SpecialFolder

// The volume list: index 0 is the start-up volume; read again at every call.
int VolumeCount();
FolderItem Volume(int index);
bool IsNetworkVolume(const FolderItem& item);
std::string KindMBS(const FolderItem& item);  // a short kind text for debug lines

}  // namespace fw
