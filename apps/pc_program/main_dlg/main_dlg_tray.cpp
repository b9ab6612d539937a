#include "main_dlg/main_dlg.h"

#include <QAction>
#include <QMenu>
#include <QTimer>

#include "app/pc_program_app.h"
#include "dbgout/dbgout.h"
#include "forms/home_form_dlg.h"
#include "shell/icon_resource.h"
#include "shell/single_instance.h"

namespace {

// Texts as the shell keeps them: at most `units` UTF-16 units, never half a surrogate pair.
QString CutText(const QString& text, int units) {
  if (text.size() <= units) return text;
  QString cut = text.left(units);
  if (!cut.isEmpty() && cut.back().isHighSurrogate()) cut.chop(1);
  return cut;
}

constexpr int kToolTipUnits = 127;
constexpr int kBalloonTextUnits = 255;
constexpr int kBalloonTitleUnits = 63;
constexpr int kBalloonTimeoutMs = 500;


// "T00051" naming the connected tablet, or "T00008" when none is.
QString ClientToolTip() {
  const CConnectedDeviceInfo& info = theApp.m_ConnectedDeviceInfo;
  QString name = info.m_bConnected ? info.m_strDeviceName : AppString("T00008");
  return AppString("T00051").replace(QStringLiteral("[CLIENT_NAME]"), name);
}

}  // namespace

void CZelnorPCProgramDlg::OnBnClickedButtonExit() {
  DbgOut(DBG_UI, DBG_TRACE, "CZelnorPCProgramDlg::OnBnClickedButtonExit", __LINE__, 0, L"Clicked  exit button");
  hide();
  ShowTrayTipMessage(AppString("T00020"), ClientToolTip());
}

void CZelnorPCProgramDlg::AddTrayIcon() {
  if (!m_pTray) m_pTray = CreateSystemTrayIcon();
  const QIcon icon = LoadIconResource(IDR_MAINFRAME);
  setWindowIcon(icon);
  if (!m_pTray) return;

  if (!m_pTrayMenu) {
    m_pTrayMenu = new QMenu(this);  // owned by the window
    connect(m_pTrayMenu, &QMenu::aboutToShow, this, [this] { BuildTrayMenu(); });
  }
  m_pTray->SetContextMenu(m_pTrayMenu);
  m_pTray->SetCallback([this](unsigned mouseMessage) { OnTrayNotify(IDR_MAINFRAME, mouseMessage); });

  // Disconnected, the caller sets the tooltip right after.
  const QString tip = theApp.m_ConnectedDeviceInfo.m_bConnected ? CutText(ClientToolTip(), kToolTipUnits) : QString();
  if (!m_pTray->Add(icon, tip)) {
    DbgOut(DBG_UI, DBG_ERR, "CZelnorPCProgramDlg::AddTrayIcon", __LINE__, 0, L"Shell_NotifyIcon(NIM_ADD) fail.");
  }
}

void CZelnorPCProgramDlg::SetTrayIconState(int connected, int overUsb) {
  if (!m_pTray) return;
  UINT id = IDI_TRAY_DISCONNECTED;
  if (connected == 1) id = overUsb == 1 ? IDI_TRAY_USB : IDI_TRAY_WIFI;
  m_pTray->SetIcon(LoadIconResource(id), static_cast<int>(id));
  UpdateTrayMenu();
}

void CZelnorPCProgramDlg::SetTrayToolTip(const QString& text) {
  if (!m_pTray) return;
  m_pTray->SetToolTip(CutText(text, kToolTipUnits));
  UpdateTrayMenu();
}

void CZelnorPCProgramDlg::UpdateTrayMenu() {
  if (m_bTrayMenuUpdatePosted) return;
  m_bTrayMenuUpdatePosted = true;
  // After the whole change: the connection's handler sets the icon before the tablet's state.
  QTimer::singleShot(0, this, [this] {
    m_bTrayMenuUpdatePosted = false;
    // A menu held open on the screen stays as it opened.
    if (!m_pTrayMenu || !m_pTrayMenu->isVisible()) BuildTrayMenu();
  });
}

void CZelnorPCProgramDlg::ShowTrayTipMessage(const QString& title, const QString& text) {
  const QString balloonText = CutText(text, kBalloonTextUnits);
  bool ok = false;
  if (m_pTray) {
    m_pTray->SetToolTip(CutText(text, kToolTipUnits));
    ok = m_pTray->ShowBalloon(CutText(title, kBalloonTitleUnits), balloonText, kBalloonTimeoutMs);
  }
  DbgOut(DBG_UI, DBG_TRACE, "CZelnorPCProgramDlg::ShowTrayTipMessage", __LINE__, 0,
         L"ShowTrayTipMessage - %s, === isTraySuccess? = %d", balloonText.toStdWString().c_str(), ok ? 1 : 0);
}

void CZelnorPCProgramDlg::HideTrayBalloon() {
  DbgOut(DBG_UI, DBG_TRACE, "CZelnorPCProgramDlg::HideTrayBalloon", __LINE__, 0, L"HideTrayBalloon");
  if (m_pTray) m_pTray->ShowBalloon(QString(), QString(), kBalloonTimeoutMs);
}

