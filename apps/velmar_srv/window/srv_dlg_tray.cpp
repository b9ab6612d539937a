// The tray icon with its tip, balloons and menu, the hide to the tray, the commands of the
// buttons and the tray menu, the close requests and the keyboard filter.
#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QKeyEvent>
#include <QMenu>
#include <QTimer>

#include <cstdlib>

#include "launcher/launcher.h"
#include "shell/icon_resource.h"
#include "shell/single_instance.h"
#include "shell/tray_icon.h"
#include "shell/window_show.h"
#include "srv_dlg.h"
#include "srv_info_dialog.h"
#include "srv_display_dialog.h"
#include "srv_google_dialog.h"
#include "srv_log.h"
#include "srv_option_dialog.h"
#include "srv_os_version.h"

namespace {

// What the shell keeps of a text: `units` UTF-16 units at most, no half surrogate pair.
QString Cut(const QString& text, int units) {
  // Returning short texts here also guards the access to units - 1 below, which needs units to be
  // at least 1. For a 200-unit text and a limit of 127, unit 126 is examined: if it is a high
  // surrogate 126 units are kept, otherwise 127.
  if (text.size() <= units) return text;
  const int keep = text.at(units - 1).isHighSurrogate() ? units - 1 : units;
  return text.left(keep);
}

// The limits for the tip, the balloon text and the balloon title, in UTF-16 units as Cut counts
// them. They match the Windows tray structure, whose fields of 128, 256 and 64 units include the
// terminating zero.
constexpr int kTipUnits = 127;
constexpr int kBalloonUnits = 255;
constexpr int kTitleUnits = 63;
constexpr int kStateBalloonMs = 500;
constexpr int kHideBalloonMs = 2000;

}  // namespace

// ---- Tray ----

void CVelmar_SrvDlg::SetTrayIcon(std::unique_ptr<TrayIcon> tray) { m_pTray = std::move(tray); }

// Builds the two-line text shared by the tip and the balloon of HideToTray. The first line ends in
// the tablet's name in parentheses, in nothing while that name is missing, or in a quoted text
// when no tablet is connected.
QString CVelmar_SrvDlg::TrayText() const {
  // Admitted, the tablet's name still to come: no empty parentheses, and no blank that the
  // table keeps before them at the line's end.
  if (m_bConnected && m_strDeviceName.isEmpty()) {
    // Trailing blanks go one by one, so "Name  " becomes "Name"; an empty text ends the loop at
    // once.
    QString first = Text(SrvText::T00051_1);
    while (first.endsWith(QLatin1Char(' '))) first.chop(1);
    return first + QLatin1Char('\n') + Text(SrvText::T00051_2);
  }
  if (m_bConnected) {
    return Text(SrvText::T00051_1) + QLatin1Char('(') + m_strDeviceName + QStringLiteral(")\n") +
           Text(SrvText::T00051_2);
  }
  return Text(SrvText::T00051_1) + QStringLiteral("(\"") + Text(SrvText::T00051_3) + QStringLiteral("\")\n") +
         Text(SrvText::T00051_2);
}

// Can be called again after RemoveTrayIcon: the tray object and the menu are made once and then
// reused. A tray object given through SetTrayIcon beforehand is used instead of the system one.
void CVelmar_SrvDlg::AddTrayIcon() {
  if (!m_pTray) m_pTray = CreateSystemTrayIcon();
  const QIcon icon = LoadIconResource(IDR_SRV_TRAY);
  setWindowIcon(icon);
  if (!m_pTrayMenu) {
    m_pTrayMenu = std::make_unique<QMenu>();
    // A status-notifier host asks before it shows the menu (when it asks at all).
    connect(m_pTrayMenu.get(), &QMenu::aboutToShow, this, [this] {
      if (!m_bDownloading) RebuildTrayMenu();
    });
  }
  if (m_bDownloading) {
    m_pTray->SetContextMenu(nullptr);
  } else {
    RebuildTrayMenu();
    m_pTray->SetContextMenu(m_pTrayMenu.get());
  }
  // The tray reports only the mouse message, so the icon's id is added here to fit the shape of
  // OnTrayNotify, which ignores it.
  m_pTray->SetCallback([this](unsigned mouseMessage) { OnTrayNotify(IDR_SRV_TRAY, mouseMessage); });
  if (!m_pTray->Add(icon, Cut(TrayText(), kTipUnits))) {
    WriteLog(L"[CVelmar_SrvDlg::AddTrayIcon] Shell_NotifyIcon(NIM_ADD) fail.\n");
    return;
  }
  // Set only after a successful Add. The icon, tip and balloon methods test this flag, so after a
  // failure they do nothing instead of addressing an icon that is not there.
  m_bTrayIconAdded = TRUE;
}

