// The command stand-ins. Each prints exactly the lines the clone tool reads
// and keeps what it was told in the state folder.
#pragma once
#include <map>
#include <string>
#include <vector>

namespace mactools {

using Args = std::vector<std::string>;

int Uname(const Args& a);
int Sudo(const Args& a);
int Diskutil(const Args& a);
int Disktool(const Args& a);
int Df(const Args& a);
int Bless(const Args& a);
int Vsdbutil(const Args& a);
int Mdutil(const Args& a);
int Launchctl(const Args& a);
int Defaults(const Args& a);
int Askpass(const Args& a);

// A small key=value file in the state folder.
class StateFile {
 public:
  explicit StateFile(const std::string& name);
  std::string Get(const std::string& key, const std::string& def = "") const;
  bool Has(const std::string& key) const { return values_.count(key) != 0; }
  void Set(const std::string& key, const std::string& value);
  void Erase(const std::string& key);
  const std::map<std::string, std::string>& All() const { return values_; }

 private:
  void Save() const;
  std::string path_;
  std::map<std::string, std::string> values_;
};

std::string Sha256Hex(const std::string& data);
std::string SelfFolder();  // folder of this program
std::string RealPath(const std::string& p);

}  // namespace mactools
