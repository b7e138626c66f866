// One Qt application for every test, on the offscreen platform unless the
// caller chose another. HOME points into a fresh temporary folder, so that
// the command stand-ins' state and log, and the preferences the tests
// touch, are never the user's own.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "app.h"
#include "settings.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  const std::filesystem::path home =
      std::filesystem::temp_directory_path() / ("platform_tests_home_" + std::to_string(::getpid()));
  std::filesystem::create_directories(home);
  setenv("HOME", home.c_str(), 1);
  unsetenv("XDG_CONFIG_HOME");
  unsetenv("XDG_STATE_HOME");
  unsetenv(platform::kStateFolder);
  int result;
  {
    fw::Application app(argc, argv, "org.qelclone.tests");
    result = RUN_ALL_TESTS();
  }
  std::error_code ec;
  std::filesystem::remove_all(home, ec);
  return result;
}
