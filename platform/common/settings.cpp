/*
 * Keeps the tool's settings in environment variables, so every process started later inherits
 * them. It also derives the state folder and redirected system-file paths from those settings.
 * ScopedSetting records whether a variable existed and its old value, and its destructor restores
 * that value or removes the variable.
 */
#include "settings.h"

#include <cstdlib>
#include <filesystem>

namespace platform {

std::string Setting(const char* name, const std::string& def) {
  const char* v = std::getenv(name);
  // An empty value counts as unset, so an absent variable and one cleared by SetSetting(name, "")
  // both give def.
  if (v == nullptr || *v == '\0') return def;
  return v;
}

void SetSetting(const char* name, const std::string& value) {
  if (value.empty())
    unsetenv(name);
  else
    setenv(name, value.c_str(), 1);
}

std::string StateFolder() {
  std::string dir = Setting(kStateFolder);
  if (dir.empty()) {
    std::string base = Setting("XDG_STATE_HOME");
    // With neither variable set, HOME=/home/u gives the base /home/u/.local/state.
    if (base.empty()) base = Setting("HOME", "/tmp") + "/.local/state";
    dir = base + "/qelclone/mactools";
  }
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  return dir;
}

std::string SystemPath(const std::string& absolutePath) {
  std::string root = Setting(kSystemRoot);
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  // A root of "///" trims to "/" and, like an empty root, leaves the path unchanged; a root of
  // "/srv/t/" turns "/etc/lastclone" into "/srv/t/etc/lastclone".
  if (root.empty() || root == "/") return absolutePath;
  return root + absolutePath;
}

ScopedSetting::ScopedSetting(const char* name, const std::string& value) : name_(name) {
  const char* old = std::getenv(name);
  had_ = old != nullptr;
  if (had_) old_ = old;
  SetSetting(name, value);
}

ScopedSetting::~ScopedSetting() {
  if (had_)
    setenv(name_, old_.c_str(), 1);
  else
    unsetenv(name_);
}

}  // namespace platform
