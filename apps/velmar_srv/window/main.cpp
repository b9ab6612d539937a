// Zelnor Windows Server: theApp's InitInstance runs the program's life.
#include <QApplication>

#include <string>
#include <vector>

#include "srv_app.h"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  // The window hides to the tray; only the program's end closes the loop.
  QApplication::setQuitOnLastWindowClosed(false);
  theApp.SetCommandLine(std::vector<std::string>(argv, argv + argc));
  theApp.InitInstance();
  return 0;
}
