// Which volumes the two pop-ups offer, and what measuring a volume gives.
#include <algorithm>

#include "main_window_fixture.h"
#include "text.h"

namespace {

using mwtest::MainWindowTest;
using Rows = std::vector<std::string>;

class VolumeListing : public MainWindowTest {};

// The fixture's disk-image, optical (ATAPI) and network volumes are left out, so six names remain.
// Each pop-up shows its prompt row and then those six in the same order, and globals::OpenVolumes
// holds the same six without the prompt.
TEST_F(VolumeListing, NetworkImagesAndOpticalDrivesAreLeftOutAndBothListsAgree) {
  WMain &w = Open();
  const Rows listed = {"Startup", "Backup HD", "Archive", "Stick", "Sample Source", "Sample Target"};
  Rows source = {"Select the Source Volume"}, target = {"Select the Target Volume"};
  source.insert(source.end(), listed.begin(), listed.end());
  target.insert(target.end(), listed.begin(), listed.end());
  EXPECT_EQ(RowsOf(*w.puSource), source);
  EXPECT_EQ(RowsOf(*w.puClone), target);
  EXPECT_EQ(globals::OpenVolumes, listed);
  // Row 0 is the prompt, so no volume is chosen after opening, and the target pop-up and the clone
  // button stay disabled until a source is picked.
  EXPECT_EQ(w.puSource->ListIndex(), 0);
  EXPECT_EQ(w.puClone->ListIndex(), 0);
  EXPECT_FALSE(w.puClone->Enabled());
  EXPECT_FALSE(w.pbClone->Enabled());

  // The network volume is known without asking diskutil; the others are asked.
  const std::string log = Log();
  // The network mount is reported from the mount table with nothing after "is a", and diskutil is
  // never asked about its mount point.
  EXPECT_NE(log.find("Volume 2 - server is a \n"), std::string::npos) << log;
  EXPECT_EQ(log.find("diskutil info \"/mnt/server\""), std::string::npos) << log;
  // Each other volume is queried through diskutil piped to grep, and the logged line after the
  // command is the answer. Disk Image and ATAPI answers drop the volume, while the empty answer
  // for Backup HD keeps it listed.
  for (const char *asked : {"diskutil info \"/media/Installer\" | grep Protocol\nDisk Image",
                            "diskutil info \"/media/cdrom\" | grep Protocol\nATAPI",
                            "diskutil info \"/media/Backup HD\" | grep Protocol\n\n"})
    EXPECT_NE(log.find(asked), std::string::npos) << asked;
}

TEST_F(VolumeListing, NoListedVolumeLeavesOnlyThePrompts) {
  // A mount table with a single nfs4 entry and an empty directory-volume setting leave nothing
  // that can be listed.
  mwtest::WriteFile(scratch() / "network-only", "1 0 0:50 / / rw - nfs4 server:/root rw\n");
  mwtest::ScopedSetting mi(platform::kMountInfo, (scratch() / "network-only").string());
  mwtest::ScopedSetting dv(platform::kDirectoryVolumes, "");
  WMain &w = Open();
  EXPECT_EQ(RowsOf(*w.puSource), Rows{"Select the Source Volume"});
  EXPECT_EQ(RowsOf(*w.puClone), Rows{"Select the Target Volume"});
  EXPECT_TRUE(globals::OpenVolumes.empty());
}

// A refresh rebuilds both lists, returns both pop-ups to their prompts and blanks the size labels.
// It keeps the measured source record and the LastSource and LastTarget names from the earlier
// choices.
TEST_F(VolumeListing, RefreshFindsNewVolumesAndPutsBothChoicesBack) {
  WMain &w = Open();
  ASSERT_TRUE(Choose(*w.puSource, "Sample Source"));
  ASSERT_TRUE(Choose(*w.puClone, "Sample Target"));
  ASSERT_TRUE(w.pbClone->Enabled());
  // Copied before the refresh so that its Used value can be compared with the record afterwards.
  const DeviceInfo source = w.sourceDInfo;
  AddVolume("Late Arrival");
  w.pbRefreshVolumes->Push();
  const Rows rows = RowsOf(*w.puSource);
  EXPECT_NE(std::find(rows.begin(), rows.end(), "Late Arrival"), rows.end());
  EXPECT_EQ(w.puSource->ListIndex(), 0);
  EXPECT_EQ(w.puClone->ListIndex(), 0);
  EXPECT_FALSE(w.puClone->Enabled());
  EXPECT_FALSE(w.pbClone->Enabled());
  EXPECT_FALSE(w.cbFormatDest->Enabled());
  for (fw::StaticText *label : w.SizeLabels()) EXPECT_EQ(label->Text(), "") << label->Name();
  EXPECT_EQ(w.sourceDInfo.Used, source.Used);
  EXPECT_EQ(globals::LastSource, "Sample Source");
  EXPECT_EQ(globals::LastTarget, "Sample Target");
  // The splash is already gone when Push returns, because the whole listing runs inside the press.
  EXPECT_FALSE(fw::WinExists<WSplash>());
}

TEST_F(VolumeListing, TheSplashShowsEachVolumeAsItIsExamined) {
  WMain &w = Open();
  std::vector<std::string> shown;
  // The splash is on screen only while the listing pumps events.
  fw::Timer probe;
  // The timer can only fire while the listing pumps events. Each tick records the volume name on
  // the splash when it differs from the last one recorded, so the names seen keep their order
  // without repeats.
  probe.Action = [&] {
    if (!fw::WinExists<WSplash>()) return;
    WSplash &s = fw::Win<WSplash>();
    EXPECT_TRUE(s.Visible());
    EXPECT_EQ(s.StaticText2->Text(), "Examining System Volumes");
    EXPECT_EQ(s.ProgressBar1->Maximum(), 0);
    if (shown.empty() || shown.back() != s.stVolName->Text()) shown.push_back(s.stVolName->Text());
  };
  // The probe fires every millisecond and repeats while in mode 2. Mode 0 stops it before the
  // checks below.
  probe.SetPeriod(1);
  probe.SetMode(2);
  w.pbRefreshVolumes->Push();
  probe.SetMode(0);
  EXPECT_FALSE(fw::WinExists<WSplash>());
  EXPECT_NE(std::find(shown.begin(), shown.end(), "Startup"), shown.end());
  EXPECT_NE(std::find(shown.begin(), shown.end(), "Sample Target"), shown.end());
}

TEST_F(VolumeListing, ARefreshPressedDuringAListingIsIgnored) {
  WMain &w = Open();
  fw::Timer press;
  int pressed = 0;
  press.Action = [&] {
    // pressed++ == 0 makes only the first tick that sees the splash press Refresh again. Later
    // ticks only count, so a single nested press is tested.
    if (fw::WinExists<WSplash>() && pressed++ == 0) w.pbRefreshVolumes->Push();
  };
  press.SetPeriod(1);
  press.SetMode(2);
  w.pbRefreshVolumes->Push();
  press.SetMode(0);
  ASSERT_GT(pressed, 0);
  // Seven rows are the prompt plus six volumes, so the ignored press added no duplicate rows.
  EXPECT_EQ(w.puSource->ListCount(), 7);
  EXPECT_EQ(globals::OpenVolumes.size(), 6u);
  EXPECT_NE(Log().find("Volume listing already running"), std::string::npos);
}

class Measuring : public MainWindowTest {};

TEST_F(Measuring, DfDisktoolAndDiskutilFillTheRecord) {
  // A name with spaces, brackets and dots, given a subfolder, must be measured exactly like the
  // plain sample volume.
  AddVolume("Photos [2019].old");
  mwtest::fs::create_directories(volumes() / "Photos [2019].old/pictures");
  WMain &w = Open();
  const struct {
    std::string name, slice;
  } cases[] = {{"Sample Source", "dirv2s1"}, {"Photos [2019].old", "dirv1s1"}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const DeviceInfo info = w.GetDeviceInfo(fw::FolderItem((volumes() / c.name).string()).ShellPath());
    EXPECT_GT(info.Size, 0);
    EXPECT_GT(info.Available, 0);
    EXPECT_EQ(info.Size, info.Used + info.Available);
    EXPECT_EQ(info.bsdSlice, c.slice);
    // The device name is "dirv" plus the slice's character at index 4, so "dirv2s1" gives "dirv2".
    EXPECT_EQ(info.bsdDevice, "dirv" + c.slice.substr(4, 1));
    EXPECT_EQ(info.fsType, "Directory");
  }
}

TEST_F(Measuring, AVolumeTheToolsDoNotKnowGivesZerosAndEmptyNames) {
  WMain &w = Open();
  // A path no tool knows yields zero sizes and empty names, not a failure.
  const DeviceInfo info = w.GetDeviceInfo("/no/such/volume");
  EXPECT_EQ(info.Size, 0);
  EXPECT_EQ(info.Used, 0);
  EXPECT_EQ(info.Available, 0);
  EXPECT_EQ(info.bsdSlice, "");
  EXPECT_EQ(info.bsdDevice, "");
  EXPECT_EQ(info.fsType, "");
}

TEST_F(Measuring, SizesBeyondTwoTerabytesKeepAllTheirKilobytes) {
  // Each of these kilobyte counts is at least 2^31, above the largest signed 32-bit value, so they
  // must survive parsing without being cut to 32 bits.
  GiveSizes("Sample Target", 3221225472, 2147483648, 1073741824);
  WMain &w = Open();
  const DeviceInfo info = w.GetDeviceInfo(fw::FolderItem((volumes() / "Sample Target").string()).ShellPath());
  EXPECT_EQ(info.Size, 3221225472);
  EXPECT_EQ(info.Used, 2147483648);
  EXPECT_EQ(info.Available, 1073741824);
}

TEST(SizeTexts, GigabytesMegabytesAndKilobytes) {
  const struct {
    int64_t kilobytes;
    const char *text;
  } cases[] = {
      {1048577, "1.00G"},       {1048576, "1,024.00M"}, {250000000, "238.42G"}, {1025, "1.00M"},
      {1024, "1,024.000K"},     {1, "1.000K"},          {0, "0.000K"},          {3221225472, "3,072.00G"},
      {2147483648, "2,048.00G"}, {524288, "512.00M"},
  };
  // A unit is used only when the count is strictly above the one below it. 1048576 KB stays
  // "1,024.00M", while 1048577 KB becomes 1048577/1048576 = "1.00G". 250000000/1048576 = 238.418
  // gives "238.42G", and K values keep three decimals.
  for (const auto &c : cases) EXPECT_EQ(SizeText(c.kilobytes), c.text) << c.kilobytes;
}

TEST(ListingFilter, UnlistedProtocolsInAnyLetterCase) {
  const struct {
    const char *diskutilOutput;
    bool unlisted;
  } cases[] = {
      {"   Protocol:                 Disk Image\n", true}, {"   Protocol: disk image\n", true},
      {"   Protocol: ATAPI\n", true},                       {"Protocol:network", true},
      {"   Protocol:                 USB\n", false},        {"   Protocol: SATA\n", false},
      {"", false},                                          {"   Protocol: Disk Image Tools\n", false},
  };
  // The whole protocol value is compared without regard to letter case. "Disk Image Tools" and
  // empty output stay listed, while "Protocol:network" counts even without a space after the
  // colon.
  for (const auto &c : cases) EXPECT_EQ(IsUnlistedProtocol(ProtocolOf(c.diskutilOutput)), c.unlisted) << c.diskutilOutput;
}

}  // namespace
