/*
 * Tests WPerm, the password window, and EscapePassword. Before each test the fixture points the
 * state folder at a temporary folder for this process. It stores the SHA-256 hex digest of
 * kTestPassword as the password-hash setting and closes any WPerm or Debug window. Afterwards it
 * closes those windows again, empties both settings, forgets the kept password, removes the folder
 * and resets the globals. The tests cover acceptance on any of three tries, the feedback after a
 * refusal, quitting after three refusals, cancelling, a stored password, and keeping the password
 * out of both logs.
 */
#include "WPerm.h"

#include <QCryptographicHash>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <unistd.h>

#include "Debug.h"
#include "globals.h"
#include "privileges.h"
#include "settings.h"
#include "testing.h"

namespace fs = std::filesystem;

namespace {

// Blanks, quotes and shell characters must reach the password test unchanged.
const std::string kTestPassword = "s3cret pass'\"$;*\\";

class Authentication : public ::testing::Test {
 protected:
  void SetUp() override {
    globals::SetStartValues();
    // The process id keeps this folder apart from those of other test processes running at the
    // same time.
    state_ = fs::temp_directory_path() / ("wperm_state_" + std::to_string(::getpid()));
    fs::create_directories(state_);
    platform::SetSetting(platform::kStateFolder, state_.string());
    // The digest is taken of the plain password, not of its escaped form.
    const QByteArray digest =
        QCryptographicHash::hash(QByteArray::fromStdString(kTestPassword), QCryptographicHash::Sha256).toHex();
    platform::SetSetting(platform::kSudoPasswordHash, digest.toStdString());
    fw::testing::ResetQuit();
    if (fw::WinExists<WPerm>()) fw::Win<WPerm>().Close();
    if (fw::WinExists<Debug>()) fw::Win<Debug>().Close();
  }
  void TearDown() override {
    if (fw::WinExists<WPerm>()) fw::Win<WPerm>().Close();
    if (fw::WinExists<Debug>()) fw::Win<Debug>().Close();
    platform::SetSetting(platform::kSudoPasswordHash, "");
    platform::SetSetting(platform::kStateFolder, "");
    fw::ForgetPassword();
    fw::testing::ResetQuit();
    fs::remove_all(state_);
    globals::SetStartValues();
  }

  // Types the password and presses Authenticate.
  static void tryPassword(WPerm &w, const std::string &password) {
    w.efPasswd->SetText(password);
    w.PushButton1->Push();
  }

