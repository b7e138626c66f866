// Whether a volume can start the machine, and blessing the target after a
// clone, through the bless stand-in.
#include "clone_run_fixture.h"
#include "testing.h"

namespace {

namespace fs = std::filesystem;

// Adds no members; each test uses the fixture's volumes, log, bless calls and queued dialog
// answers.
class Bootability : public crtest::CloneRunTest {};

TEST_F(Bootability, AVolumeIsBootableUnlessItsBlessedFolderNumberIsZero) {
  WMain &w = Open();
  // Only Sample Source gets this folder, and the cases below expect it alone among the existing
  // volumes to count as bootable.
  fs::create_directories(Volume("Sample Source") / "boot");
  const struct {
    std::string what, path;
    bool bootable;
    std::string logged;
  } cases[] = {
      {"blessed folder 0, blanks around it", ShellPathOf("Sample Target"), false, "OS X blessed folder is = 0"},
      {"a blessed folder", ShellPathOf("Sample Source"), true, "OS X blessed folder is = "},
      // bless's complaint stands where the number would: any text but "0".
      {"no report at all", ShellPathOf("Gone"), true, "OS X blessed folder is = "},
  };
  // Only the answer "0" means not bootable, so a missing volume whose bless complaint fills the
  // number's place still counts as bootable.
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    // Clearing the log for each case keeps an earlier case's line from satisfying this case's
    // search.
    ClearLog();
    EXPECT_EQ(w.CheckBootable(c.path), c.bootable);
    EXPECT_NE(Log().find(c.logged), std::string::npos) << Log();
  }
  // The source's answer governs "Make Destination Bootable".
  for (const char *source : {"Sample Source", "Sample Target"}) {
    // ASSERT stops the test if the popup lacks the volume, because the enabled state below would
    // then belong to the wrong source.
    ASSERT_TRUE(Choose(*w.puSource, source));
    EXPECT_EQ(w.cbBootable->Enabled(), std::string(source) == "Sample Source") << source;
  }
}

TEST_F(Bootability, BlessTakesTheFormOfTheSystemAndTheStandbyWindowEndsWithItsCloseButton) {
  WMain &w = OpenWithVolumes();
  const std::string target = Volume("Sample Target").string();
  // Each path reaches bless as one shell word, so the expected calls quote them exactly as the
  // tool must.
  auto arg = [&](const std::string &tail) { return platform::ShellWord(target + tail); };
  const std::string folder = arg("/System/Library/CoreServices");
  const struct {
    const char *platform, *processor;
    std::string call;
    bool panther;
  } cases[] = {
      {"7", "i386", "bless -folder " + folder + " -bootinfo " + arg("/usr/standalone/ppc/bootx.bootinfo"), true},
      {"9", "i386", "bless --folder " + folder + " --bootefi " + arg("/usr/standalone/i386/boot.efi"), false},
      {"10", "i386", "bless --folder " + folder + " --bootefi " + arg("/usr/standalone/i386/boot.efi"), false},
      {"8", "powerpc", "bless --folder " + folder + " --bootinfo " + arg("/usr/standalone/ppc/bootx.bootinfo"), false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.platform) + " " + c.processor);
    // Removing the bless state makes each case start from an unblessed target, which the next line
    // checks.
    fs::remove(scratch() / "state" / "bless");
    ASSERT_FALSE(w.CheckBootable(w.destVol));
    globals::Platform = c.platform;
    globals::Processor = c.processor;
    ClearLog();
    // After the mark, the expected call list has only the bless call, so MakeBootable must make
    // exactly one call and must not query with -info.
    MarkLog();
    w.MakeBootable(w.destVol);
    EXPECT_EQ(MacCalls(), std::vector<std::string>{c.call});
    // Only platform "7" logs the Panther line and uses single-dash options with -bootinfo, even on
    // i386.
    EXPECT_EQ(Log().find("Panther system.") != std::string::npos, c.panther);
    EXPECT_TRUE(w.CheckBootable(w.destVol));

    ASSERT_TRUE(fw::WinExists<WStandby>());
    WStandby &s = fw::Win<WStandby>();
    EXPECT_EQ(s.Title(), "Standby - Making Volume Bootable");
    EXPECT_EQ(s.stTitle->Text(), "Clone Operation Completed");
    EXPECT_EQ(s.stMessage->Text(), "Operation Complete - Volume is now bootable");
    EXPECT_EQ(s.pbFileProgress->Maximum(), 100);
    EXPECT_EQ(s.pbFileProgress->Value(), 100);
    EXPECT_TRUE(s.PushButton1->Visible());
    // Pushing the close button ends the standby window before the next case opens a new one.
    s.PushButton1->Push();
  }
  // A successful bless raises no dialog in any of the four cases.
  EXPECT_TRUE(answers_.Transcript().empty());
}

TEST_F(Bootability, AFailedBlessIsToldInADialogOfItsOwnAlsoWhenTheWindowIsMinimised) {
  WMain &w = OpenWithVolumes();
  const std::string gone = ShellPathOf("Gone");
  for (bool mini : {false, true}) {
    SCOPED_TRACE(mini ? "minimised" : "window shown");
    globals::MiniWindow = mini;
    answers_.Queue(fw::testing::Answer::Action);
    w.MakeBootable(gone);
    // The transcript keeps both passes, so the minimised pass expects a second record.
    ASSERT_EQ(answers_.Transcript().size(), mini ? 2u : 1u);
    const fw::testing::DialogRecord &d = answers_.Transcript().back();
    EXPECT_EQ(d.message, "qelCLONE was unable to make the destination volume bootable.");
    EXPECT_NE(d.explanation.find("bless: Can't access"), std::string::npos) << d.explanation;
    EXPECT_FALSE(d.sheet);
    // A minimised run shows no standby window, so the checks below are skipped for it.
    EXPECT_EQ(fw::WinExists<WStandby>(), !mini);
    if (mini) continue;
    WStandby &s = fw::Win<WStandby>();
    EXPECT_EQ(s.stMessage->Text(), "Making Destination Volume Bootable...");
    EXPECT_EQ(s.stTitle->Text(), "Clone Operation Completed");
    EXPECT_EQ(s.pbFileProgress->Value(), 100);
    EXPECT_TRUE(s.PushButton1->Visible());
    // This closes the window that the minimised pass then expects to be gone.
    s.PushButton1->Push();
  }
}

TEST_F(Bootability, AHostileVolumeNameReachesBlessAsPlainText) {
  // If any part of this name reached a shell unquoted, a file named pwned would be created.
  const std::string name = "Evil $(touch pwned) `touch pwned` \"q\" it's; touch pwned";
  AddVolume(name);
  WMain &w = OpenWithVolumes("Sample Source", name);
  ASSERT_EQ(w.destVol, ShellPathOf(name));
  const std::string target = Volume(name).string();
  EXPECT_FALSE(w.CheckBootable(w.destVol));
  w.MakeBootable(w.destVol);
  EXPECT_TRUE(w.CheckBootable(w.destVol));
  const std::vector<std::string> calls = MacCalls();
  // The three calls are the -info query before the bless, the bless itself, and the -info query
  // after it.
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0], "bless -info " + platform::ShellWord(target));
  EXPECT_EQ(calls[1], "bless --folder " + platform::ShellWord(target + "/System/Library/CoreServices") +
                          " --bootefi " + platform::ShellWord(target + "/usr/standalone/i386/boot.efi"));
  // These are the places where a stray touch could have created the file.
  for (const fs::path &where : {fs::current_path(), volumes(), scratch()})
    EXPECT_FALSE(fs::exists(where / "pwned")) << where;
}

}  // namespace
