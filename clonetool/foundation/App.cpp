#include "App.h"

#include "Debug.h"

#ifndef QELCLONE_VERSION
#define QELCLONE_VERSION "1.0"
#endif
#ifndef QELCLONE_BUILD
#define QELCLONE_BUILD "1"
#endif

App::App(int &argc, char **argv) : fw::Application(argc, argv, kApplicationIdentifier) {
  ShortVersion = QELCLONE_VERSION;
  NonReleaseVersion = QELCLONE_BUILD;
  // The layer's own diagnostics belong in the tool's debug log. A debug
  // window made only for them would record nothing (logging starts off), so
  // none is made, also not while the program winds down.
  fw::SetLayerDebugSink([](const std::string &line) {
    if (fw::WinExists<Debug>()) fw::Win<Debug>().Print(line);
  });
}
