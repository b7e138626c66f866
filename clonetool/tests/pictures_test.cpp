/*
 * Checks the picture accessors: each loads its file from the resources directory on first call and
 * then hands out the same pointer, masked pictures compose to full transparency outside their
 * outline, and a missing file gives no picture without being remembered as missing. SetUp and
 * TearDown both call ForgetAll so that every test starts with an empty cache and really loads from
 * disk. TearDown also points the QEL_RESOURCES setting back at the build's resources, because one
 * test moves it to an empty directory.
 */
#include "pictures.h"

#include <QImage>

#include <gtest/gtest.h>

#include <filesystem>
#include <unistd.h>

#include "settings.h"

namespace fs = std::filesystem;

namespace {

class PictureAccessors : public ::testing::Test {
 protected:
  void SetUp() override { pictures::ForgetAll(); }
  void TearDown() override {
    platform::SetSetting("QEL_RESOURCES", CLONETOOL_RESOURCES);
    pictures::ForgetAll();
  }
};

TEST_F(PictureAccessors, EveryAccessorLoadsOnceAndHandsOutTheSamePicture) {
  using Accessor = fw::PicturePtr (*)();
  const Accessor all[] = {pictures::Add,
                          pictures::Remove,
                          pictures::qelCLONEWatchIconRed,
                          pictures::qelCLONEWatchIconGreen,
                          pictures::qelCLONEWatchIconYellow,
                          pictures::qelCLONEWatchIconMask,
                          pictures::CLONE48,
                          pictures::CLONE48mask,
                          pictures::CLONE48_Flipped,
                          pictures::CLONE48_Flipped_mask,
                          pictures::CLONE128,
                          pictures::CLONE128mask};
  for (Accessor a : all) {
    fw::PicturePtr p = a();
    ASSERT_NE(p, nullptr);
    // Pointer equality: the second call must return the cached object itself, not a fresh load of
    // the same file.
    EXPECT_EQ(a(), p);
  }
  for (int k = 0; k < 24; ++k) {
    SCOPED_TRACE(k);
    fw::PicturePtr frame = pictures::Clone16x16rot(k);
    ASSERT_NE(frame, nullptr);
    EXPECT_EQ(frame->Width(), 16);
    EXPECT_EQ(frame->Height(), 16);
    EXPECT_EQ(pictures::Clone16x16rot(k), frame);
  }
  EXPECT_EQ(pictures::Clone16x16rot0(), pictures::Clone16x16rot(0));
  EXPECT_EQ(pictures::Clone16x16rot23(), pictures::Clone16x16rot(23));
  // There are 24 frames, numbered 0 to 23, so index 24 is past the end and gives null.
  EXPECT_EQ(pictures::Clone16x16rot(24), nullptr);
}

TEST_F(PictureAccessors, MaskedPicturesAreTransparentOutsideTheirOutline) {
  const struct {
    const char *what;
    fw::PicturePtr (*picture)();
    fw::PicturePtr (*mask)();
  } cases[] = {
      {"CLONE48", pictures::CLONE48, pictures::CLONE48mask},
      {"CLONE128", pictures::CLONE128, pictures::CLONE128mask},
      {"green watch", pictures::qelCLONEWatchIconGreen, pictures::qelCLONEWatchIconMask},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    fw::PicturePtr mask = c.mask();  // loaded first here, so the picture reuses it
    fw::PicturePtr p = c.picture();
    ASSERT_NE(p, nullptr);
    EXPECT_TRUE(p->HasMask());
    EXPECT_EQ(c.mask(), mask);
    const QImage composed = p->Composed();
    EXPECT_EQ(qAlpha(composed.pixel(0, 0)), 0);
    // The point sits an eighth of the height below the centre. For CLONE48 that is (24, 30), which
    // must lie inside the outline and be fully opaque.
    EXPECT_EQ(qAlpha(composed.pixel(p->Width() / 2, p->Height() / 2 + p->Height() / 8)), 255);
  }
}

TEST_F(PictureAccessors, AMissingFileGivesNoPictureAndIsLookedForAgain) {
  // The process id in the name keeps concurrent test runs from sharing or deleting each other's
  // directory.
  const fs::path empty = fs::temp_directory_path() / ("no_pictures_" + std::to_string(::getpid()));
  fs::create_directories(empty);
  platform::SetSetting("QEL_RESOURCES", empty.string());
  EXPECT_EQ(pictures::Add(), nullptr);
  EXPECT_EQ(pictures::CLONE48(), nullptr);
  // Copying the file in after the failed lookup must make the next call succeed, so the earlier
  // null was not cached.
  fs::copy_file(fs::path(CLONETOOL_RESOURCES) / "Add.tiff", empty / "Add.tiff");
  EXPECT_NE(pictures::Add(), nullptr);
  fs::remove_all(empty);
}

}  // namespace