// The tray object and its menu survive; only the icon goes, and a second call returns at once.
void CVelmar_SrvDlg::RemoveTrayIcon() {
  if (!m_bTrayIconAdded || !m_pTray) return;
  m_pTray->Delete();
  m_bTrayIconAdded = FALSE;
}

void CVelmar_SrvDlg::SetTrayIconState(BOOL connected) {
  if (!m_bTrayIconAdded) return;
  unsigned id = IDI_SRV_DISCONNECTED;
  // The USB icon needs both a connection and the USB flag; a USB device without a connection still
  // gets the disconnected icon.
  if (connected) id = m_fUSBDeviceConnected == 1 ? IDI_SRV_USB : IDI_SRV_CONNECTED;
  m_pTray->SetIcon(LoadIconResource(id), static_cast<int>(id));
}

// Icon and tip change at once, while the menu follows from the event loop through UpdateTrayMenu.
void CVelmar_SrvDlg::UpdateTrayIcon() {
  if (!m_bTrayIconAdded) return;
  SetTrayIconState(m_bConnected ? TRUE : FALSE);
  m_pTray->SetToolTip(Cut(TrayText(), kTipUnits));
  UpdateTrayMenu();
}

void CVelmar_SrvDlg::ShowTrayBalloon(const QString& text) {
  if (!m_bTrayIconAdded) return;
  // The host shows the item's icon beside the notification: the state it tells of, first.
  SetTrayIconState(m_bConnected ? TRUE : FALSE);
  const QString balloon = Cut(text, kBalloonUnits);
  // The text also replaces the tip until UpdateTrayIcon or another balloon sets a new one. The two
  // limits differ: of 200 units the balloon shows all and the tip 127.
  m_pTray->SetToolTip(Cut(text, kTipUnits));
  m_pTray->ShowBalloon(Cut(Text(SrvText::T00020), kTitleUnits), balloon, kStateBalloonMs);
}

void CVelmar_SrvDlg::ShowDisconnectedBalloon() {
  if (m_bConnected) return;
  ShowTrayBalloon(Text(SrvText::T00014));
}

// An empty title and text passed to ShowBalloon stand for taking the balloon away. The message
// popup is hidden even without a tray icon.
void CVelmar_SrvDlg::HideBalloon() {
  if (m_bTrayIconAdded) m_pTray->ShowBalloon(QString(), QString(), kStateBalloonMs);
  HideMessagePopup();
}

// Several changes in one pass of the event loop lead to a single rebuild, because the flag lets
// only the first call post. AddTrayIcon must have made the menu before the posted step runs.
void CVelmar_SrvDlg::UpdateTrayMenu() {
  if (m_bTrayMenuUpdatePosted || !m_pTray) return;
  m_bTrayMenuUpdatePosted = true;
  QTimer::singleShot(0, this, [this] {
    // Cleared before the work, so that a change arriving from here on can post a new update. With
    // this window as the timer's context, Qt drops the call if the window is destroyed first.
    m_bTrayMenuUpdatePosted = false;
    if (m_bDownloading) {
      m_pTray->SetContextMenu(nullptr);
      return;
    }
    // A menu held open on the screen stays as it opened.
    if (!m_pTrayMenu->isVisible()) RebuildTrayMenu();
    m_pTray->SetContextMenu(m_pTrayMenu.get());
  });
}

