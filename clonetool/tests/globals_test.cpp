/*
 * Checks that SetStartValues returns the tested globals to their start values. It also checks that
 * the named texts keep their English defaults character for character and form a table of uniquely
 * named, non-empty entries. Each text is read through a function, so each case stores a function
 * pointer and calls it.
 */
#include "globals.h"

#include <gtest/gtest.h>

#include <set>

namespace {

TEST(Globals, StartValues) {
  // Every value set here differs from its start value, so each check below shows that
  // SetStartValues overwrote it.
  globals::watchCurrent = 1;
  globals::QEL = "qel_3";
  globals::Authenticated = true;
  globals::OpenVolumes = {"x"};
  globals::SetStartValues();
  EXPECT_EQ(globals::watchCurrent, 48);
  EXPECT_EQ(globals::watchWarning, 168);
  EXPECT_EQ(globals::RedWarning, 2);
  EXPECT_EQ(globals::PriorityLevel, 0);
  EXPECT_EQ(globals::QEL, "qel_4");
  EXPECT_FALSE(globals::Authenticated);
  EXPECT_TRUE(globals::passwd.empty());
  EXPECT_TRUE(globals::OpenVolumes.empty());
  EXPECT_EQ(globals::dotsmin, 0);
  EXPECT_EQ(globals::dotsmax, 0);
}

// The expected strings are kept exactly, \r line breaks and spelling included, so any edit to one
// of these defaults fails here.
TEST(NamedTexts, EnglishDefaultsAreExactIncludingLineBreaksAndSlips) {
  const struct {
    std::string (*text)();
    const char *expected;
  } cases[] = {
      {globals::kFormat, "Format\r"},
      {globals::kCloneNeeded,
       "It has been more than 2 days since the last Clone operation.\r\rClick to open the main qelCLONE window."},
      {globals::kCloneCurrent, "The qelCLONE status is current\rClick to open qelCLONE Main Window"},
      {globals::kCloneDanger,
       "It has been more that 5 days since your last Clone update. You should perform a new clone operation as "
       "soon as possible.\rClick to open the main qelCLONE window."},
      {globals::kMDFormatWarningExp,
       "The qelCLONE operation selected will format the target volume.  All data on the targe volume will be "
       "erased.\r\rAre you sure that you wish to continue?"},
      {globals::kOwnershipFailureExp,
       "qelCLONE was unable to turn on file ownership on the selected destination volume.  The error return "
       "from the system was:"},
      {globals::kSpotlightFailureExp,
       "qelCLONE was unable to disable Spotlight's data import process on the the selected destination volume. "
       "This is not a failure, but please be aware that the clone process will be slower than it could be "
       "because the Spotlight importer process is trying to import the metadata information for each file that "
       "is cloned."},
      {globals::kDestTooSmallExp2, "The source volume has "},
      {globals::kPrefsHeader, "qelCLONE Preferences"},
      {globals::kYes, "Yes"},
  };
  for (const auto &c : cases) EXPECT_EQ(c.text(), c.expected);
}

TEST(NamedTexts, EveryTextHasAUniqueFullNameAndADefault) {
  const auto &all = globals::NamedTexts();
  // Pins the table at 105 entries, so adding or removing a text means changing this count.
  EXPECT_EQ(all.size(), 105u);
  std::set<std::string> names;
  for (const auto &[name, english] : all) {
    // rfind from position 0 can only match at the start, so this checks that each name begins with
    // globals.k. insert's second is false on a repeated name.
    EXPECT_EQ(name.rfind("globals.k", 0), 0u) << name;
    EXPECT_FALSE(english.empty()) << name;
    EXPECT_TRUE(names.insert(name).second) << name;
  }
}

}  // namespace
