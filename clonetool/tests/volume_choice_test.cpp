// Choosing the source and the target: what is measured and remembered, what
// the target list offers, the question when the target is too small, and
// which options the clone mode allows.
#include <QTimer>

#include <algorithm>

#include "VornEasyPrefs.h"
#include "WFormatWarning.h"
#include "main_window_fixture.h"
#include "text.h"

namespace {

using mwtest::MainWindowTest;
using Rows = std::vector<std::string>;
using fw::testing::Answer;

// Adds ShellPathOf, the form in which WMain records a volume from the fixture's volumes folder.
class VolumeChoice : public MainWindowTest {
 protected:
  std::string ShellPathOf(const std::string &name) const { return fw::FolderItem((volumes() / name).string()).ShellPath(); }
};

TEST_F(VolumeChoice, ASourceIsMeasuredAndTheTargetListRebuiltWithoutIt) {
  // Sizes are in kilobytes and are shown in G by dividing by 1,048,576: 250,000,000 gives 238.42,
  // 5,000,000 gives 4.77 and 245,000,000 gives 233.65.
  GiveSizes("Sample Source", 250000000, 5000000, 245000000);
  // Mode 0750 is recorded as the octal digits 750.
  mwtest::fs::permissions(volumes() / "Sample Source", mwtest::fs::perms(0750));
  WMain &w = Open();
  ASSERT_TRUE(Choose(*w.puSource, "Sample Source"));

  EXPECT_EQ(w.SourceVol, ShellPathOf("Sample Source"));
  EXPECT_EQ(w.sourceDInfo.Used, 5000000);
  EXPECT_EQ(w.stSourceSize->Text(), "238.42G");
  EXPECT_EQ(w.stSourceUsed->Text(), "4.77G");
  EXPECT_EQ(w.stSourceAvailable->Text(), "233.65G");
  EXPECT_EQ(globals::SrcPerm, "750");
  EXPECT_EQ(globals::SrcOwner, fw::UserName(true));
  // The total bar is reset to 0 out of 1000.
  EXPECT_EQ(w.pbTotalProgress->Maximum(), 1000);
  EXPECT_EQ(w.pbTotalProgress->Value(), 0);

  // Never the start-up volume, the source, a network volume, a disk image or
  // an optical drive; a read-only disk is offered like any other.
  EXPECT_EQ(RowsOf(*w.puClone), (Rows{"Select the Target Volume", "Backup HD", "Archive", "Stick", "Sample Target"}));
  // Index 0 is the prompt row: no target is chosen yet, so Start stays disabled.
  EXPECT_EQ(w.puClone->ListIndex(), 0);
  EXPECT_TRUE(w.puClone->Enabled());
  EXPECT_FALSE(w.pbClone->Enabled());
  EXPECT_TRUE(w.cbFormatDest->Enabled());
  EXPECT_TRUE(w.gbOptions->Enabled());

  // Remembered in memory only, until the next write of the whole file.
  EXPECT_EQ(globals::LastSource, "Sample Source");
  EXPECT_EQ(VornEasyPrefs::GetPrefString("LastSource", ""), "Sample Source");
  EXPECT_EQ(mwtest::ReadFile(prefsFile()).find("LastSource"), std::string::npos);
}

TEST_F(VolumeChoice, ABootableSourceAllowsMakingTheTargetBootable) {
  // A boot folder makes a volume bootable; the third case, back to Sample Source, shows that the
  // flag is cleared again rather than kept.
  mwtest::fs::create_directories(volumes() / "Sample Target/boot");
  WMain &w = Open();
  const struct {
    const char *source;
    bool bootable;
  } cases[] = {{"Sample Source", false}, {"Sample Target", true}, {"Sample Source", false}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.source);
    ASSERT_TRUE(Choose(*w.puSource, c.source));
    EXPECT_EQ(globals::SourceBootable, c.bootable);
    EXPECT_EQ(w.cbBootable->Enabled(), c.bootable);
  }
}

TEST_F(VolumeChoice, ATargetEnablesStartAndIsWrittenToThePreferences) {
  // A third volume, so the source can change while the old target is still listed.
  AddVolume("Third");
  WMain &w = Open();
  ASSERT_TRUE(Choose(*w.puSource, "Sample Source"));
  ASSERT_TRUE(Choose(*w.puClone, "Sample Target"));
  EXPECT_TRUE(answers_.Transcript().empty());
  EXPECT_EQ(w.destVol, ShellPathOf("Sample Target"));
  // A plain folder volume reports Directory as its type.
  EXPECT_EQ(w.destDInfo.fsType, "Directory");
  for (fw::StaticText *label : {w.stDestSize, w.stDestUsed, w.stDestAvailable}) EXPECT_NE(label->Text(), "");
  EXPECT_TRUE(w.pbClone->Enabled());
  // Choosing a target writes the whole file, so the source chosen earlier is written as well.
  const std::string prefs = mwtest::ReadFile(prefsFile());
  EXPECT_NE(prefs.find("LastSource=Sample Source\n"), std::string::npos) << prefs;
  EXPECT_NE(prefs.find("LastTarget=Sample Target\n"), std::string::npos) << prefs;

  // A new source starts the target over, even when the old target is listed.
  ASSERT_TRUE(Choose(*w.puSource, "Third"));
  EXPECT_EQ(w.puClone->ListIndex(), 0);
  EXPECT_FALSE(w.pbClone->Enabled());
  for (fw::StaticText *label : {w.stDestSize, w.stDestUsed, w.stDestAvailable}) EXPECT_EQ(label->Text(), "");
}

