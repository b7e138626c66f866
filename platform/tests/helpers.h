// Small fixtures shared by the platform tests.
#pragma once
#include <gtest/gtest.h>

#include <signal.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "app.h"
#include "settings.h"

namespace test {

// A temporary folder, removed afterwards.
class TempDir {
 public:
  TempDir() {
    std::string t = (std::filesystem::temp_directory_path() / "qelplat-XXXXXX").string();
    path_ = mkdtemp(t.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

 private:
  std::string path_;
};

// Sets a setting (an environment variable) for one scope.
using ScopedSetting = platform::ScopedSetting;

inline void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Pumps events until done() holds; false when it never did (no hang).
inline bool PumpUntil(const std::function<bool()>& done, int rounds = 1500) {
  for (int i = 0; i < rounds && !done(); ++i) fw::App().DoEvents(10);
  return done();
}

// Pumps events until no process of the group is left. A process killed with
// its group stays a member until its parent has reaped it, and an orphan's
// new parent does that in its own time, after the command's output ended.
inline bool PumpUntilGroupGone(int group) {
  return PumpUntil([group] { return kill(-group, 0) == -1 && errno == ESRCH; });
}

}  // namespace test