  fs::path state_;
};

TEST(PasswordEscape, EveryCharacterGetsABackslash) {
  const struct {
    std::string password, escaped;
  } cases[] = {
      {"", ""},
      {"abc", "\\a\\b\\c"},
      {"a b", "\\a\\ \\b"},
      {"\"$;'", "\\\"\\$\\;\\'"},
      {"\xc3\xa9t\xc3\xa9", "\\\xc3\xa9\\t\\\xc3\xa9"},  // été: whole characters
  };
  for (const auto &c : cases) {
    EXPECT_EQ(EscapePassword(c.password), c.escaped);
    // A backslash goes before every character, and a multi-byte UTF-8 character counts as one.
    // Unbackslash must undo the escaping exactly, and an empty password escapes to an empty
    // string.
    EXPECT_EQ(fw::Unbackslash(EscapePassword(c.password)), c.password);
  }
}

TEST_F(Authentication, RightPasswordOnAnyOfTheThreeTriesIsAccepted) {
  // wrongFirst runs from 0 to 2 wrong tries before the right one, so success on the first, second
  // and third try is each checked.
  for (int wrongFirst = 0; wrongFirst < 3; ++wrongFirst) {
    SCOPED_TRACE(wrongFirst);
    // The start values are reset on each pass, so Authenticated and passwd from the previous pass
    // do not carry over.
    globals::SetStartValues();
    WPerm &w = fw::Win<WPerm>();
    EXPECT_EQ(w.Title(), "Authenticate");
    EXPECT_EQ(w.efAuthuser->Text(), fw::UserName(false));
    for (int i = 0; i < wrongFirst; ++i) tryPassword(w, "wrong");
    EXPECT_EQ(w.FailedTries(), wrongFirst);
    tryPassword(w, kTestPassword);
    EXPECT_TRUE(w.IsClosed());
    EXPECT_TRUE(globals::Authenticated);
    // globals::passwd holds the escaped form, not the typed text.
    EXPECT_EQ(globals::passwd, EscapePassword(kTestPassword));
    // The retain box is checked and out of reach, so every success keeps it.
    EXPECT_TRUE(globals::Storepass);
    EXPECT_FALSE(fw::App().QuitRequested());
  }
}

TEST_F(Authentication, WrongPasswordBeepsShakesAndSelectsTheText) {
  WPerm &w = fw::Win<WPerm>();
  // The beep count and the left edge are read before the try, so the checks compare against them
  // rather than against fixed values.
  const int beeps = fw::testing::BeepCount();
  const int left = w.Left();
  tryPassword(w, "wrong");
  EXPECT_FALSE(w.IsClosed());
  EXPECT_FALSE(globals::Authenticated);
  EXPECT_TRUE(globals::passwd.empty());
  EXPECT_EQ(fw::testing::BeepCount(), beeps + 1);
  EXPECT_EQ(w.efPasswd->SelStart(), 0);
  // A length of 5 covers the whole of "wrong".
  EXPECT_EQ(w.efPasswd->SelLength(), 5);
  EXPECT_EQ(w.Timer1->Mode(), 2);
  EXPECT_EQ(w.Timer1->Period(), 50);

  // Six moves to alternate sides, then back home and the timer stops.
  const int expected[] = {left - 20, left + 20, left - 20, left + 20, left - 20, left + 20, left};
  // Each Timer1_Action call is one step: with left at 100 the window goes to 80, 120, 80, 120, 80,
  // 120 and then back to 100, after which Mode() must read 0.
  for (int step : expected) {
    w.Timer1_Action();
    EXPECT_EQ(w.Left(), step);
  }
  EXPECT_EQ(w.Timer1->Mode(), 0);
}

TEST_F(Authentication, PressAfterThirdRefusalQuitsEvenWithTheRightPassword) {
  WPerm &w = fw::Win<WPerm>();
  for (int i = 0; i < 3; ++i) tryPassword(w, "wrong " + std::to_string(i));
  // The window stays open after the third refusal ...
  EXPECT_FALSE(w.IsClosed());
  EXPECT_FALSE(fw::App().QuitRequested());
  // After three refusals the count stays at 3 and the window waits for one more press.
  EXPECT_EQ(w.FailedTries(), 3);
  // ... and the next press ends the tool.
  tryPassword(w, kTestPassword);
  EXPECT_TRUE(fw::App().QuitRequested());
  EXPECT_FALSE(globals::Authenticated);
  EXPECT_TRUE(globals::passwd.empty());
  // The check passes either when the same window is now closed or when Win<WPerm>() hands out a
  // different window.
  EXPECT_TRUE(fw::Win<WPerm>().IsClosed() || &fw::Win<WPerm>() != &w);
}

TEST_F(Authentication, CancelLeavesTheToolUnauthenticated) {
  WPerm &w = fw::Win<WPerm>();
  w.efPasswd->SetText(kTestPassword);
  w.PushButton2->Push();
  EXPECT_TRUE(w.IsClosed());
  EXPECT_FALSE(globals::Authenticated);
  EXPECT_FALSE(fw::App().QuitRequested());
}

TEST_F(Authentication, StoredPasswordIsUsedWithoutAsking) {
  // With Storepass set and an escaped password already in globals::passwd, creating the window
  // must close it at once and leave the tool authenticated.
  globals::Storepass = true;
  globals::passwd = EscapePassword(kTestPassword);
  WPerm &w = fw::Win<WPerm>();
  EXPECT_TRUE(w.IsClosed());
  EXPECT_TRUE(globals::Authenticated);
}

TEST_F(Authentication, PasswordNeverReachesTheLogs) {
  std::string systemLog;
  // The sink appends every system log line to a local string, so it is removed before the checks
  // and before systemLog goes out of scope.
  fw::testing::SetSystemLogSink([&](int, const std::string &text) { systemLog += text + "\n"; });
  fw::Win<Debug>().DebugEnabled = true;
  WPerm &w = fw::Win<WPerm>();
  tryPassword(w, "wrong horse");
  tryPassword(w, kTestPassword);
  fw::testing::SetSystemLogSink(nullptr);
  const std::string log = fw::Win<Debug>().Output->Text();
  // The debug log must show the mask where the escaped password would be, which proves the line
  // was written with the debug output on.
  EXPECT_NE(log.find(std::string("Escaped passwd = ") + fw::kPasswordMask), std::string::npos) << log;
  // Neither log may contain a piece of the wrong password, the start of the right one, or the
  // escaped form of that start.
  for (const std::string &secret : {std::string("horse"), std::string("s3cret"), EscapePassword("s3cret")}) {
    EXPECT_EQ(log.find(secret), std::string::npos) << log;
    EXPECT_EQ(systemLog.find(secret), std::string::npos) << systemLog;
  }
}

}  // namespace
