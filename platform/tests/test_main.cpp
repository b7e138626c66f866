// One Qt application for every test, on the offscreen platform unless the
// caller chose another.
#include <gtest/gtest.h>

#include <cstdlib>

#include "app.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  fw::Application app(argc, argv, "org.qelclone.tests");
  return RUN_ALL_TESTS();
}
