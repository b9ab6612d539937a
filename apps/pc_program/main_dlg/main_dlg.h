// The tray program's main window: a frameless skinned dialog (dialog 102) with its title-bar
// buttons, six navigation buttons over the sub-forms, the notice ticker and two hidden usage
// browsers; around it the tray icon and menu, the core's notifications, the connected time and
// data used, session and power events, the USB driver check, the hidden engineer window and
// the orderly exit.
//
// It is shown with show() under the application's event loop (never QDialog::exec(): hiding a
// dialog would end its loop); popups are exec()'d, so messages are handled while one waits.
// Its pieces live in one file per area: main_dlg.cpp (window, timers, keys, exit),
// main_dlg_bridge.cpp (the core's notifications), main_dlg_events.cpp (session, power and
// device events), main_dlg_tray.cpp (tray icon and menu), main_dlg_usb.cpp (USB driver check).
#pragma once

#include <QIcon>
#include <QPoint>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "app/usage_page.h"
#include "controls/gdip_button.h"
#include "forms/select_popup_dlg.h"
#include "forms/sub_form_collection.h"
#include "shell/tray_icon.h"
#include "shell/window_show.h"
#include "skin/dialog_sk.h"
#include "um_messages.h"
#include "win_ui.h"
#include "zelnorlib/zelnorlib.h"

class CEngineerDlg;
class CHomeFormDlg;
class COptionFormDlg;
class CDisplaySettingFormDlg;
class CGoogleFormDlg;
class NoticeStatic;
class QMenu;

constexpr UINT IDD_ZELNORPCPROGRAM_DIALOG = 102;
constexpr UINT IDR_MAINFRAME = 128;  // the program icon
constexpr UINT IDI_TRAY_USB = 130;
constexpr UINT IDI_TRAY_WIFI = 131;
constexpr UINT IDI_TRAY_DISCONNECTED = 132;

constexpr int IDC_BUTTON_MINIMIZE = 1000;
constexpr int IDC_BUTTON_EXIT = 1001;
constexpr int IDC_BUTTON_NEXT_NOTICE = 1002;
constexpr int IDC_BUTTON_HOME = 1006;
constexpr int IDC_BUTTON_OPTION = 1007;
constexpr int IDC_BUTTON_DISPLAY_SETTING = 1008;
constexpr int IDC_BUTTON_GOOGLE = 1009;
constexpr int IDC_BUTTON_INFORMATION = 1010;
constexpr int IDC_BUTTON_AGREEMENT = 1011;
constexpr int IDC_STATIC_NOTICE = 1070;
constexpr int IDC_EXPLORER_USAGE = 1095;
constexpr int IDC_EXPLORER_USAGE_TIME = 1096;

// Tray menu commands.
constexpr UINT ID_TRAY_DEVICE_NAME = 32778;
constexpr UINT ID_TRAY_DISCONNECT = 32779;
constexpr UINT ID_TRAY_OPTION = 32780;
constexpr UINT ID_TRAY_DISPSETTING = 32781;
constexpr UINT ID_TRAY_INFO = 32782;
constexpr UINT ID_TRAY_EXIT = 32783;
constexpr UINT ID_TRAY_GOOGLE_ACCOUNT = 32786;

// Timers.
constexpr UINT TIMER_CONNECTED_TIME = 10;
constexpr UINT TIMER_USB_DRIVER_CHECK = 15;

// Session and power events as the window receives them.
constexpr UINT WTS_CONSOLE_CONNECT = 1;
constexpr UINT WTS_CONSOLE_DISCONNECT = 2;
constexpr UINT WTS_SESSION_LOGON = 5;
constexpr UINT WTS_SESSION_LOGOFF = 6;
constexpr UINT WTS_SESSION_LOCK = 7;
constexpr UINT WTS_SESSION_UNLOCK = 8;
constexpr UINT PBT_APMQUERYSUSPEND = 0;
constexpr UINT PBT_APMSUSPEND = 4;
constexpr UINT PBT_APMRESUMESUSPEND = 7;
constexpr UINT PBT_APMBATTERYLOW = 9;
constexpr UINT PBT_APMRESUMEAUTOMATIC = 0x12;
constexpr UINT DBT_DEVICEARRIVAL = 0x8000;

// One device as the USB driver check sees it (a SetupAPI device of the enumerator "USB").
struct UsbDriverCheckDevice {
  std::vector<QString> hardwareIds;
  std::vector<QString> compatibleIds;
  bool hasDriverKey = false;
};