TEST_F(VolumeChoice, TheSourceBackToItsPromptDisablesTheRestAndKeepsTheRecord) {
  WMain &w = Open();
  ASSERT_TRUE(Choose(*w.puSource, "Sample Source"));
  ASSERT_TRUE(Choose(*w.puClone, "Sample Target"));
  const std::string sourceVol = w.SourceVol;
  w.puSource->SetListIndex(0);
  for (fw::Control *c : std::initializer_list<fw::Control *>{w.puClone, w.pbClone, w.cbBootable, w.cbFormatDest})
    EXPECT_FALSE(c->Enabled()) << c->Name();
  for (fw::StaticText *label : w.SizeLabels()) EXPECT_EQ(label->Text(), "") << label->Name();
  EXPECT_EQ(globals::LastSource, "Sample Source");
  // The record stays: SourceVol and the measured size are not cleared.
  EXPECT_EQ(w.SourceVol, sourceVol);
  EXPECT_GT(w.sourceDInfo.Size, 0);
}

// The target's capacity against the space in use on the source.
TEST_F(VolumeChoice, TheSizeQuestionOnlyWhenTheTargetHoldsLessThanTheSourceUses) {
  const struct {
    int64_t targetSize;
    bool asked;
  } cases[] = {{5000000, false}, {4999999, true}, {4000000, true}};
  WMain &w = Open();
  for (const auto &c : cases) {
    SCOPED_TRACE(c.targetSize);
    mwtest::fs::remove(scratch() / "state" / "df");
    GiveSizes("Sample Source", 9000000, 5000000, 4000000);
    // A target with nothing used, so all of its size is free.
    GiveSizes("Sample Target", c.targetSize, 0, c.targetSize);
    ASSERT_TRUE(Choose(*w.puSource, "Sample Source"));
    const size_t before = answers_.Transcript().size();
    // Action keeps the target, so Start is enabled in every case.
    if (c.asked) answers_.Queue(Answer::Action);
    ASSERT_TRUE(Choose(*w.puClone, "Sample Target"));
    EXPECT_EQ(answers_.Transcript().size() - before, c.asked ? 1u : 0u);
    EXPECT_TRUE(w.pbClone->Enabled());
    // The prompt row resets the choice before the next case.
    w.puSource->SetListIndex(0);
  }
}

TEST_F(VolumeChoice, NoToTheSizeQuestionRefusesTheTargetAndWritesNothing) {
  GiveSizes("Sample Source", 9000000, 5000000, 4000000);
  GiveSizes("Sample Target", 4000000, 100, 3999900);
  WMain &w = Open();
  ASSERT_TRUE(Choose(*w.puSource, "Sample Source"));
  const std::string prefsBefore = mwtest::ReadFile(prefsFile());
  // Cancel answers No.
  answers_.Queue(Answer::Cancel);
  ASSERT_TRUE(Choose(*w.puClone, "Sample Target"));

  ASSERT_EQ(answers_.Transcript().size(), 1u);
  const auto &q = answers_.Transcript()[0];
  EXPECT_EQ(q.title, "Destination Volume Smaller Than Source");
  EXPECT_EQ(q.message, "Destination Volume Smaller Than Source");
  // The figures are the source's used size and the target's total size, not its free space,
  // written with thousands separators.
  EXPECT_EQ(q.explanation,
            "The selected source volume contains more data than the selected destination volume can hold.\n\n"
            "The source volume has 5,000,000K of data while the destination volume has a total capacity of "
            "4,000,000K.\n\nAre you sure you want to use these volumes?");
  EXPECT_EQ(q.buttons, (Rows{"Yes", "No"}));
  EXPECT_EQ(q.defaultButton, "No");

  EXPECT_EQ(w.puClone->ListIndex(), 0);
  for (fw::StaticText *label : {w.stDestSize, w.stDestUsed, w.stDestAvailable}) EXPECT_EQ(label->Text(), "");
  EXPECT_FALSE(w.pbClone->Enabled());
  EXPECT_EQ(globals::LastTarget, "");
  // The file is byte for byte the same: refusing writes nothing.
  EXPECT_EQ(mwtest::ReadFile(prefsFile()), prefsBefore);
}