// Fills the same QMenu object again, so the pointer given to the tray stays valid. Clearing it
// deletes the old actions along with their connections.
void CVelmar_SrvDlg::RebuildTrayMenu() {
  QMenu* menu = m_pTrayMenu.get();
  menu->clear();
  auto add = [this, menu](UINT id, const QString& text) {
    QAction* action = menu->addAction(text);
    action->setData(id);
    // The entry does not act itself: it sends its id as WM_COMMAND, the same route to OnCommand
    // that the window's commands use.
    connect(action, &QAction::triggered, this, [this, id] { PostMessage(WM_COMMAND, id, 0); });
    return action;
  };
  const QString state = m_bConnected ? Text(SrvText::T00047) + QLatin1Char(' ') + m_strDeviceName
                                     : Text(SrvText::T00008);
  // The first entry only tells the state and cannot be chosen; the disconnect entry exists only
  // while a tablet is connected.
  add(ID_TRAY_DEVICE, state)->setEnabled(false);
  if (m_bConnected) add(ID_TRAY_DISCONNECT, Text(SrvText::T00012));
  add(ID_TRAY_OPTION, Text(SrvText::T00015) + QStringLiteral("(&O)"));
  add(ID_TRAY_DISPLAY, Text(SrvText::T00016) + QStringLiteral("(&L)"));
  add(ID_TRAY_INFO, Text(SrvText::T00017) + QStringLiteral("(&I)"));
  menu->addSeparator();
  add(ID_TRAY_EXIT, Text(SrvText::T00048) + QStringLiteral("(&X)"));
}

// Handles only the three mouse messages below. The right button prepares the menu and hands it to
// the tray rather than opening it here.
LRESULT CVelmar_SrvDlg::OnTrayNotify(WPARAM, LPARAM lParam) {
  switch (static_cast<unsigned>(lParam)) {
    case WM_LBUTTONDOWN:
      // A hidden window stays hidden; a minimised one comes back.
      if (isMinimized()) showNormal();
      raise();
      activateWindow();
      break;
    case WM_LBUTTONDBLCLK:
      // Up whatever state it had: hidden in the tray, minimised or under another window.
      ShowRunningWindow();
      break;
    case WM_RBUTTONDOWN:
      raise();
      activateWindow();
      // No menu while an installer downloads; else one of the current state.
      if (m_bDownloading) {
        m_pTray->SetContextMenu(nullptr);
      } else {
        RebuildTrayMenu();
        m_pTray->SetContextMenu(m_pTrayMenu.get());
      }
      break;
    default:
      break;
  }
  return 0;
}

// Without a tray icon the window is hidden and nothing more is said, since there is no icon to
// attach the balloon to.
void CVelmar_SrvDlg::HideToTray() {
  hide();
  if (!m_bTrayIconAdded) return;
  const QString text = TrayText();
  m_pTray->SetToolTip(Cut(text, kTipUnits));
  m_pTray->ShowBalloon(Cut(Text(SrvText::T00020), kTitleUnits), Cut(text, kBalloonUnits), kHideBalloonMs);
}

// Qt's show and hide calls all end in this override, so the test for the start in the tray covers
// each of them. m_return is told before the widget changes its state.
void CVelmar_SrvDlg::setVisible(bool visible) {
  // Started with "-startup": nothing shows the window before the tray's double click.
  if (visible && m_bStartInTray) return;
  if (visible) {
    m_return.Showing(this);
  } else {
    m_return.Hiding(this);
  }
  QWidget::setVisible(visible);
}

void CVelmar_SrvDlg::Set_MainDlgShow() {
  if (isMinimized()) showNormal();
}

void CVelmar_SrvDlg::ShowRunningWindow() {
  // Has to fall before the window is shown, or setVisible would turn the request down.
  m_bStartInTray = FALSE;
  zelnor::shell::ShowAndActivate(this);
}

// ---- Commands ----

bool CVelmar_SrvDlg::AnyModalOpen() const {
  // The option window and the Google dialog are not counted here. They keep the main window
  // disabled instead, and the tray entries test the Google dialog separately.
  return m_bOkPopupOpen || m_pQuestion || m_bDisconnectPopupOpen || m_bExitPopupOpen || m_bProgramInfoOpen ||
         m_bDisplayDlgOpen;
}

