// The application object, the event pump, the screen, the cursor and quit.
#pragma once
#include <functional>
#include <memory>
#include <string>

namespace fw {

namespace testing {
void ResetQuit();
}

class MenuBar;
class Window;

enum class Cursor { Arrow, Wait };

struct ScreenInfo {
  int Left = 0, Top = 0, Width = 0, Height = 0;
  int AvailableLeft = 0, AvailableTop = 0, AvailableWidth = 0, AvailableHeight = 0;
};

class Application {
 public:
  // Builds the Qt application; identifier is the reverse-domain name (it
  // also names the preferences file).
  Application(int& argc, char** argv, const std::string& identifier);
  ~Application();
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;

  // Runs the main loop and returns the exit code. Returns at once when Quit
  // already ran (the start-up may quit from inside the first window's Open).
  int Run();

  // Lets the event loop run for the full ms (not "until idle").
  void DoEvents(int ms);

  // Raises CancelClose(true) on the open windows (a true answer cancels the
  // quit), closes them and ends the main loop. Callers return themselves.
  void Quit(int exitCode = 0);
  bool QuitRequested() const { return quitRequested_; }
  int ExitCode() const { return exitCode_; }
  bool MainLoopRunning() const { return running_; }

  // Sets the cursor (no stacking: Arrow removes every override).
  void SetMouseCursor(Cursor c);
  Cursor MouseCursor() const { return cursor_; }
  void UseBusyCursor(bool) {}
  void YieldToNextThread();

  MenuBar* menuBar() const { return menuBar_; }
  void SetMenuBar(MenuBar* m) { menuBar_ = m; }

  std::string ShortVersion = "1.0";
  std::string NonReleaseVersion = "0";

  std::string Identifier() const { return identifier_; }
  std::string ExecutablePath() const;
  std::string ExecutableFolder() const;
  std::string CommandLine() const;
  // <exe dir>/Resources, else <exe dir>/../share/qelclone/Resources; the
  // setting QEL_RESOURCES wins.
  std::string ResourcesFolder() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::string identifier_;
  MenuBar* menuBar_ = nullptr;
  Cursor cursor_ = Cursor::Arrow;
  bool quitRequested_ = false;
  bool quitting_ = false;
  bool running_ = false;
  int exitCode_ = 0;
  friend class Window;
  friend void testing::ResetQuit();
};

Application& App();
bool AppExists();

ScreenInfo Screen(int index = 0);
int ScreenCount();

void Beep();

// The guarded pump: when inEventLoop is clear, sets it, lets the event loop
// run for ms and clears it; when it is set (a call from inside an event that
// an outer call delivers), only sleeps for ms and delivers nothing.
void GuardedDoEvents(bool& inEventLoop, int ms);

// Sleeps without delivering any event.
void SleepMs(int ms);

// Time of the layer's sleeps, timers and pumps, divided by the test clock's
// speed (1 outside tests).
int ScaledMs(int64_t ms);

// Diagnostics of the layer itself (a Run on a running thread, a timer that can
// never fire); the tool routes them to its debug log.
void LayerDebug(const std::string& line);
void SetLayerDebugSink(std::function<void(const std::string&)> sink);

// The system log (syslog, ident "qelCLONE").
void SystemLog(int level, const std::string& text);

// Localised named texts: "globals.kFormat" looked up in the localisation of
// the current language, else the English default.
std::string Localised(const std::string& fullName, const std::string& englishDefault);

// The logged-in user's name: the account name, or the full name (first GECOS
// field, else the account name).
std::string UserName(bool shortName);

// Brings the tool's front window to the front.
void SetAppToFrontmost();

}  // namespace fw