TEST_F(VolumeChoice, YesToTheSizeQuestionKeepsTheTargetAndWritesIt) {
  GiveSizes("Sample Source", 9000000, 5000000, 4000000);
  GiveSizes("Sample Target", 4000000, 100, 3999900);
  WMain &w = Open();
  ASSERT_TRUE(Choose(*w.puSource, "Sample Source"));
  answers_.Queue(Answer::Action);
  ASSERT_TRUE(Choose(*w.puClone, "Sample Target"));
  EXPECT_EQ(w.puClone->Text(), "Sample Target");
  // 4,000,000 / 1,048,576 = 3.81.
  EXPECT_EQ(w.stDestSize->Text(), "3.81G");
  EXPECT_TRUE(w.pbClone->Enabled());
  const std::string prefs = mwtest::ReadFile(prefsFile());
  EXPECT_NE(prefs.find("LastSource=Sample Source\n"), std::string::npos) << prefs;
  EXPECT_NE(prefs.find("LastTarget=Sample Target\n"), std::string::npos) << prefs;
}

TEST_F(VolumeChoice, ASourceBeyondTwoTerabytesIsComparedInFull) {
  // 3 TiB used on the source: a 32-bit count would wrap to a small number
  // and let a 2 TiB target through without the question.
  GiveSizes("Sample Source", 4294967296, 3221225472, 1073741824);
  GiveSizes("Sample Target", 2147483648, 0, 2147483648);
  WMain &w = Open();
  ASSERT_TRUE(Choose(*w.puSource, "Sample Source"));
  // 3,221,225,472 / 1,048,576 = 3,072.00 exactly.
  EXPECT_EQ(w.stSourceUsed->Text(), "3,072.00G");
  answers_.Queue(Answer::Cancel);
  ASSERT_TRUE(Choose(*w.puClone, "Sample Target"));
  ASSERT_EQ(answers_.Transcript().size(), 1u);
  EXPECT_NE(answers_.Transcript()[0].explanation.find("3,221,225,472K"), std::string::npos);
}

TEST_F(VolumeChoice, ADosTargetIsToBeFormattedAsJournaledHfsPlus) {
  WMain &w = Open();
  ASSERT_TRUE(Choose(*w.puSource, "Sample Source"));
  answers_.Queue(Answer::Action);  // the stick reports no size
  ASSERT_TRUE(Choose(*w.puClone, "Stick"));
  // The stick is to be formatted, so its type reads as the format's; choosing a plain folder
  // afterwards brings back Directory.
  EXPECT_EQ(w.destDInfo.fsType, "Journaled HFS+");
  ASSERT_TRUE(Choose(*w.puClone, "Sample Target"));
  EXPECT_EQ(w.destDInfo.fsType, "Directory");
}

TEST_F(VolumeChoice, IncrementalClearsAndDisablesTheBootAndFormatBoxesFullEnablesThem) {
  // A bootable source, so the boot box can be enabled and checked.
  mwtest::fs::create_directories(volumes() / "Sample Source/boot");
  WMain &w = Open();
  ASSERT_TRUE(Choose(*w.puSource, "Sample Source"));
  w.cbBootable->SetValue(true);
  // Checking the format box brings its warning; Format keeps the box checked.
  QTimer::singleShot(0, [] { fw::Win<WFormatWarning>().PushButton1->Push(); });
  w.cbFormatDest->SetValue(true);
  ASSERT_TRUE(w.cbFormatDest->Value());

  // Index 1 is incremental mode; choosing it clears the full-mode button.
  w.rbCloneMode[1]->SetValue(true);
  EXPECT_FALSE(w.rbCloneMode[0]->Value());
  for (fw::CheckBox *box : {w.cbBootable, w.cbFormatDest}) {
    EXPECT_FALSE(box->Value()) << box->Name();
    EXPECT_FALSE(box->Enabled()) << box->Name();
  }
  // A source chosen in incremental mode leaves both boxes alone.
  ASSERT_TRUE(Choose(*w.puSource, "Sample Target"));
  ASSERT_TRUE(Choose(*w.puSource, "Sample Source"));
  EXPECT_FALSE(w.cbBootable->Enabled());
  EXPECT_FALSE(w.cbFormatDest->Enabled());

  // Back to full mode: both boxes are enabled again but left unchecked.
  w.rbCloneMode[0]->SetValue(true);
  for (fw::CheckBox *box : {w.cbBootable, w.cbFormatDest}) {
    EXPECT_TRUE(box->Enabled()) << box->Name();
    EXPECT_FALSE(box->Value()) << box->Name();
  }

  // Full mode without a bootable source enables the format box only, also
  // with no source chosen at all.
  w.puSource->SetListIndex(0);
  // Set by hand, so the check does not rely on what the prompt row leaves in the flag.
  globals::SourceBootable = false;
  w.rbCloneMode[1]->SetValue(true);
  // Switching away and back runs the full-mode handling with no source chosen.
  w.rbCloneMode[0]->SetValue(true);
  EXPECT_FALSE(w.cbBootable->Enabled());
  EXPECT_TRUE(w.cbFormatDest->Enabled());
}

TEST_F(VolumeChoice, ThePatternFileBoxEnablesItsEditor) {
  WMain &w = Open();
  // Disabled until the pattern-file box is checked, and disabled again once it is unchecked.
  EXPECT_FALSE(w.pbEditXpat->Enabled());
  w.cbQELXPATFile->SetValue(true);
  EXPECT_TRUE(w.pbEditXpat->Enabled());
  w.cbQELXPATFile->SetValue(false);
  EXPECT_FALSE(w.pbEditXpat->Enabled());
}

}  // namespace
