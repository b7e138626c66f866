// One application object for every test, on the offscreen platform. HOME
// points into a fresh temporary folder, so that the preferences and the
// Desktop the tests touch are never the user's own.
#include <gtest/gtest.h>

#include <cstdlib>

#include "App.h"
#include "globals.h"
#include "testing.h"

int main(int argc, char **argv) {
  ::testing::InitGoogleTest(&argc, argv);
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  fw::testing::TemporaryHome home("clonetool_tests_home_");
  setenv("QEL_RESOURCES", CLONETOOL_RESOURCES, 1);
  globals::SetStartValues();
  App app(argc, argv);
  return RUN_ALL_TESTS();
}
