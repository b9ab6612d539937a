// The standalone server's application object: the log, one program per session, the start
// hidden in the tray, and the main window for the program's whole life.
#pragma once

#include <string>
#include <vector>

#include "shell/single_instance.h"
#include "srv_bool.h"

class CVelmar_SrvDlg;

class CVelmar_SrvApp {
 public:
  CVelmar_SrvApp();
  ~CVelmar_SrvApp();
  CVelmar_SrvApp(const CVelmar_SrvApp&) = delete;
  CVelmar_SrvApp& operator=(const CVelmar_SrvApp&) = delete;

  // The command line main() was given (argv[0] included); set before InitInstance.
  void SetCommandLine(std::vector<std::string> args) { m_args = std::move(args); }
  // Always FALSE: the program's life runs inside it.
  BOOL InitInstance();
  // The main window while InitInstance runs it, else null. GUI thread.
  CVelmar_SrvDlg* MainWnd() const { return m_pMainWnd; }

 private:
  std::vector<std::string> m_args;
  zelnor::shell::SingleInstance m_instance;
  CVelmar_SrvDlg* m_pMainWnd = nullptr;
};

// True when the command line asks for the start hidden in the tray: an argument that is
// exactly "-startup".
bool IsTrayStart(const std::vector<std::string>& args);

extern CVelmar_SrvApp theApp;
