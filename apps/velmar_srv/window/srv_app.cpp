#include "srv_app.h"

#include <QApplication>
#include <QCoreApplication>
#include <QDir>
#include <QPointer>

#include <cstdio>

#include "dbgout/dbgout.h"
#include "shell/icon_resource.h"
#include "shell/signal_exit.h"
#include "srv_dlg.h"
#include "srv_log.h"

CVelmar_SrvApp theApp;

bool IsTrayStart(const std::vector<std::string>& args) {
  for (const std::string& arg : args) {
    if (arg == "-startup") return true;
  }
  return false;
}

CVelmar_SrvApp::CVelmar_SrvApp() = default;
CVelmar_SrvApp::~CVelmar_SrvApp() = default;

BOOL CVelmar_SrvApp::InitInstance() {
  // The name the desktop shows for the program: its tray item's title, its notifications'
  // sender (Qt takes both from here, else the executable's name).
  QCoreApplication::setApplicationName(QStringLiteral("Zelnor Windows Server"));
  // Every window of the program carries its icon in the window list and Alt+Tab, also one
  // that shows without an owner.
  QApplication::setWindowIcon(LoadIconResource(IDR_SRV_TRAY));
  const std::string folder = GetLogFolder();
  InitLogFile(folder);
  WriteLog(L"[CVelmar_SrvApp::InitInstance] log dir: %S\n", folder.c_str());
  WriteLog(L"[CVelmar_SrvApp::InitInstance] work dir: %s\n", QDir::currentPath().toStdWString().c_str());

  // Only one of the server and the tray program runs: a second start shows the running window.
  if (m_instance.Take(kInstanceName, kMainWindowTitle) != zelnor::shell::SingleInstance::Claim::First) {
    WriteLog(L"[CVelmar_SrvApp::InitInstance] info: another process is running, closing current instance\n");
    return FALSE;
  }

  const bool tray = IsTrayStart(m_args);
  if (tray) std::fputs("[CVelmar_SrvApp::InitInstance] Tray Mode (for startup arg).\n", stderr);

  CVelmar_SrvDlg dlg;
  dlg.m_bStartInTray = tray ? TRUE : FALSE;
  m_pMainWnd = &dlg;
  // Requests of later starts and messages of other programs; the close request among them.
  m_instance.Listen(
      kInstanceName, kMainWindowTitle,
      [window = QPointer<CVelmar_SrvDlg>(&dlg)] {
        if (window) window->ShowRunningWindow();
      },
      [poster = dlg.Poster()](uint32_t msg, uint64_t wParam, int64_t lParam) mutable {
        poster.PostMessage(msg, static_cast<WPARAM>(wParam), static_cast<LPARAM>(lParam));
      });
  // A termination signal ends the program as the end of the session does.
  InstallExitSignals([&dlg] { dlg.PostMessage(WM_ENDSESSION, 1, 0); });
  dlg.DoModal();
  InstallExitSignals({});
  m_instance.StopListening();
  m_pMainWnd = nullptr;
  return FALSE;
}
