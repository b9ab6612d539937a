// Zelnor PC Program: theApp's InitInstance runs the program's life, then ExitInstance.
#include <QApplication>

#include <string>
#include <vector>

#include "app/pc_program_app.h"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  // The window hides to the tray; only ExitProgram ends the loop.
  QApplication::setQuitOnLastWindowClosed(false);
  std::vector<std::string> args(argv, argv + argc);
  theApp.SetCommandLine(std::move(args));
  theApp.InitInstance();
  return theApp.ExitInstance();
}