class CZelnorPCProgramDlg : public CDialogSK {
  Q_OBJECT

 public:
  explicit CZelnorPCProgramDlg(QWidget* parent = nullptr);
  ~CZelnorPCProgramDlg() override;

  // Creates the window and runs OnInitDialog; FALSE when the core could not start (the
  // message box was shown and the application's loop asked to quit).
  BOOL Create();
  BOOL OnInitDialog() override;
  void DoDataExchange() override;
  void LayoutForm() override;
  LRESULT OnUserMessage(CUmEvent& message) override;
  // Keys reaching the main window: TRUE when consumed.
  BOOL PreTranslateMessage(QKeyEvent* key, bool systemKey);
  void OnCancel();
  void OnDestroy();

  // Title bar, navigation, ticker.
  void OnBnClickedButtonMinimize();
  void OnBnClickedButtonExit();
  void OnBnClickedButtonHome();
  void OnBnClickedButtonOption();
  void OnBnClickedButtonDisplaySetting();
  void OnBnClickedButtonGoogleLogin();
  void OnBnClickedButtonInformation();
  void OnBnClickedButtonAgreements();
  void OnBnClickedButtonNextNotice();
  void SetNavButtonTexts();
  // The demo's picture of the window in each language the program offers, as it shows after a
  // choice in the language list; the user's language comes back afterwards. Nothing else runs
  // meanwhile: no other picture, message or timer sees the window in another language.
  void DemoLanguagePictures();

  // Timers 10 and 15.
  void OnTimer(UINT id);
  // "%02d : %02d : %02d" of elapsed seconds, whole days dropped.
  static QString FormatConnectedTime(int64_t seconds);
  // "%.2f %s" of a byte count: Bytes, KBytes, MBytes, GBytes.
  static QString FormatDataUse(uint64_t bytes);

  LRESULT OnUmChangeLanguage(WPARAM wParam, LPARAM lParam);
  LRESULT OnUmNetworkChanged(WPARAM wParam, LPARAM lParam);
  LRESULT OnDuplicateExecution(WPARAM wParam, LPARAM lParam);
  void OnMove();
  BOOL OnMouseWheel(UINT nFlags, short zDelta, QPoint pt);
  void SetMainDlgShow();
  // The only orderly way out; runs once.
  void ExitProgram(BOOL withoutConfirmation);

  // Core bridge (main_dlg_bridge.cpp). The handler runs on the core's notification thread.
  static int ZelnorNotificationHandler(int32_t clientId, int32_t type, int32_t subType, intptr_t param);
  int SetZelnorCoreNoti();
  LRESULT OnReceiveNoti_Initialize(WPARAM clientId, LPARAM subType);
  LRESULT OnReceiveNoti_OptionChanged(WPARAM subType, GET_EXTEND_MODE* record);
  LRESULT OnReceiveNoti_Google(WPARAM clientId, LPARAM subType);

  // Session, power and device events (main_dlg_events.cpp).
  LRESULT OnWtsSessionChange(WPARAM event, LPARAM sessionId);
  LRESULT OnPowerEvent(WPARAM event);
  void OnEndSession(BOOL ending);
  BOOL OnDeviceChange(UINT event);
  // Starts following the platform's power, session and USB events (after the core started).
  void StartSystemEvents();
  void StopSystemEvents();

  // Tray icon and menu (main_dlg_tray.cpp).
  void AddTrayIcon();
  void SetTrayIconState(int connected, int overUsb);
  void SetTrayToolTip(const QString& text);
  void ShowTrayTipMessage(const QString& title, const QString& text);
  void HideTrayBalloon();
  void BuildTrayMenu();
  // The menu built again once the current event is done: a status-notifier host shows it
  // without asking first, so every change of what it shows calls this.
  void UpdateTrayMenu();
  LRESULT OnTrayNotify(WPARAM iconId, LPARAM mouseMessage);
  void OnTrayMenuExit();
  void OnTrayMenuDisconnect();
  void OnTrayMenuDispsetting();
  void OnMenuGoogleAccount();
  void OnMenuInfo();
  void OnTrayMenuOption();
  // A menu command's window: shown as the double click shows it.
  void ShowFromTrayMenu();

