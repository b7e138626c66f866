/*
 * Wraps QApplication as the framework's Application, which App() reaches through a global pointer
 * that the constructor sets and the destructor clears. Quit asks every open window whether it may
 * close, then closes them, ends shells and posts an exit to a running loop; Run then returns the
 * requested code. Timed waits pass through ScaledMs, so tests can speed time up with SetTimeScale.
 * The file also loads localised texts, reports screens and user names, and sends log lines to
 * syslog or a test sink.
 */
#include "app.h"

#include <pwd.h>
#include <syslog.h>
#include <unistd.h>

#include <QApplication>
#include <QCursor>
#include <QFont>
#include <QEventLoop>
#include <QScreen>
#include <QTimer>
#include <QWidget>

#include <chrono>
#include <climits>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "automation.h"
#include "controls.h"
#include "settings.h"
#include "shell.h"
#include "testing.h"
#include "window.h"

namespace fw {
namespace {

Application* g_app = nullptr;
double g_speed = 1.0;
int g_beeps = 0;
std::function<void(const std::string&)> g_layerDebug;
std::function<void(int, const std::string&)> g_syslogSink;
std::vector<std::string> g_args;

}  // namespace

struct Application::Impl {
  std::unique_ptr<QApplication> qapp;
};

Application::Application(int& argc, char** argv, const std::string& identifier)
    : impl_(std::make_unique<Impl>()), identifier_(identifier) {
  // The arguments are copied before QApplication is built, since Qt removes the options it handles
  // from argc and argv.
  for (int i = 0; i < argc; ++i) g_args.emplace_back(argv[i]);
  // A QApplication that already exists is reused; impl_->qapp then stays empty and never destroys
  // it.
  if (QApplication::instance() == nullptr) impl_->qapp = std::make_unique<QApplication>(argc, argv);
  // The reminder window may close while the main window is hidden; the tool
  // decides itself when to end.
  QApplication::setQuitOnLastWindowClosed(false);
  // Controls without a font of their own, dialogs and menus use the system
  // font at its pixel size, so texts fit the boxes the windows give them.
  QFont font = QApplication::font();
  font.setPixelSize(kSystemFontSize);
  QApplication::setFont(font);
  g_app = this;
  // g_app is already set when automation starts, so App() is usable from there.
  StartAutomationFromSettings();
}

Application::~Application() {
  Shell::TerminateAll(true);
  for (Window* w : WindowAccess::OpenWindows())
    if (!w->IsClosed()) w->Close();
  WindowAccess::SweepClosed(true);
  g_app = nullptr;
}

int Application::Run() {
  // After a Quit called before Run, the requested code is returned without entering the loop.
  if (quitRequested_) return exitCode_;
  running_ = true;
  int rc = QApplication::exec();
  running_ = false;
  // After a Quit, the stored code takes precedence over the result of exec.
  return quitRequested_ ? exitCode_ : rc;
}

void Application::DoEvents(int ms) {
  int scaled = ScaledMs(ms);
  QEventLoop loop;
  // ScaledMs gives 0 only for ms <= 0, so DoEvents(0) runs pending events once; a positive wait
  // runs a nested loop for at least 1 scaled millisecond.
  if (scaled <= 0) {
    loop.processEvents(QEventLoop::AllEvents);
    return;
  }
  QTimer::singleShot(scaled, Qt::PreciseTimer, &loop, &QEventLoop::quit);
  loop.exec();
}

void GuardedDoEvents(bool& inEventLoop, int ms) {
  // A nested call sleeps instead of starting a second event loop; the flag belongs to the caller.
  if (inEventLoop) {
    SleepMs(ms);
    return;
  }
  inEventLoop = true;
  App().DoEvents(ms);
  inEventLoop = false;
}

void Application::Quit(int exitCode) {
  // quitting_ turns away a Quit that comes again while windows are being asked.
  if (quitting_ || quitRequested_) return;
  quitting_ = true;
  std::vector<Window*> open = WindowAccess::OpenWindows();
  for (Window* w : open) {
    // One refusal abandons the quit before any window has been closed.
    if (!w->IsClosed() && w->Event_CancelClose(true)) {
      quitting_ = false;
      return;
    }
  }
  quitRequested_ = true;
  exitCode_ = exitCode;
  for (Window* w : open)
    if (!w->IsClosed()) w->Close();
  Shell::TerminateAll(false);
  quitting_ = false;
  // The exit is queued so that it takes effect once control returns to exec; when the loop is not
  // running, Run reads quitRequested_ instead.
  if (running_) QMetaObject::invokeMethod(qApp, [exitCode] { QApplication::exit(exitCode); }, Qt::QueuedConnection);
}

void Application::SetMouseCursor(Cursor c) {
  if (c == Cursor::Wait) {
    // The wait cursor is pushed only once, and any other cursor pops every override, so a single
    // reset undoes repeated Wait calls.
    if (QApplication::overrideCursor() == nullptr) QApplication::setOverrideCursor(QCursor(Qt::WaitCursor));
  } else {
    while (QApplication::overrideCursor() != nullptr) QApplication::restoreOverrideCursor();
  }
  cursor_ = c;
}

void Application::YieldToNextThread() { QCoreApplication::processEvents(QEventLoop::AllEvents); }

std::string Application::ExecutablePath() const { return QCoreApplication::applicationFilePath().toStdString(); }
std::string Application::ExecutableFolder() const { return QCoreApplication::applicationDirPath().toStdString(); }

std::string Application::CommandLine() const {
  std::string s;
  for (const auto& a : g_args) s += (s.empty() ? "" : " ") + a;
  return s;
}

std::string Application::ResourcesFolder() const {
  std::string env = platform::Setting("QEL_RESOURCES");
  if (!env.empty()) return env;
  std::string dir = ExecutableFolder();
  // The order is QEL_RESOURCES, then Resources beside the executable, then
  // ../share/qelclone/Resources. If neither folder exists, the first path is returned anyway.
  for (const std::string& c : {dir + "/Resources", dir + "/../share/qelclone/Resources"})
    if (access(c.c_str(), F_OK) == 0) return c;
  return dir + "/Resources";
}

// Requires a live Application; callers that may run without one check AppExists first.
Application& App() { return *g_app; }
bool AppExists() { return g_app != nullptr; }

ScreenInfo Screen(int index) {
  ScreenInfo s;
  QList<QScreen*> screens = QGuiApplication::screens();
  // An index out of range gives a default-constructed ScreenInfo.
  if (index < 0 || index >= screens.size()) return s;
  QRect g = screens[index]->geometry(), a = screens[index]->availableGeometry();
  s.Left = g.x(), s.Top = g.y(), s.Width = g.width(), s.Height = g.height();
  s.AvailableLeft = a.x(), s.AvailableTop = a.y(), s.AvailableWidth = a.width(), s.AvailableHeight = a.height();
  return s;
}

int ScreenCount() { return static_cast<int>(QGuiApplication::screens().size()); }

void Beep() {
  ++g_beeps;
  QApplication::beep();
}

int ScaledMs(int64_t ms) {
  if (ms <= 0) return 0;
  // With speed 4, 10 ms gives ceil(2.5) = 3; with speed 1000, 1 ms rounds up to 1. Very large
  // results are clamped to INT_MAX.
  double v = std::ceil(static_cast<double>(ms) / g_speed);
  if (v < 1) v = 1;
  return v > INT_MAX ? INT_MAX : static_cast<int>(v);
}

void SleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ScaledMs(ms))); }

