// The tool's application object.
#pragma once

#include "app.h"

// The reverse-domain identifier; it also names the preferences file.
inline constexpr const char *kApplicationIdentifier = "org.qel.qelclone";

class App : public fw::Application {
 public:
  App(int &argc, char **argv);
};

// Creates the main window, whose Open event runs the tool's start-up.
void StartMainWindow();