// Receives the ids of the window's buttons and of the tray menu. The tray can be used while the
// main window is disabled, so its entries need more tests than the buttons do.
void CVelmar_SrvDlg::OnCommand(UINT id) {
  switch (id) {
    case IDC_BNT_OPTION:
      OnBntOption();
      break;
    case IDC_BNT_DISPLAY:
      if (!AnyModalOpen()) OnBntDisplay();
      break;
    case IDC_BNT_INFO:
      if (!AnyModalOpen()) ShowProgramInfo();
      break;
    case IDC_BNT_GOOGLE:
      OnBntGoogle();
      break;
    case IDC_BNT_LINK:
      OpenLink();
      break;
    case IDC_BNT_DISCONNECT:
      OnBntDisconnect();
      break;
    case IDC_BNT_MINIMIZE:
      showMinimized();
      break;
    case IDC_BNT_HIDE:
      HideToTray();
      break;
    case ID_TRAY_DISCONNECT:
      if (m_bDisconnectPopupOpen) break;
      // Other popups are closed and the open dialogs disabled first, so that the question is the
      // only thing to answer. OnBntDisconnect returns after the answer, and the dialogs are
      // enabled again.
      CloseOpenPopups();
      EnableOpenDialogs(FALSE);
      OnBntDisconnect();
      EnableOpenDialogs(TRUE);
      break;
    case ID_TRAY_DISPLAY:
    case ID_TRAY_OPTION:
    case ID_TRAY_INFO:
      // This comes before the modal test because the window asked for may itself be the modal one:
      // with the program information open, its entry should raise it and not be refused.
      if (BringTrayEntryWindowForward(id)) break;
      if (AnyModalOpen() || GoogleDialogVisible()) break;
      if (id == ID_TRAY_DISPLAY) OnBntDisplay();
      if (id == ID_TRAY_OPTION) OnBntOption();
      if (id == ID_TRAY_INFO) ShowProgramInfo();
      break;
    case ID_TRAY_EXIT:
      OnTrayExit();
      break;
    default:
      break;
  }
}

// Returns true if the window belonging to the entry is already open and was raised, which tells
// OnCommand not to open it again.
bool CVelmar_SrvDlg::BringTrayEntryWindowForward(UINT id) {
  QWidget* window = nullptr;
  if (id == ID_TRAY_OPTION && m_pDlgOptMain && m_pDlgOptMain->isVisible()) window = m_pDlgOptMain;
  if (id == ID_TRAY_INFO && m_bProgramInfoOpen) window = m_pProgramInfo;
  if (id == ID_TRAY_DISPLAY && m_bDisplayDlgOpen) window = m_pDlgDisplaySet.get();
  if (!window) return false;
  zelnor::shell::ShowAndActivate(window);
  // A window it runs itself (a help popup, the code entry, a question) stays on top of it.
  QWidget* modal = QApplication::activeModalWidget();
  // Walks up from the parent of the active modal widget. If an ancestor lies in the raised window,
  // the modal one is raised after it; starting at the parent keeps the window itself from being
  // raised twice when it is the modal one.
  for (QWidget* up = modal ? modal->parentWidget() : nullptr; up; up = up->parentWidget()) {
    if (up->window() != window) continue;
    zelnor::shell::ShowAndActivate(modal);
    break;
  }
  return true;
}

void CVelmar_SrvDlg::OnBntOption() {
  BOOL extend2 = CheckOSVersion_Win7() ? TRUE : FALSE;
  // On version 6.1 these three edition values switch extend2 off even if the test above allowed
  // it.
  if (m_OS_Ver_major == 6 && m_OS_Ver_minor == 1 &&
      (m_OS_Ver_edition == 11 || m_OS_Ver_edition == 47 || m_OS_Ver_edition == 66)) {
    WriteLog(L"[CVelmar_SrvDlg::OnBntOption] m_OS_Ver_edition: %d, extend2 not supported!\n",
             static_cast<int>(m_OS_Ver_edition));
    extend2 = FALSE;
  }
  ShowOptionWindow(extend2);
  // The main window stays disabled until OnOptionWindowEnded enables it again, so ShowOptionWindow
  // has to return while its window is still open. OnBntGoogle works the same way with
  // OnGoogleDialogEnded.
  setEnabled(false);
}

void CVelmar_SrvDlg::OnOptionWindowEnded() { setEnabled(true); }
void CVelmar_SrvDlg::OnGoogleDialogEnded() { setEnabled(true); }