void LayerDebug(const std::string& line) {
  if (g_layerDebug) g_layerDebug(line);
}
void SetLayerDebugSink(std::function<void(const std::string&)> sink) { g_layerDebug = std::move(sink); }

void SystemLog(int level, const std::string& text) {
  if (g_syslogSink) {
    g_syslogSink(level, text);
    return;
  }
  // Levels 1000 to 1007 map to syslog priorities 0 to 7, so 1003 gives LOG_ERR; any other level is
  // logged as LOG_NOTICE.
  int priority = level >= 1000 && level <= 1007 ? level - 1000 : LOG_NOTICE;
  openlog("qelCLONE", LOG_PID, LOG_USER);
  syslog(priority, "%s", text.c_str());
}

namespace {

std::string Unescape(const std::string& v) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    if (v[i] == '\\' && i + 1 < v.size()) {
      char n = v[++i];
      out += n == 'r' ? '\r' : n == 'n' ? '\n' : n == 't' ? '\t' : n;
    } else {
      out += v[i];
    }
  }
  return out;
}

std::map<std::string, std::string> LoadTexts(const std::string& file) {
  std::map<std::string, std::string> texts;
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    // Handles files saved with CRLF line ends.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    size_t eq = line.find('=');
    // The split is at the first "=", so a value may contain "="; a later duplicate key overrides
    // an earlier one.
    if (eq != std::string::npos) texts[line.substr(0, eq)] = Unescape(line.substr(eq + 1));
  }
  return texts;
}

}  // namespace