  // USB driver check (main_dlg_usb.cpp).
  void CheckUsbDriver();
  int IsAppleUsbDevice(const std::vector<QString>& hardwareIds) const;
  int DrvGetInstalledDriverInf(const std::vector<QString>& hardwareIds) const;

  // Notice board (filled by the notice reader).
  void BuildNoticeBoard();
  // Whether notice i of the current language's list applies today, to this version, in this
  // country, and is of a shown type.
  bool GetNoticeDate(int index);
  bool GetNoticeVersion(int index);
  bool GetNoticeLocale(int index);
  bool GetNoticeType(int index);

  // Sub-forms by index (home 0, option 1, display setting 2, Google 3); null when missing.
  CHomeFormDlg* HomeForm() const;
  COptionFormDlg* OptionForm() const;
  CDisplaySettingFormDlg* DisplaySettingForm() const;
  CGoogleFormDlg* GoogleForm() const;

  // Seams for tests: the clock (_time64) and the tray icon.
  void SetClock(std::function<int64_t()> clock) { m_clock = std::move(clock); }
  void SetTrayIcon(std::unique_ptr<TrayIcon> tray);
  TrayIcon* Tray() const { return m_pTray.get(); }
  QMenu* TrayMenu() const { return m_pTrayMenu; }
  bool TimerActive(UINT id) const;

  BOOL m_bTrayOnly = FALSE;
  QMenu* m_pTrayMenu = nullptr;
  bool m_bTrayMenuUpdatePosted = false;
  CSubFormCollection m_SubForms;
  CEngineerDlg* m_pEngineerDlg = nullptr;
  QString m_strKeyBuffer;
  int64_t m_tConnectionStart = 0;
  CSelectPopupDlg m_ConfirmPopup;
  CSelectPopupDlg m_VirtualDisplayPopup;
  CSelectPopupDlg m_NoVirtualDisplayPopup;
  QStringList m_arrAppleDevice;
  CGdipButton m_btnMinimize;
  CGdipButton m_btnExit;
  CGdipButton m_btnHome;
  CGdipButton m_btnOption;
  CGdipButton m_btnDisplaySetting;
  CGdipButton m_btnGoogle;
  CGdipButton m_btnInformation;
  CGdipButton m_btnAgreement;
  CGdipButton m_btnNextNotice;
  NoticeStatic* m_pNoticeStatic = nullptr;  // control 1070
  // What the home form was last given for the connected time and the data used.
  QString m_strConnectedTime;
  QString m_strDataUse;
  CUsagePing m_explorerUsage;      // 1095
  CUsagePing m_explorerUsageTime;  // 1096

 protected:
  void keyPressEvent(QKeyEvent* event) override;
  void closeEvent(QCloseEvent* event) override;
  void moveEvent(QMoveEvent* event) override;
  void wheelEvent(QWheelEvent* event) override;

 public:
  void setVisible(bool visible) override;  // tray-only mode keeps the window hidden

 private:
  // A navigation button's form made current, its first control given the keyboard.
  void ShowNavForm(int index);
  void SetTimer(UINT id, int ms);
  void KillTimer(UINT id);
  // Answers one client's admission question; another client's waits its turn.
  void AskConfirmation(int32_t clientId);

  void ShowConnectedTime(const QString& text);
  void ShowDataUse(const QString& text);

  std::function<int64_t()> m_clock;
  std::unique_ptr<TrayIcon> m_pTray;
  // Normal and where the user left it when it shows after a hide (a dialog would centre again).
  zelnor::shell::WindowReturn m_return;
  QIcon m_hIcon;       // icon 128
  BOOL m_bStarted = FALSE;  // OnInitDialog started the core
  QTimer m_timerConnected;
  QTimer m_timerUsbCheck;
  bool m_bExiting = false;
  bool m_bCoreStopped = false;  // the exit has stopped the core: nothing more goes to it
  // The exit question while ExitProgram waits for it, else null.
  QPointer<CSelectPopupDlg> m_pExitQuestion;
  bool m_bUsbCheckRunning = false;
  bool m_bUsbCheckAgain = false;
  int32_t m_nAskingClient = -1;
  std::vector<int32_t> m_arrWaitingClients;
  // The platform's power, session and USB sources (main_dlg_events.cpp).
  struct SystemEvents;
  struct SystemEventsDeleter {
    void operator()(SystemEvents* events) const;
  };
  std::unique_ptr<SystemEvents, SystemEventsDeleter> m_pSystemEvents;
};
