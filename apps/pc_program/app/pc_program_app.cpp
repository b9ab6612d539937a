#include "app/pc_program_app.h"

#include <QApplication>
#include <QMetaObject>

#include <arpa/inet.h>

#include <cstdio>

#include "shell/signal_exit.h"
#include "app/updater_dlg.h"
#include "dbgout/dbgout.h"
#include "forms/google_oauth.h"
#include "instance/instance.h"
#include "main_dlg/main_dlg.h"
#include "net/net.h"
#include "process/process.h"
#include "shell/icon_resource.h"
#include "shell/message_box.h"
#include "shell/single_instance.h"
#include "skin/wnd_shadow.h"
#include "sysinfo/sysinfo.h"
#include "zelnorlib/zelnorlib.h"

#ifndef ZELNOR_PC_PROGRAM_VERSION
#define ZELNOR_PC_PROGRAM_VERSION "0.0.0.0"
#endif

namespace inst = zelnor::platform::instance;

CZelnorPCProgramApp theApp;

namespace {

std::wstring W(const QString& s) { return s.toStdWString(); }

}  // namespace

VersionQuad ParseVersionQuad(const QString& text) {
  VersionQuad v;
  const QByteArray bytes = text.toUtf8();
  std::sscanf(bytes.constData(), "%d.%d.%d.%d", &v.major, &v.minor, &v.build, &v.revision);
  for (int* part : {&v.major, &v.minor, &v.build, &v.revision}) {
    if (*part < 0) *part = 0;
  }
  return v;
}

bool ShouldOfferUpdate(const QString& binaryVersion, const QString& serverVersion, int autoUpdate) {
  return ParseVersionQuad(binaryVersion) < ParseVersionQuad(serverVersion) && autoUpdate == 1;
}

std::vector<uint32_t> FirstLocalIPv4(const std::vector<uint32_t>& sortedTable) {
  const uint32_t loopback = htonl(0x7F000001u);
  for (uint32_t addr : sortedTable) {
    if (addr != loopback && addr != 0) return {addr};
  }
  return {};
}

QString ShortenComputerName(const QString& name) {
  if (name.size() > 16) return name.left(13) + QStringLiteral("...");
  return name;
}

QString GetComputerNameShort() {
  return ShortenComputerName(QString::fromStdString(zelnor::platform::GetSysInfo().ComputerName()));
}

CZelnorPCProgramApp::CZelnorPCProgramApp()
    : m_ReqCommunicator(m_ConnectedDeviceInfo), m_StringTable(GetAppStringTable()) {
  m_strServerVersion = QStringLiteral("0.0.0.0");
  const zelnor::platform::WinVersionProfile profile = zelnor::platform::GetSysInfo().Version();
  m_osMajor = profile.reportedMajor;
  m_osMinor = profile.reportedMinor;
}

CZelnorPCProgramApp::~CZelnorPCProgramApp() = default;

BOOL CZelnorPCProgramApp::InitInstance() {
  static constexpr char kFn[] = "CZelnorPCProgramApp::InitInstance";
  DbgOut(DBG_UI, DBG_TRACE, kFn, __LINE__, 1, L"Zelnor UI Start >>>>");
  // The name the desktop shows for the program: its tray item's title, its notifications'
  // sender (Qt takes both from here, else the executable's name).
  QCoreApplication::setApplicationName(QStringLiteral("Zelnor PC Program"));
  // Every window of the program carries its icon in the window list and Alt+Tab, also those
  // that show before the main window (the update question) or without an owner.
  QApplication::setWindowIcon(LoadIconResource(IDR_MAINFRAME));

  // From the first moment a termination signal (log-off, shutdown, kill) ends the program in
  // order, whatever question is open: before the window's loop runs by ending the loop that asks
  // (nothing further starts), afterwards through the window's exit.
  m_bEndRequested = false;
  m_bWindowRunning = false;
  InstallExitSignals([this] {
    CZelnorPCProgramDlg* wnd = GetMainWnd();
    if (m_bWindowRunning && wnd) {
      wnd->ExitProgram(TRUE);
      return;
    }
    m_bEndRequested = true;
    // Not quit(): without the application's loop running it does nothing.
    QCoreApplication::exit(0);
  });
  const BOOL result = RunInstance();
  InstallExitSignals({});
  return result;
}