// Either starts the configured display settings command or runs the program's own arrangement
// dialog. If the command is missing, cannot be split or does not start, this is logged and the own
// dialog is not used instead.
void CVelmar_SrvDlg::OnBntDisplay() {
  Set_MainDlgShow();
  if (CheckOSVersion_Win7()) {
    // The desktop's display settings: the command the tray program uses too.
    const char* command = std::getenv(kDisplaySettingsCmdVar);
    if (!command || !*command) {
      WriteLog(L"[CVelmar_SrvDlg::OnBntDisplay] %S is not set: no display settings to open\n",
               kDisplaySettingsCmdVar);
      return;
    }
    std::vector<std::string> argv;
    if (!zelnor::platform::launcher::SplitCommandWords(command, &argv) || argv.empty()) {
      WriteLog(L"[CVelmar_SrvDlg::OnBntDisplay] %S names no command: %S\n", kDisplaySettingsCmdVar, command);
      return;
    }
    const int result = zelnor::platform::launcher::Run(argv);
    if (result != 0) WriteLog(L"[CVelmar_SrvDlg::OnBntDisplay] cannot start %S: %d\n", command, result);
    return;
  }
  RunDisplayArrangement();
}

void CVelmar_SrvDlg::RunDisplayArrangement() {
  // The flag spans the whole dialog, because AnyModalOpen and BringTrayEntryWindowForward rely on
  // it while the dialog runs. Only an OK answer sends the display change.
  m_bDisplayDlgOpen = TRUE;
  const int answer = RunDisplayDialog();
  m_bDisplayDlgOpen = FALSE;
  if (answer == kPopupOk) SendNoti_ChangeDisp();
}

void CVelmar_SrvDlg::ShowProgramInfo() {
  Set_MainDlgShow();
  m_bProgramInfoOpen = TRUE;
  RunProgramInfoDialog();
  m_bProgramInfoOpen = FALSE;
}

void CVelmar_SrvDlg::OnBntGoogle() {
  ShowGoogleDialog();
  setEnabled(false);
}

void CVelmar_SrvDlg::OpenLink() {
  const QString link = Text(m_Opt_Language == 0 ? SrvText::T10001 : SrvText::T10002);
  const int result = zelnor::platform::launcher::Open(link.toStdString());
  if (result != 0) WriteLog(L"[CVelmar_SrvDlg::OpenLink] cannot open %s: %d\n", link.toStdWString().c_str(), result);
}

// The flag stops a second question when the command arrives again while the popup waits. It is
// cleared before OnClose, so the disconnect does not run with the question still marked as open.
void CVelmar_SrvDlg::OnBntDisconnect() {
  if (m_bDisconnectPopupOpen) return;
  HideMessagePopup();
  Set_MainDlgShow();
  m_bDisconnectPopupOpen = TRUE;
  const int answer = RunDisconnectPopup();
  m_bDisconnectPopupOpen = FALSE;
  if (answer == kPopupOk) OnClose();
}

// Asks before ending the program, with the main window and the open dialogs disabled meanwhile. OK
// closes what is still open, runs CloseProgram and then posts WM_DESTROY; any other answer
// restores the windows.
void CVelmar_SrvDlg::OnTrayExit() {
  if (m_bExitPopupOpen) return;
  CloseOpenPopups();
  Set_MainDlgShow();
  setEnabled(false);
  m_bExitPopupOpen = TRUE;
  EnableOpenDialogs(FALSE);
  const int answer = RunEndProgramPopup();
  if (answer == kPopupOk) {
    CloseOkPopup();
    EndProgramInfoDialog();
    EndOpenQuestions();
    m_bExitPopupOpen = FALSE;
    CloseProgram();
    PostMessage(WM_DESTROY, 0, 0);
    return;
  }
  EnableOpenDialogs(TRUE);
  setEnabled(true);
  // The option window and the Google dialog keep the main window disabled while they show.
  if (GoogleDialogVisible() || (m_pDlgOptMain && m_pDlgOptMain->isVisible())) setEnabled(false);
  m_bExitPopupOpen = FALSE;
}

// ---- Close requests ----

void CVelmar_SrvDlg::closeEvent(QCloseEvent* e) {
  // The program ends by the close request's own path, never by Qt's.
  e->ignore();
  WindowProc(WM_CLOSE, 0, 0);
}