void CZelnorPCProgramDlg::BuildTrayMenu() {
  if (!m_pTrayMenu) {
    m_pTrayMenu = new QMenu(this);
    connect(m_pTrayMenu, &QMenu::aboutToShow, this, [this] { BuildTrayMenu(); });
  }
  QMenu* menu = m_pTrayMenu;
  menu->clear();
  // The window's font: that of its navigation, whose order the entries follow.
  menu->setFont(m_btnHome.font());

  const CConnectedDeviceInfo& info = theApp.m_ConnectedDeviceInfo;
  auto add = [&](UINT id, const QString& text, void (CZelnorPCProgramDlg::*handler)()) {
    QAction* action = menu->addAction(text);
    action->setData(static_cast<uint>(id));
    // Once the menu is done with: a status-notifier host's click arrives inside its call, and
    // the command may ask (a loop of its own) while the host has the menu built again.
    if (handler) {
      connect(action, &QAction::triggered, this, [this, handler] { (this->*handler)(); }, Qt::QueuedConnection);
    }
    return action;
  };

  QAction* name = add(ID_TRAY_DEVICE_NAME, info.m_bConnected ? info.m_strDeviceName : AppString("T00008"), nullptr);
  if (info.m_bConnected) add(ID_TRAY_DISCONNECT, AppString("T00012"), &CZelnorPCProgramDlg::OnTrayMenuDisconnect);
  add(ID_TRAY_OPTION, AppString("T00015"), &CZelnorPCProgramDlg::OnTrayMenuOption);
  add(ID_TRAY_DISPSETTING, AppString("T00016"), &CZelnorPCProgramDlg::OnTrayMenuDispsetting);
  add(ID_TRAY_GOOGLE_ACCOUNT, AppString("T00187"), &CZelnorPCProgramDlg::OnMenuGoogleAccount);
  add(ID_TRAY_INFO, AppString("T00017"), &CZelnorPCProgramDlg::OnMenuInfo);
  menu->addSeparator();
  add(ID_TRAY_EXIT, AppString("T00048"), &CZelnorPCProgramDlg::OnTrayMenuExit);
  name->setEnabled(false);
}

LRESULT CZelnorPCProgramDlg::OnTrayNotify(WPARAM, LPARAM mouseMessage) {
  switch (static_cast<UINT>(mouseMessage)) {
    case WM_LBUTTONDOWN:
      // A window hidden in the tray stays hidden.
      if (isVisible()) {
        if (isMinimized()) showNormal();
        raise();
        activateWindow();
      }
      break;
    case WM_LBUTTONDBLCLK:
      // Up whatever state it had: hidden in the tray, minimised or under another window.
      m_bTrayOnly = FALSE;
      zelnor::shell::ShowAndActivate(this);
      break;
    case WM_RBUTTONDOWN:
      // The menu itself shows through the tray's context menu.
      if (isVisible()) {
        raise();
        activateWindow();
      }
      BuildTrayMenu();
      break;
    default:
      break;
  }
  return 0;
}

void CZelnorPCProgramDlg::ShowFromTrayMenu() {
  // The user asked for the window: after a "-startup" start too, as the double click does.
  OnTrayNotify(IDR_MAINFRAME, WM_LBUTTONDBLCLK);
}

void CZelnorPCProgramDlg::OnTrayMenuExit() {
  DbgOut(DBG_UI, DBG_TRACE, "CZelnorPCProgramDlg::OnTrayMenuExit", __LINE__, 0, L"Clicked tray menu exit button");
  ExitProgram(FALSE);
}

void CZelnorPCProgramDlg::OnTrayMenuDisconnect() {
  DbgOut(DBG_UI, DBG_TRACE, "CZelnorPCProgramDlg::OnTrayMenuDisconnect", __LINE__, 0,
         L"Clicked tray disconnect button");
  ShowFromTrayMenu();
  if (CHomeFormDlg* home = HomeForm()) home->OnBnClickedButtonDisconnect();
}

void CZelnorPCProgramDlg::OnTrayMenuDispsetting() {
  DbgOut(DBG_UI, DBG_TRACE, "CZelnorPCProgramDlg::OnTrayMenuDispsetting", __LINE__, 0,
         L"Clicked tray display setting button");
  ShowFromTrayMenu();
  OnBnClickedButtonDisplaySetting();
}

void CZelnorPCProgramDlg::OnMenuGoogleAccount() {
  DbgOut(DBG_UI, DBG_TRACE, "CZelnorPCProgramDlg::OnMenuGoogleAccount", __LINE__, 0,
         L"Clicked tray google account button");
  ShowFromTrayMenu();
  OnBnClickedButtonGoogleLogin();
}

void CZelnorPCProgramDlg::OnMenuInfo() {
  DbgOut(DBG_UI, DBG_TRACE, "CZelnorPCProgramDlg::OnMenuInfo", __LINE__, 0, L"Clicked tray information button");
  ShowFromTrayMenu();
  OnBnClickedButtonInformation();
}

void CZelnorPCProgramDlg::OnTrayMenuOption() {
  DbgOut(DBG_UI, DBG_TRACE, "CZelnorPCProgramDlg::OnTrayMenuOption", __LINE__, 0, L"Clicked tray option menu");
  ShowFromTrayMenu();
  OnBnClickedButtonOption();
}

void CZelnorPCProgramDlg::SetTrayIcon(std::unique_ptr<TrayIcon> tray) {
  m_pTray = std::move(tray);
}