BOOL CZelnorPCProgramApp::RunInstance() {
  static constexpr char kFn[] = "CZelnorPCProgramApp::InitInstance";
  // One program per session (the standalone server shares the name).
  const zelnor::shell::SingleInstance::Claim claim = m_instance.Take(kInstanceName, kMainWindowTitle);
  if (claim == zelnor::shell::SingleInstance::Claim::OtherWithoutWindow) {
    DbgOut(DBG_UI, DBG_ERR, kFn, __LINE__, 1, L"pWndPrev is null. already started application");
    return FALSE;
  }
  if (claim == zelnor::shell::SingleInstance::Claim::OtherShown) {
    inst::PostInstanceMessage(kInstanceName, kMainWindowTitle, UM_DUPLICATE_EXECUTION, 0, 0);
    return FALSE;
  }

  if (!m_strModulePathOverride.isEmpty()) {
    m_strModulePath = m_strModulePathOverride;
  } else {
    const QString exe = QString::fromStdString(zelnor::platform::process::SelfExePath());
    m_strModulePath = exe.left(exe.lastIndexOf(QLatin1Char('/')) + 1);
  }
  if (!m_strModulePath.endsWith(QLatin1Char('/'))) m_strModulePath += QLatin1Char('/');

  GatherBinaryVersion();
  GatherLanguageCodeXML(m_arrLanguageCode, m_strModulePath);
  GatherUpdateXML();
  GatherNoticeXML();

  if (!m_StringTable.InitStringTable(m_strModulePath + QStringLiteral("string/string_table.xml"))) {
    AfxMessageBox(QStringLiteral(
        "The application configuration is incorrect. Reinstalling the application may fix the problem."));
    DbgOut(DBG_UI, DBG_ERR, kFn, __LINE__, 1, L"Fail to make StringTable");
    return FALSE;
  }
  m_StringTable.SetLanguage(m_UserSetting.m_UserSetting.Language);

  if (ShouldOfferUpdate(m_strBinaryVersion, m_strServerVersion, m_UserSetting.m_UserSetting.AutoUpdate)) {
    CUpdaterDlg updater;
    if (updater.DoModal() == IDOK) return FALSE;  // the installer runs; so must not we
    if (m_bEndRequested) return FALSE;
  }

  GatherLocalIPv4();

  const int pushed = m_UserSetting.SendNotiToCore();
  if (pushed < 0) {
    DbgOut(DBG_UI, DBG_ERR, kFn, __LINE__, 1, L"SendNotiToCore() Fail. ErrorCode : %d", pushed);
  }

  BOOL trayOnly = FALSE;
  for (const std::string& arg : m_args) {
    if (arg == "-startup") {
      trayOnly = TRUE;
      std::fputs("[CVelmar_SrvApp::InitInstance] Tray Mode (for startup arg).\n", stderr);
      ZelnorLibiDeviceDrvRefresh();
      break;
    }
  }

  CWndShadow::Initialize();

  auto* dlg = new CZelnorPCProgramDlg();
  dlg->m_bTrayOnly = trayOnly;
  SetMainWnd(dlg);
  if (dlg->Create()) {
    // A second start reaches us through the listener; its requests run on the GUI thread.
    m_instance.Listen(
        kInstanceName, kMainWindowTitle,
        // tray-only mode keeps it hidden until UM_DUPLICATE_EXECUTION
        [this] { zelnor::shell::ShowAndActivate(GetMainWnd()); },
        [this](uint32_t msg, uint64_t wParam, int64_t lParam) {
          PostUmMessage(GetMainWnd(), msg, static_cast<WPARAM>(wParam), static_cast<LPARAM>(lParam));
        });
    if (m_bEndRequested) {
      dlg->ExitProgram(TRUE);
    } else {
      m_bWindowRunning = true;
      QApplication::exec();
      m_bWindowRunning = false;
    }
    m_instance.StopListening();
  }
  // The core has stopped (or never started): nobody posts to the window any more.
  SetMainWnd(nullptr);
  delete dlg;
  return FALSE;
}

int CZelnorPCProgramApp::ExitInstance() {
  DbgOut(DBG_UI, DBG_TRACE, "CZelnorPCProgramApp::ExitInstance", __LINE__, 1, L"Zelnor UI End <<<<<<");
  CGoogleOAuth::logoutGoogleAccount();
  return 0;
}

void CZelnorPCProgramApp::GatherBinaryVersion() {
  m_strBinaryVersion = QStringLiteral(ZELNOR_PC_PROGRAM_VERSION);
  DbgOut(DBG_UI, DBG_TRACE, "CZelnorPCProgramApp::GatherBinaryVersion", __LINE__, 1,
         L"Zelnor PC Program Version : %s", W(m_strBinaryVersion).c_str());
}

void CZelnorPCProgramApp::GatherLocalIPv4() {
  std::vector<uint32_t> table;
  for (const auto& row : zelnor::platform::net::GetIpAddrTable()) table.push_back(row.addr);
  m_arrLocalIPv4 = FirstLocalIPv4(table);
}