// Texts of the current language: <Resources>/<language>.lproj/Texts.txt,
// lines "globals.kFormat=Format\r" (\r, \n, \t and \\ escaped).
std::string Localised(const std::string& fullName, const std::string& englishDefault) {
  static std::string loadedFrom;
  static std::map<std::string, std::string> texts;
  // Before an Application exists, the English default is returned.
  if (!AppExists()) return englishDefault;
  // QEL_LANGUAGE takes precedence; otherwise the first two letters of LANG ("de_DE.UTF-8" gives
  // "de"), and "en" when LANG is unset.
  std::string lang = platform::Setting("QEL_LANGUAGE", platform::Setting("LANG", "en").substr(0, 2));
  std::string file = App().ResourcesFolder() + "/" + lang + ".lproj/Texts.txt";
  // Texts are cached by file path and reloaded only when the language or the resources folder
  // changes; a missing file gives an empty map and English defaults.
  if (file != loadedFrom) {
    texts = LoadTexts(file);
    loadedFrom = file;
  }
  auto it = texts.find(fullName);
  return it == texts.end() ? englishDefault : it->second;
}

std::string UserName(bool shortName) {
  struct passwd pw, *res = nullptr;
  char buf[4096];
  if (getpwuid_r(getuid(), &pw, buf, sizeof buf, &res) != 0 || res == nullptr) return "";
  std::string account = pw.pw_name ? pw.pw_name : "";
  if (shortName) return account;
  std::string gecos = pw.pw_gecos ? pw.pw_gecos : "";
  // The full name is the first comma-separated field of GECOS, falling back to the account name
  // when it is empty.
  gecos = gecos.substr(0, gecos.find(','));
  return gecos.empty() ? account : gecos;
}

void SetAppToFrontmost() {
  Window* w = WindowAccess::FrontWindow();
  if (w != nullptr && w->widget() != nullptr) {
    w->widget()->raise();
    w->widget()->activateWindow();
  }
}

namespace testing {

// A speed of zero or below resets the scale to 1.
void SetTimeScale(double speed) { g_speed = speed > 0 ? speed : 1.0; }
double TimeScale() { return g_speed; }
void SetSystemLogSink(std::function<void(int, const std::string&)> sink) { g_syslogSink = std::move(sink); }
int BeepCount() { return g_beeps; }
// Lets a test call Run again after a Quit.
void ResetQuit() {
  if (g_app != nullptr) {
    g_app->quitRequested_ = false;
    g_app->exitCode_ = 0;
  }
}

TemporaryHome::TemporaryHome(const std::string& prefix)
    : path_((std::filesystem::temp_directory_path() / (prefix + std::to_string(::getpid()))).string()) {
  std::error_code ec;
  std::filesystem::create_directories(path_, ec);
  setenv("HOME", path_.c_str(), 1);
  // These are cleared so that StateFolder and other folders derived from settings follow the new
  // HOME.
  for (const char* name : {"XDG_CONFIG_HOME", "XDG_STATE_HOME", "XDG_DESKTOP_DIR", platform::kStateFolder})
    unsetenv(name);
  // Qt makes a runtime folder of its own in /tmp where none is set; the
  // tests' is in their HOME.
  const std::string runtime = path_ + "/runtime";
  std::filesystem::create_directory(runtime, ec);
  // Owner-only access, as the XDG runtime folder requires.
  std::filesystem::permissions(runtime, std::filesystem::perms::owner_all, ec);
  setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
}

TemporaryHome::~TemporaryHome() {
  std::error_code ec;
  // Only the folder is removed; HOME and XDG_RUNTIME_DIR keep pointing at it.
  std::filesystem::remove_all(path_, ec);
}

}  // namespace testing
}  // namespace fw
