// One application object for every test, on the offscreen platform. HOME
// points into a fresh temporary folder, so that the preferences and the
// Desktop the tests touch are never the user's own.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

#include "App.h"
#include "globals.h"

int main(int argc, char **argv) {
  ::testing::InitGoogleTest(&argc, argv);
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  const std::filesystem::path home =
      std::filesystem::temp_directory_path() / ("clonetool_tests_home_" + std::to_string(::getpid()));
  std::filesystem::create_directories(home);
  setenv("HOME", home.c_str(), 1);
  unsetenv("XDG_CONFIG_HOME");
  unsetenv("XDG_DESKTOP_DIR");
  setenv("QEL_RESOURCES", CLONETOOL_RESOURCES, 1);
  globals::SetStartValues();
  App app(argc, argv);
  const int result = RUN_ALL_TESTS();
  std::error_code ec;
  std::filesystem::remove_all(home, ec);
  return result;
}
