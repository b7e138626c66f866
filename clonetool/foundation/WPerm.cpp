/*
 * Runs the administrator password window. Event_Open fills in the user name, and when a password
 * is already kept it renews the privileges with it and closes at once. Otherwise
 * PushButton1_Action clears the cached credentials and tests the typed password with a privilege
 * refresh. It then either keeps the password escaped in the shared state or counts the failure and
 * shakes the window through Timer1. The sudoReset timer, started from the retain check box, renews
 * the privileges with the kept password every three minutes.
 */
#include "WPerm.h"

#include "CarbonDeclares.h"
#include "Debug.h"
#include "globals.h"
#include "pictures.h"
#include "privileges.h"
#include "shell.h"
#include "text.h"

std::string EscapePassword(const std::string &password) {
  std::string escaped;
  // Whole characters, so that a multi-byte character keeps its bytes together.
  for (int i = 1; i <= fw::Len(password); ++i) escaped += "\\" + fw::Mid(password, i, 1);
  return escaped;
}

namespace {
// The size of every text in the window but the note, which keeps the
// system's default size.
constexpr int kControlSize = 12;
}  // namespace

void WPerm::Layout() {
  SetFrame(fw::FrameKind::Document);
  SetTitle("Authenticate");
  SetSize(478, 240);
  SetResizable(false);
  SetCloseBox(true);
  SetMinimizeBox(true);
  SetMaximizeBox(false);
}

void WPerm::CreateControls() {
  StaticText3 = Add<fw::StaticText>("StaticText3", 87, 14, 371, 99);
  StaticText3->SetMultiline(true);
  StaticText3->SetText(
      "qelCLONE requires that you type your passphrase.  If the user name shown is not the administrative "
      "account, please use that account instead of the name shown.");

  Canvas1 = Add<fw::Canvas>("Canvas1", 20, 20, 48, 48);
  Canvas1->SetBackdrop(pictures::CLONE48());
  Canvas1->SetAcceptFocus(false);

  StaticText1 = Add<fw::StaticText>("StaticText1", 44, 126, 175, 20);
  StaticText1->SetText("Name:");
  StaticText1->SetTextAlign(2);
  StaticText1->SetFont("System", kControlSize);

  efAuthuser = Add<fw::TextField>("efAuthuser", 223, 125, 211, 21);
  efAuthuser->SetReadOnly(true);
  efAuthuser->SetFont("System", kControlSize);

  StaticText2 = Add<fw::StaticText>("StaticText2", 44, 156, 175, 21);
  StaticText2->SetText("Password or Phrase:");
  StaticText2->SetTextAlign(2);
  StaticText2->SetFont("System", kControlSize);

  efPasswd = Add<fw::TextField>("efPasswd", 223, 155, 211, 22);
  efPasswd->SetPassword(true);
  efPasswd->SetFont("System", kControlSize);

  PushButton2 = Add<fw::PushButton>("PushButton2", 246, 200, 91, 20);
  PushButton2->SetCaption("Cancel");
  PushButton2->SetFont("System", kControlSize);
  PushButton2->SetCancel(true);
  PushButton2->Action = [this] { PushButton2_Action(); };

  PushButton1 = Add<fw::PushButton>("PushButton1", 349, 200, 109, 20);
  PushButton1->SetCaption("Authenticate");
  PushButton1->SetFont("System", kControlSize);
  PushButton1->SetDefault(true);
  PushButton1->Action = [this] { PushButton1_Action(); };

  // Lies below the window's bottom edge: checked, and out of the user's reach.
  chkRetainPass = Add<fw::CheckBox>("chkRetainPass", 9, 260, 155, 20);
  chkRetainPass->SetCaption("Retain for Session");
  chkRetainPass->SetFont("System", kControlSize);
  chkRetainPass->SetValue(true);
  chkRetainPass->SetEnabled(false);
  chkRetainPass->SetVisible(false);
  chkRetainPass->SetHelpTag(
      "This will retain your USer and Password settings for the entire QEL session.  Please read the section on "
      "system security before enabling this option.");
  chkRetainPass->Action = [this] { chkRetainPass_Action(); };

  Timer1 = AddItem<fw::Timer>("Timer1");
  // Stopped (mode 0) until a failed test sets mode 2 and a 50 ms period; the 1000 ms given here is
  // replaced then.
  Timer1->SetMode(0);
  Timer1->SetPeriod(1000);
  Timer1->Action = [this] { Timer1_Action(); };

  sudoReset = AddItem<fw::Timer>("sudoReset");
  sudoReset->SetMode(0);
  // 180000 ms is three minutes between privilege renewals, once chkRetainPass_Action sets mode 2.
  sudoReset->SetPeriod(180000);
  sudoReset->Action = [this] { sudoReset_Action(); };
}

