// Every window and popup the program opens, by name, each opened the way the program opens it:
// for tests and demonstrations that need one of them on screen (the end with a window open).
// A new window class gets its entry here; a test checks that every window class of the
// program's sources has one.
#pragma once

#include <functional>
#include <string>
#include <typeinfo>
#include <vector>

class CZelnorPCProgramDlg;

struct ProgramWindow {
  // What the program must have before it opens the window.
  enum class Needs {
    Nothing,
    Tablet,       // a connected tablet (the Disconnect question)
    UpdateOffer,  // an update document that offers a newer version: asked at start
    Network,      // a network: offline the Google form opens no sign-in window
  };
  std::string name;
  // The classes of the windows it shows, as WindowClassName names them: the window and the
  // pages it holds.
  std::vector<std::string> classNames;
  Needs needs = Needs::Nothing;
  // Opens it over the running main window; empty for a window the program opens by itself
  // before its main window (the start-up update question). Returns at once or once the
  // window's loop has ended.
  std::function<void(CZelnorPCProgramDlg&)> open;
};

// The class name of a window object as ProgramWindow::className gives it.
std::string WindowClassName(const std::type_info& type);

const std::vector<ProgramWindow>& ProgramWindows();
