// One Qt application for every test, on the offscreen platform unless the
// caller chose another, with a HOME of the tests' own.
#include <gtest/gtest.h>

#include <cstdlib>

#include "app.h"
#include "testing.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  fw::testing::TemporaryHome home("platform_tests_home_");
  fw::Application app(argc, argv, "org.qelclone.tests");
  return RUN_ALL_TESTS();
}