// The first close request only hides a visible window; a request that finds it hidden ends the
// program.
void CVelmar_SrvDlg::OnCloseProgram() {
  if (isVisible()) {
    WriteLog(L"[CVelmar_SrvDlg::OnCloseProgram] [OnCloseProgram]ShowWindow(SW_HIDE)\n");
    hide();
    return;
  }
  // A hidden window ends the program, in order: the threads, the tray icon, the virtual
  // monitor and the service's procedure go first.
  WriteLog(L"[CVelmar_SrvDlg::OnCloseProgram] [OnCloseProgram]PostMessage(WM_QUIT)\n");
  // Skipped when the closing is already marked, so a repeated request does not run the shutdown
  // steps twice.
  if (!m_fCloseProgram) CloseProgram();
  PostMessage(WM_DESTROY, 0, 0);
}

// At the end of the session there is no hiding step: unlike OnCloseProgram, this ends the program
// even while the window is visible.
void CVelmar_SrvDlg::OnCloseProgram_Endsession(WPARAM wParam, LPARAM lParam) {
  WriteLog(L"[CVelmar_SrvDlg::OnCloseProgram_Endsession] wParam = %d, lParam = %d\n", static_cast<int>(wParam),
           static_cast<int>(lParam));
  if (!m_fCloseProgram) CloseProgram();
  PostMessage(WM_DESTROY, 0, 0);
}

// ---- Keyboard filter ----

bool CVelmar_SrvDlg::eventFilter(QObject* watched, QEvent* e) {
  // The hidden message popup follows the window.
  if (e->type() == QEvent::Move && watched == this) CenterHiddenMessagePopup();
  if (e->type() == QEvent::KeyPress) {
    auto* widget = qobject_cast<QWidget*>(watched);
    // Only keys for widgets inside this window are filtered. A dialog is a window of its own, so
    // its Enter and Escape keep working.
    if (widget && widget->window() == this) {
      auto* key = static_cast<QKeyEvent*>(e);
      return PreTranslateKey(key->key(), (key->modifiers() & Qt::AltModifier) != 0);
    }
  }
  return QWidget::eventFilter(watched, e);
}

// Returning true swallows the key, false lets it through to the widget. Until the key sequence is
// complete, the main window's widgets get no key presses.
bool CVelmar_SrvDlg::PreTranslateKey(int key, bool alt) {
  // The window never ends by keyboard.
  if (key == Qt::Key_Return || key == Qt::Key_Enter || key == Qt::Key_Escape) return true;
  if (alt && key == Qt::Key_F4) {
    if (isVisible()) HideToTray();
    return true;
  }
  if (m_bHiddenDlgOpen) return false;
  // Qt's codes for A to Z equal the character codes, so the cast gives the capital letter whether
  // or not Shift is held.
  if (key >= Qt::Key_A && key <= Qt::Key_Z) {
    const QChar letter(static_cast<char16_t>(key));
    // Letters that do not occur in the sequence are ignored, while one typed in the wrong order
    // stays in the buffer until the reset letter empties it. The reset letter must not be part of
    // the sequence, since this branch would then take it.
    if (QLatin1String(kHiddenKeySequence).contains(letter)) {
      m_strKeyBuffer += letter;
    } else if (letter == QLatin1Char(kHiddenKeyReset)) {
      m_strKeyBuffer.clear();
    }
  }
  // The buffer has to equal the whole sequence; containing it is not enough.
  if (m_strKeyBuffer != QLatin1String(kHiddenKeySequence)) return true;
  m_bHiddenDlgOpen = TRUE;
  OpenHiddenDlg();
  return false;
}

// ---- Windows a later part builds ----

void CVelmar_SrvDlg::EnableOpenDialogs(BOOL enable) {
  // Called with FALSE before a question and TRUE after it. Windows that have not been created are
  // skipped.
  if (m_pProgramInfo) m_pProgramInfo->setEnabled(enable != FALSE);
  if (m_pDlgGoogle) m_pDlgGoogle->setEnabled(enable != FALSE);
  if (m_pDlgDisplaySet) m_pDlgDisplaySet->setEnabled(enable != FALSE);
}
