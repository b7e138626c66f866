// The marker files named after the source: a name of any length gives a file
// name the system takes, the same one at every start and completion, so that
// the next incremental update finds the reference its last clone left.
#include <algorithm>
#include <utility>
#include <vector>

#include "TargetRecord.h"
#include "clone_run_fixture.h"

namespace {

using crtest::Answer;
using crtest::CloneRunTest;
namespace fs = std::filesystem;

TEST(MarkerName, NamesThatFitStayAndLongerOnesAreShortenedAlike) {
  const std::string long300(300, 'a');
  const struct {
    std::string source, marker;
  } cases[] = {
      {"Macintosh HD", "QCMarker-Macintosh HD"},
      {std::string(246, 'x'), "QCMarker-" + std::string(246, 'x')},
      // The hash is FNV-1a of the whole name: the same in every build.
      {long300, "QCMarker-" + std::string(229, 'a') + "-ee7717eba7a17e21"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.source.size());
    EXPECT_EQ(clonerun::MarkerName(c.source), c.marker);
  }
  // Names alike at the start differ in their markers.
  EXPECT_NE(clonerun::MarkerName(long300 + "1"), clonerun::MarkerName(long300 + "2"));
  EXPECT_EQ(clonerun::MarkerName(std::string(247, 'x')).size(), 255u);
  // A character of several bytes is kept whole or not at all.
  std::string accents;
  for (int i = 0; i < 200; ++i) accents += "\xC3\xA9";
  const std::string marker = clonerun::MarkerName(accents);
  EXPECT_LE(marker.size(), 255u);
  EXPECT_EQ((marker.size() - std::string("QCMarker--0123456789abcdef").size()) % 2, 0u) << marker;
}

// The marker of a source is the reference of an update only onto the
// target that the run it records wrote, and only while the record of that
// target belongs to that very run. A marker of an earlier build, with no
// record at all, is taken as that build took it.
TEST(TargetRecord, OnlyTheRecordOfThisMarkerVouchesAndOnlyForItsTarget) {
  using clonerun::FileRead;
  const std::string marker = "completed 1797000000.123456789\n";
  const FileRead read{FileRead::Read, marker}, missing{FileRead::Missing, ""}, unreadable{FileRead::Unreadable, ""};
  const auto record = [](const std::string &text) { return FileRead{FileRead::Read, text}; };
  const std::string ofA = clonerun::TargetRecordText(marker, "uuid:A");
  const struct {
    const char *what;
    FileRead marker, record;
    std::string target;
    bool trusted;
  } cases[] = {
      {"the run's own target", read, record(ofA), "uuid:A", true},
      {"another target", read, record(ofA), "uuid:B", false},
      {"a target that cannot be told", read, record(ofA), "", false},
      {"a run whose target could not be told", read, record(clonerun::TargetRecordText(marker, "")), "", false},
      {"the record of another run", read, record(clonerun::TargetRecordText("completed 1797000001.0\n", "uuid:A")),
       "uuid:A", false},
      {"an earlier build's marker, no record", {FileRead::Read, ""}, missing, "uuid:B", true},
      {"this build's marker, its record gone", read, missing, "uuid:A", false},
      {"a record written over by another source's run", read, record(clonerun::TargetRecordText(marker, "written over")),
       "uuid:A", false},
      {"an earlier build's marker after a record", {FileRead::Read, ""}, record(ofA), "uuid:A", false},
      {"no marker", missing, missing, "uuid:A", false},
      {"a marker that cannot be read", unreadable, record(ofA), "uuid:A", false},
      {"a record that cannot be read", read, unreadable, "uuid:A", false},
      {"a record with a line more", read, record(ofA + "target=uuid:B\n"), "uuid:B", false},
      {"a record of another form", read, record("uuid:A\n"), "uuid:A", false},
      {"an empty record", read, record(""), "uuid:A", false},
  };
  for (const auto &c : cases) {
    const clonerun::Verdict v = clonerun::Judge(c.marker, c.record, c.target);
    EXPECT_EQ(v.trusted, c.trusted) << c.what << ": " << v.why;
    EXPECT_FALSE(v.why.empty()) << c.what;
  }
  // Whatever the texts hold, the record reads back as written.
  const std::string odd = "completed 1.000000001\nsecond line \\n\\";
  EXPECT_TRUE(clonerun::Judge({FileRead::Read, odd}, record(clonerun::TargetRecordText(odd, "uuid:x\\y")), "uuid:x\\y")
                  .trusted);
}

class CloneMarkers : public CloneRunTest {};

// The completion's steps, stopped after each one as a killed tool would
// leave them: the marker's completion line, the record of its target, the
// move into the system folder. Until the move the last completed run stays
// the reference onto its own target; between the record and the move no
// target is vouched for; after it, the new target only.
TEST_F(CloneMarkers, AToolStoppedInTheCompletionLeavesNothingThatVouchesForTheWrongTarget) {
  const std::string source = "Sample Source";
  const fs::path tmp = system() / "tmp" / clonerun::MarkerName(source), etc = EtcMarker(source);
  const fs::path record = clonerun::TargetRecordPath(source);
  const auto trusted = [&](const std::string &target) { return clonerun::MarkerVouchesFor(source, target).trusted; };
  const auto expectTrusted = [&](const char *step, bool a, bool b) {
    EXPECT_EQ(trusted("uuid:A"), a) << step;
    EXPECT_EQ(trusted("uuid:B"), b) << step;
  };
  expectTrusted("no clone yet", false, false);
  // A marker of an earlier build: any target, as before.
  mwtest::WriteFile(etc, "");
  expectTrusted("an earlier build's marker", true, true);

  // A run onto A completes whole.
  ASSERT_TRUE(clonerun::TouchTmpMarker(tmp.string()));
  std::string first;
  ASSERT_TRUE(clonerun::RecordCompletion(tmp.string(), &first));
  ASSERT_TRUE(clonerun::WriteTargetRecord(source, first, "uuid:A"));
  fs::rename(tmp, etc);
  expectTrusted("after the run onto A", true, false);

  // A run onto B, stopped after each step.
  ASSERT_TRUE(clonerun::TouchTmpMarker(tmp.string()));
  std::string second;
  ASSERT_TRUE(clonerun::RecordCompletion(tmp.string(), &second));
  expectTrusted("stopped after the completion line", true, false);
  ASSERT_TRUE(clonerun::WriteTargetRecord(source, second, "uuid:B"));
  expectTrusted("stopped after the record", false, false);
  fs::rename(tmp, etc);
  expectTrusted("after the move", false, true);
  EXPECT_EQ(mwtest::ReadFile(etc), second);

  // A record that cannot be written leaves the one before whole; one that
  // cannot be read vouches for nothing.
  const fs::path written = system() / "etc" / clonerun::SourceFileName("QCTargetNew-", source);
  fs::create_directory(written);
  EXPECT_FALSE(clonerun::WriteTargetRecord(source, first, "uuid:A"));
  fs::remove(written);
  expectTrusted("after a record that could not be written", false, true);
  fs::remove(record);
  fs::create_directory(record);
  expectTrusted("a record that cannot be read", false, false);
}

// Before a run writes a target, the records that name it stop vouching for
// it: those of the other sources, and before an erase the source's own as
// well. Records of other targets stay; with a target that cannot be told,
// every record that names one stops vouching. A record that cannot be
// written over stops the run, and is named.
TEST_F(CloneMarkers, ARunAboutToWriteATargetWithdrawsTheRecordsThatNameIt) {
  const std::string line = "completed 1797000000.123456789\n";
  const std::string longName(250, 'l');
  // Each source's last completed clone, and the target it wrote.
  const std::vector<std::pair<std::string, std::string>> records = {
      {"Mine", "uuid:A"}, {"Other", "uuid:A"}, {longName, "uuid:A"}, {"Elsewhere", "uuid:B"}};
  const struct {
    const char *what;
    std::string target;
    bool erasing;
    std::vector<std::string> stillVouching;
  } cases[] = {
      {"a run onto A", "uuid:A", false, {"Mine", "Elsewhere"}},
      {"a run onto A that erases it first", "uuid:A", true, {"Elsewhere"}},
      {"a run onto B", "uuid:B", false, {"Mine", "Other", longName}},
      {"a run onto a target that cannot be told", "", false, {"Mine"}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    for (const auto &[source, target] : records) {
      mwtest::WriteFile(system() / "etc" / clonerun::MarkerName(source), line);
      ASSERT_TRUE(clonerun::WriteTargetRecord(source, line, target));
    }
    std::string failures = "left over";
    ASSERT_TRUE(clonerun::WithdrawClaimsOn(c.target, "Mine", c.erasing, &failures));
    EXPECT_EQ(failures, "");
    for (const auto &[source, target] : records) {
      const bool expected = std::count(c.stillVouching.begin(), c.stillVouching.end(), source) > 0;
      const clonerun::Verdict v = clonerun::MarkerVouchesFor(source, target);
      EXPECT_EQ(v.trusted, expected) << source.substr(0, 20) << ": " << v.why;
      // It still names its run: the update says why it asks.
      if (!expected) {
        EXPECT_EQ(v.why, c.erasing ? "an erase of its target has started since"
                                   : "a run of another source has written its target since");
      }
    }
  }

  // A record that cannot be written over: the run must not go on, and the
  // record is named. A folder at a record's name is no record, and stays.
  for (const auto &[source, target] : records) ASSERT_TRUE(clonerun::WriteTargetRecord(source, line, target));
  fs::create_directory(system() / "etc" / "QCTarget-a folder");
  fs::create_directory(system() / "etc" / "QCTargetWrittenOver.new");
  std::string failures;
  EXPECT_FALSE(clonerun::WithdrawClaimsOn("uuid:A", "Mine", false, &failures));
  EXPECT_NE(failures.find(clonerun::TargetRecordPath("Other")), std::string::npos) << failures;
  EXPECT_EQ(failures.find("a folder"), std::string::npos) << failures;
  EXPECT_TRUE(clonerun::MarkerVouchesFor("Other", "uuid:A").trusted);
  fs::remove(system() / "etc" / "QCTargetWrittenOver.new");
  EXPECT_TRUE(clonerun::WithdrawClaimsOn("uuid:A", "Mine", false, &failures)) << failures;
  EXPECT_FALSE(clonerun::MarkerVouchesFor("Other", "uuid:A").trusted);
  EXPECT_TRUE(fs::is_directory(system() / "etc" / "QCTarget-a folder"));
}

TEST_F(CloneMarkers, ALongSourceNameFindsItsMarkerAtTheNextUpdate) {
  const std::string source(250, 's');
  AddVolume(source);
  mwtest::WriteFile(Volume(source) / "file.txt", "first\n");
  const std::string marker = clonerun::MarkerName(source);
  WMain &w = Open();
  answers_.Queue(Answer::Action);
  StartClone(w, source, "Sample Target");
  EXPECT_TRUE(fs::exists(system() / "tmp" / marker));
  ASSERT_TRUE(WaitForRunEnd(w));
  EXPECT_EQ(answers_.Transcript().back().message, globals::kCloneComplete());
  EXPECT_TRUE(fs::exists(system() / "etc" / marker));
  EXPECT_FALSE(fs::exists(system() / "tmp" / marker));

  // The update asks nothing: it finds the marker and copies what changed.
  crtest::SetTimes(system() / "etc" / marker, time(nullptr) - 60);
  mwtest::WriteFile(Volume(source) / "file.txt", "second\n");
  answers_.Queue(Answer::Action);
  StartClone(w, source, "Sample Target", true);
  ASSERT_TRUE(WaitForRunEnd(w));
  EXPECT_EQ(answers_.Transcript().back().message, globals::kCloneComplete());
  EXPECT_EQ(answers_.Transcript().size(), 2u);
  EXPECT_NE(Log().find("-camF -n \"" + (system() / "etc" / marker).string() + "\""), std::string::npos) << Log();
  EXPECT_EQ(mwtest::ReadFile(Volume("Sample Target") / "file.txt"), "second\n");
}

// A file of the user's linked in at the marker's name beforehand (the
// folder is everyone's): the clone still runs, but the file keeps its text
// and does not become the marker.
TEST_F(CloneMarkers, ALinkPlantedAtTheMarkersNameIsLeftAlone) {
  mwtest::WriteFile(Volume("Sample Source") / "file.txt", "first\n");
  const fs::path precious = scratch() / "precious.txt";
  mwtest::WriteFile(precious, "keep me\n");
  const fs::path marker = system() / "tmp" / clonerun::MarkerName("Sample Source");
  fs::create_directories(marker.parent_path());
  ASSERT_EQ(link(precious.c_str(), marker.c_str()), 0);
  WMain &w = Open();
  answers_.Queue(Answer::Action);
  StartClone(w, "Sample Source", "Sample Target");
  ASSERT_TRUE(WaitForRunEnd(w));
  EXPECT_EQ(answers_.Transcript().back().message, globals::kCloneComplete());
  EXPECT_EQ(mwtest::ReadFile(Volume("Sample Target") / "file.txt"), "first\n");
  EXPECT_EQ(mwtest::ReadFile(precious), "keep me\n");
  EXPECT_FALSE(fs::exists(system() / "etc" / clonerun::MarkerName("Sample Source")));
  EXPECT_NE(Log().find("is not moved"), std::string::npos) << Log();
}

}  // namespace