void WPerm::Event_Open() {
  const fw::ScreenInfo screen = fw::Screen();
  SetTop((screen.Height - Height()) / 3);
  SetLeft((screen.Width - Width()) / 2);
  CarbonDeclares::SetAppToFrontmost();
  Counter = 0;
  // A name set before opening is kept; only an empty field gets the current user's name.
  if (efAuthuser->Text().empty()) efAuthuser->SetText(CarbonDeclares::GetUserName(false));
  efPasswd->SetFocus();
  if (globals::Storepass) {
    // The stored password renews the privileges without asking; the answer
    // is not looked at.
    fw::RefreshPrivileges(fw::Unbackslash(globals::passwd));
    globals::Authenticated = true;
    Close();
  }
}

void WPerm::PushButton1_Action() {
  fw::Shell sh;
  // Cleared first, so that every path that does not pass the test below ends unauthenticated.
  globals::Authenticated = false;
  const std::string password = efPasswd->Text();
  const std::string escaped = EscapePassword(password);
  // The log shows that a password was tried, never the password.
  fw::Win<Debug>().Print(std::string("Escaped passwd = ") + fw::kPasswordMask);
  sh.Mode = 0;
  // Forget any cached credentials, so that the test below needs the password.
  sh.Execute("sudo -K");
  const fw::SudoResult test = fw::RefreshPrivileges(password);
  fw::Win<Debug>().Print(test.output);
  // Tests are judged only while fewer than three have failed; from then on Authenticated stays
  // false, and the quit below follows.
  if (Counter < 3) {
    if (test.exitCode != 0) {
      ++Counter;
      fw::Beep();
      // The shake restarts from step 0 around the current left edge, stepping every 50 ms.
      wiggle = 0;
      origx = Left();
      Timer1->SetPeriod(50);
      Timer1->SetMode(2);
      // Selects the text from its start, so that the next typing replaces the refused password.
      efPasswd->SetSelStart(0);
      efPasswd->SetSelLength(99);
      return;
    }
    globals::Authenticated = true;
    // The escaped form is kept; Event_Open and sudoReset_Action undo it with Unbackslash before
    // use.
    globals::passwd = escaped;
    if (chkRetainPass->Value()) globals::Storepass = true;
  }
  if (!globals::Authenticated) {
    // A press after the third refusal ends the tool.
    fw::App().Quit();
  }
  if (!IsClosed()) Close();
}

void WPerm::PushButton2_Action() {
  globals::Authenticated = false;
  Close();
}

void WPerm::chkRetainPass_Action() {
  if (chkRetainPass->Value()) {
    globals::Storepass = true;
    sudoReset->SetMode(2);
  } else {
    globals::Storepass = false;
    sudoReset->SetMode(0);
  }
}

void WPerm::sudoReset_Action() { fw::RefreshPrivileges(fw::Unbackslash(globals::passwd)); }

void WPerm::Timer1_Action() {
  // Steps 0 to 5 alternate 20 pixels left and right of origx; at step 6 the timer stops and the
  // window goes back to origx. At 50 ms a step, a shake lasts about 0.35 s.
  if (wiggle > 5) {
    Timer1->SetMode(0);
    SetLeft(origx);
    return;
  }
  SetLeft(wiggle % 2 == 0 ? origx - 20 : origx + 20);
  ++wiggle;
}
