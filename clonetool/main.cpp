// qelCLONE: the shared state takes its start values, the application object
// gets its menu bar, and the main window's Open event runs the start-up.
#include "App.h"
#include "MenuBar1.h"
#include "globals.h"

int main(int argc, char **argv) {
  globals::SetStartValues();
  App app(argc, argv);
  app.SetMenuBar(&MenuBar1::Get());
  StartMainWindow();
  return app.Run();
}
