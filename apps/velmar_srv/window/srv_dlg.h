// The standalone server's one main window. It owns all of the server's state on the GUI
// thread: the ten tablet sockets, the worker threads' records, the tablet's description, the
// options and the connection state. Workers report only by posting window messages
// (CSrvWindowPoster); packets, disconnects and the window itself are handled here, one message
// at a time. Functions keep the names the rest of the server knows them by.
#pragma once

#include <QFont>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <QWidget>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "installer_download.h"
#include "msgloop/msgloop.h"
#include "power/power.h"
#include "shell/tray_icon.h"
#include "shell/window_drag.h"
#include "shell/window_show.h"
#include "srv_cursor.h"
#include "srv_discovery.h"
#include "srv_display.h"
#include "srv_event.h"
#include "srv_input.h"
#include "srv_ip_watch.h"
#include "srv_keepalive.h"
#include "srv_messages.h"
#include "srv_options.h"
#include "srv_popup_progress.h"
#include "srv_receive.h"
#include "srv_request_state.h"
#include "srv_screen.h"
#include "srv_sound.h"
#include "srv_stopwatch.h"
#include "srv_adb.h"
#include "srv_usbmuxd.h"
#include "srv_usb.h"
#include "srv_string_table.h"
#include "srv_thread.h"
#include "srv_version_file.h"
#include "srv_bool.h"
#include "srv_writer.h"
#include "qvxmpp_socket.h"
#include "tilvo_socket.h"

using LRESULT = intptr_t;

// Periods and clocks the tests shorten; the defaults are the program's.
struct SrvDlgTimings {
  std::chrono::milliseconds keepAlivePeriod = SrvCheckConnection::kPeriod;
  SrvStopWatch::Clock stopWatchClock = SrvTickCount;
  // One tick of the Google login's time-out (timer 0).
  std::chrono::milliseconds loginTimerPeriod{1000};
  // The pauses after the tunnel streams were closed, and after a logout before the tunnel
  // object is released.
  std::chrono::milliseconds googleStreamCloseWait{500};
  std::chrono::milliseconds googleLogoutWait{500};
  // The engineering dialog's statistics round, frame-rate window and sound restart pause.
  std::chrono::milliseconds hiddenDlgStatPeriod{100};
  std::chrono::milliseconds hiddenDlgRateWindow{1000};
  std::chrono::milliseconds hiddenDlgSoundPause{1000};
  // The display arrangement dialog's watch period.
  std::chrono::milliseconds displaySetWatchPeriod{500};
  // The installer download's watchdog: it is cancelled after a whole period without data.
  std::chrono::milliseconds downloadWatchdogPeriod = zelnor::pc::CInstallerDownload::kWatchdogPeriod;
};

// The Save-As dialog of the installer download, on the GUI thread: true with the chosen path,
// false when cancelled. It opens on `suggested` (the default name in the download folder).
// Tests give the window a scripted one (SetSaveAsDialog).
class SrvSaveAsDialog {
 public:
  virtual ~SrvSaveAsDialog() = default;
  virtual bool GetSaveFileName(const QString& suggested, QString* path) = 0;
};
// Where the Save-As dialog opens: the user's download folder (XDG_DOWNLOAD_DIR of
// user-dirs.dirs, else ~/Downloads), or the home folder when that folder does not exist.
QString SrvDownloadFolder();
// UM_SRV_DOWNLOAD_END's wParam: how the download ended.
constexpr WPARAM kDownloadEndQuiet = 0;      // cancelled: nothing more to do
constexpr WPARAM kDownloadEndInstaller = 1;  // the installer went to the launcher: the program ends
constexpr WPARAM kDownloadEndFailed = 2;     // failed: the retry question follows

// Window messages and command ids of the main window.
constexpr UINT WM_CLOSE = 0x0010;
constexpr UINT WM_ENDSESSION = 0x0016;
constexpr UINT WM_COMMAND = 0x0111;
constexpr UINT WM_TIMER = 0x0113;
constexpr UINT WM_POWERBROADCAST = 0x0218;
constexpr UINT WM_WTSSESSION_CHANGE = 0x02B1;
// WM_WTSSESSION_CHANGE's wParam.
constexpr WPARAM WTS_CONSOLE_CONNECT = 0x1;
constexpr WPARAM WTS_CONSOLE_DISCONNECT = 0x2;
constexpr WPARAM WTS_SESSION_LOGON = 0x5;
constexpr WPARAM WTS_SESSION_LOGOFF = 0x6;
constexpr WPARAM WTS_SESSION_LOCK = 0x7;
constexpr WPARAM WTS_SESSION_UNLOCK = 0x8;
// WM_POWERBROADCAST's wParam.
constexpr WPARAM PBT_APMQUERYSUSPEND = 0x0;
constexpr WPARAM PBT_APMBATTERYLOW = 0x9;
constexpr WPARAM PBT_APMSUSPEND = 0x4;
constexpr WPARAM PBT_APMRESUMESUSPEND = 0x7;
// Buttons and tray menu entries (WM_COMMAND's wParam).
constexpr UINT IDC_BNT_OPTION = 4;
constexpr UINT IDC_BNT_DISPLAY = 5;
constexpr UINT IDC_BNT_INFO = 6;
constexpr UINT IDC_BNT_GOOGLE = 7;
constexpr UINT IDC_BNT_LINK = 9;
constexpr UINT IDC_BNT_DISCONNECT = 1028;
constexpr UINT IDC_BNT_MINIMIZE = 1060;
constexpr UINT IDC_BNT_HIDE = 1061;
constexpr UINT ID_TRAY_DEVICE = 32789;
constexpr UINT ID_TRAY_DISCONNECT = 32790;
constexpr UINT ID_TRAY_DISPLAY = 32791;
constexpr UINT ID_TRAY_OPTION = 32792;
constexpr UINT ID_TRAY_INFO = 32793;
constexpr UINT ID_TRAY_EXIT = 32794;
// The main window's other controls (their dialog ids).
constexpr int IDC_ST_BACKGROUND = 1047;
constexpr int IDC_ST_CAPTION = 1079;
constexpr int IDC_ST_STATUS = 1013;
constexpr int IDC_ST_PC_LABEL = 1008;
constexpr int IDC_ST_TIME_LABEL = 1007;
constexpr int IDC_ST_DATA_LABEL = 1004;
constexpr int IDC_ST_PC_INFO = 1002;
constexpr int IDC_ST_TIME = 1003;
constexpr int IDC_ST_DATA = 1005;
constexpr int IDC_ST_OPT_AUTOSTART = 1009;
constexpr int IDC_ST_OPT_TILT = 1010;
constexpr int IDC_ST_OPT_AUTOUPDATE = 1011;
constexpr int IDC_ST_OPT_AUTOCONN = 1012;
constexpr int IDC_ST_OPT_EXTEND = 1018;
constexpr int IDC_ST_OPT_GOOGLE = 1019;
constexpr int IDC_LAMP = 1058;
constexpr int IDC_IND_AUTOSTART = 1054;
constexpr int IDC_IND_TILT = 1055;
constexpr int IDC_IND_AUTOUPDATE = 1056;
constexpr int IDC_IND_AUTOCONN = 1057;
constexpr int IDC_IND_EXTEND = 1059;
constexpr int IDC_IND_GOOGLE = 1062;
// Icon resources of the tray.
constexpr unsigned IDR_SRV_TRAY = 274;
constexpr unsigned IDI_SRV_DISCONNECTED = 1209;
constexpr unsigned IDI_SRV_CONNECTED = 1210;
constexpr unsigned IDI_SRV_USB = 1211;
// The answers of a modal popup (IDOK, IDCANCEL).
constexpr int kPopupOk = 1;
constexpr int kPopupCancel = 2;
// The hidden key sequence that opens the engineering dialog, and the letter that empties what
// was typed of it.
inline constexpr char kHiddenKeySequence[] = "KWYFB";
inline constexpr char kHiddenKeyReset = 'Q';
// The environment variable naming the desktop's display settings command.
inline constexpr char kDisplaySettingsCmdVar[] = "ZELNOR_DISPLAY_SETTINGS_CMD";

class CDlgGoogle;
class HiddenDlg;
class Velmar_Srv_ProgramInfo;
class CDlgOptMain;
class CDlgDisplaySet;
class CDlgPopup;
class CSrvModalPopup;
class CSrvTestControl;
class Velmar_Srv_PopupDlg_Choice;
class Velmar_Srv_PopupDlg_OK;
class CVelmar_Srv_PopupDlg_Disconnect;
class CVelmar_Srv_PopupDlg_EndProgram;
class CSrvScreenHost;
class QMenu;
class SrvTunnelLink;
struct SrvPowerGate;

class CVelmar_SrvDlg : public QWidget,
                       public SrvOptionMembers,
                       public SrvRequestMembers,
                       public SrvDisplayMembers,
                       public SrvUsbHost {
  Q_OBJECT
 public:
  explicit CVelmar_SrvDlg(const SrvDlgTimings& timings = {}, QWidget* parent = nullptr);
  ~CVelmar_SrvDlg() override;
  CVelmar_SrvDlg(const CVelmar_SrvDlg&) = delete;
  CVelmar_SrvDlg& operator=(const CVelmar_SrvDlg&) = delete;

  // The modal run: OnInitDialog, the window shown (unless it starts in the tray), then the
  // window's loop until WM_DESTROY ends it. Returns 0.
  int DoModal();
  BOOL OnInitDialog();

  // Every message of the window passes here: the pre-dispatch, then the message map.
  LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam, std::unique_ptr<SrvPosted> record = nullptr);
  // How workers and other programs reach the window; usable from any thread.
  CSrvWindowPoster& Poster() { return m_poster; }
  bool PostMessage(UINT message, WPARAM wParam, LPARAM lParam, std::unique_ptr<SrvPosted> record = nullptr) {
    return m_poster.PostMessage(message, wParam, lParam, std::move(record));
  }

  // Shut-down.
  void Stop_Thread(BOOL fromCloseProgram);
  void CloseProgram();
  void OnDestroy();

  // Requests and notifications.
  int PacketParser_Req(std::unique_ptr<SrvPacket> packet);
  int PacketParser_Noti(std::unique_ptr<SrvPacket> packet);
  int CheckConnection_Req(std::unique_ptr<SrvPacket> packet);
  void CallPacketParser_HID_Data(std::unique_ptr<SrvPacket> packet);
  int SendResponse(std::span<const uint8_t> packet);
  VELMAR_RESPONSE_RESULT GetResultConfirmation(const uint8_t* payload, size_t length);
  void AskAgain(std::vector<SrvWaitingConfirmation> waiting);
  VELMAR_RESPONSE_RESULT SetDeviceInfo(const uint8_t* payload, size_t length);
  VELMAR_RESPONSE_RESULT StopRequest();
  int SendNoti_ChangeDisp();
  int SendNotification_HID();
  void StartThread_CheckConnection();
  void StopThread_CheckConnection();
  void StartThread_StopWatch();
  void StopThread_StopWatch();
  void OnUpdateStatus();
  // The option members from the registry, then the texts and buttons that show them.
  void CheckReg_Option();
  // A text of the current language.
  QString Text(SrvText key) const;

  // Sockets.
  BOOL Listen_Socket();
  void OnAccept(TilvoSocket* listening);
  void OnReceive(TilvoSocket* socket);
  void OnClose();
  void Close_Socket();
  void Close_ListenSocket();
  void OnIpChanged();
  void CheckNetworkStatus();
  void StartThread_Broadcast();
  void StopThread_Broadcast();
  void StartThread_IpChangeCheck();
  void StopThread_IpChangeCheck(BOOL signal);

  // Main window, tray and session.
  void StartNXVdrProc();
  void StopNXVdrProc();
  QString GetPCInfo_IP();
  void Get_OS_Version();
  // Restores a minimised window (a hidden one stays hidden).
  void Set_MainDlgShow();
  // A later start of the program asks for the window: shown and brought up, also when it
  // started in the tray.
  void ShowRunningWindow();
  void AddTrayIcon();
  void RemoveTrayIcon();
  void UpdateTrayIcon();
  void ShowDisconnectedBalloon();
  void HideBalloon();
  // The message popup (modeless, made once): mode 0 shows its OK button, 1 hides it, others
  // leave it; the message's "\n" become line breaks. A popup not yet visible shows and disables
  // `caller` until it is closed. From another thread the call is queued to the GUI thread.
  void ShowPopupMessage(int mode, QWidget* caller, const QString& title, const QString& message);
  // Hides a visible message popup and enables the window that showed it (any thread: queued).
  void HideMessagePopup();
  // The message popup shows `text` (after the line-break conversion).
  bool MessagePopupShows(const QString& text) const;
  // Ends an open OK popup as OK (UM_SRV_HIDE).
  void CloseOkPopup();
  // The tablet went: the disconnect confirmation ends as Cancel, the admission question
  // from outside (UM_SRV_CLOSE_CHOICE: refused).
  void EndOpenQuestions();
  void UpdateExtend2Controls();
  void UpdateOptionButtons();
  void UpdateLanguageTexts();
  // The window's look: its controls placed (once), the fonts A-G of the language given to them.
  void LayoutControls();
  void CreateFonts();
  // The control of dialog id `id`, or null before LayoutControls.
  QWidget* GetDlgItem(int id) const;
  // Font 'A' to 'G' of the current language.
  const QFont& MainFont(char letter) const;
  // The status line: the tablet's name while one is connected, else T00008.
  QString StatusText() const;
  // The connection time and the data amount into their controls.
  void ShowStatusTexts();
  // The tablet's name, once known, in the status line and the tray's tip.
  void ShowDeviceName();
  // The demo switch (ZELNOR_PC_DEMO): before OnInitDialog the tray's state is printed and every
  // window pictured at its first show; after the show the main window in each language, and
  // once the connection time counts.
  void StartDemo();
  void DemoLanguagePictures();
  void DemoConnectedPicture();
  void RegisterFFmpegLog();
  void CreateChildWindows();
  void DestroyChildWindows();
  void CheckAppleMobileDeviceService();
  void ShowPopup_ClientProtocolHigh();
  void ShowPopup_ServerProtocolHigh();
  void Get_FileVer();
  // The tray: the icon of the state, its tip, balloons and the menu of a right click.
  // SetTrayIcon before OnInitDialog replaces the desktop's tray (tests).
  void SetTrayIcon(std::unique_ptr<TrayIcon> tray);
  void SetTrayIconState(BOOL connected);
  void ShowTrayBalloon(const QString& text);
  // "T00051_1(...)\nT00051_2" of the connection state.
  QString TrayText() const;
  LRESULT OnTrayNotify(WPARAM wParam, LPARAM lParam);
  void RebuildTrayMenu();
  // The menu as the state is now, once the current event is done: none during a download.
  // A status-notifier host shows it without asking first, so every change of state calls this.
  void UpdateTrayMenu();
  QMenu* TrayMenu() const { return m_pTrayMenu.get(); }
  void HideToTray();
  // Commands of the buttons and the tray menu (WM_COMMAND).
  void OnCommand(UINT id);
  // The window of tray entry `id` (Option, Display, Information) when it is open already,
  // brought forward; false when it is not open.
  bool BringTrayEntryWindowForward(UINT id);
  void OnBntOption();
  void OnBntDisplay();
  void ShowProgramInfo();
  void OnBntGoogle();
  void OpenLink();
  void OnBntDisconnect();
  void OnTrayExit();
  void CloseOpenPopups();
  // The program's end: every window that runs its own loop (dialogs, popups, the Save-As
  // dialog, a menu) ends, and so does any that opens while the loops unwind; else the window's
  // loop could not return before a hand closed them.
  void EndModalWindows();
  // True while a modal popup or dialog of the main window is open.
  bool AnyModalOpen() const;
  // The option window and the Google dialog ended: the main window is usable again.
  void OnOptionWindowEnded();
  void OnGoogleDialogEnded();
  // Close requests.
  void OnCloseProgram();
  void OnCloseProgram_Endsession(WPARAM wParam, LPARAM lParam);
  // Keys before dispatch: true when the key is swallowed. `key` is a Qt::Key.
  bool PreTranslateKey(int key, bool alt);
  // Session and power events.
  void OnWtsSessionChange(WPARAM event);
  LRESULT OnPowerEvent(WPARAM event);
  void StartSessionEvents();
  void StopSessionEvents();
  zelnor::platform::power::PowerSource* SessionEvents() const { return m_pPower.get(); }
  void SuspendStreamThreads();
  void ResumeStreamThreads();
  // Google login time-out (timer 0): started by the Google dialog.
  void StartLoginTimer();
  void StopLoginTimer();
  void OnTimer(int nIDEvent);
  bool LoginTimerActive() const { return m_LoginTimer.isActive(); }
  // FFmpeg's log lines into the server's log while g_nFFmpegLog is non-zero (any thread).
  static void AvLogCallBack(void* context, int level, const char* format, va_list args);

  // Display drivers, placement and the extend requests (SrvDisplayMembers); the payloads are
  // at least their records' size (CheckRequest).
  VELMAR_RESPONSE_RESULT SetResolution(const uint8_t* payload, size_t length);
  VELMAR_RESPONSE_RESULT SetExtendScreen(const uint8_t* payload, size_t length);
  // WM_DISPLAYCHANGE.
  LRESULT OnChangeDisplay(WPARAM wParam, LPARAM lParam);
  void LinkExtendRequests();
  // The GET_SRV_INFO response: the body rebuilt, its extend-mode outputs marked.
  std::vector<uint8_t> ServerInfoResponse(const VELMAR_HEADER& request);
  void AdmissionDisplaySteps();
  // Closes the display and bus devices when open.
  void CloseDriverHandles();
  void ShowExtend2Fallback();
  // Input: the virtual HID bus (velmar_srv_input holds the logic).
  BOOL Check_Driver();
  BOOL Open_BusDev();
  // Closes the bus device and ends the lock keys' watch (program end).
  void CloseInputDevices();
  void Register_InputDevice();
  void AP_Mouse_Input(std::vector<uint8_t> payload);
  void RP_Mouse_Input(std::vector<uint8_t> payload);
  void Keyboard_Input(std::vector<uint8_t> payload);
  void Multi_Touch_Input(std::vector<uint8_t> payload);
  void SetNull_Keyboard_Input();
  // Binds the touch collection to the touch's screen; 1 when bound.
  int Set_Touch_Disp(const VelmarTouchInput& touch);
  void ProcessLockKeyInput(WPARAM wParam, LPARAM lParam);
  // The virtual HID bus device; -1 when it could not be opened.
  intptr_t m_hBusDev = -1;
  // Caps, Num and Scroll Lock as the tablet was last told, and 0.
  std::array<uint8_t, 4> m_KeyLockState{};
  // Sound.
  void Set_RegisterMuteCHK();
  void Unset_RegisterMuteCHK();
  void StopSound();
  VELMAR_RESPONSE_RESULT SoundTransfer(const uint8_t* payload, size_t length);
  void Start_SoundModule();
  void Set_StreoMix_InXP();
  SrvSoundModule& Sound() { return m_Sound; }
  // USB transports: 0x1500-0x1505 and 0x1700-0x1705; 0 for a port message with an invalid
  // socket, else 1.
  LRESULT ProcessUSBMUXDMessage(UINT message, WPARAM wParam, LPARAM lParam, std::unique_ptr<SrvPosted> record);
  LRESULT ProcessUSBADBMessage(UINT message, WPARAM wParam, LPARAM lParam, std::unique_ptr<SrvPosted> record);
  // WM_DEVICECHANGE: wParam the DBT_* code.
  void ProcessDeviceChange(WPARAM wParam, LPARAM lParam);
  void CloseAllUSBMUXDThreads();
  void CloseUSBMUXD_EnumerateThread();
  void StartUSBMUXD_EnumerateThread();
  void RestartUSBMUXD_Enumerate();
  void CloseAllUSBADBThreads();
  void CloseUSBADB_EnumerateThread();
  void StartUSBADB_EnumerateThread();
  void RestartUSBADB_Enumerate();
  // The window as the USB threads see it (any thread).
  bool TabletConnected() override { return m_bConnected; }
  bool GoogleConnected() override { return m_fGoogleConnected != 0; }
  bool UsbDeviceConnected() override { return m_fUSBDeviceConnected != 0; }
  uint32_t ActiveDeviceId() override { return m_active_device_id; }
  std::string ActiveDeviceStr() override;
  void ClaimUsbmuxd(uint32_t deviceId) override;
  void ClaimAdb(const std::string& serial) override;
  void SetUSBMUXDConnected(BOOL on) override;
  void SetUSBADBConnected(BOOL on) override;
  // Queued to the window thread.
  void DisableAutoConnectControls(BOOL disable) override;
  size_t UsbmuxdRecordCount() override;
  bool HasUsbmuxdRecord(uint32_t deviceId) override;
  size_t AdbRecordCount() override;
  // The adb records (window thread only).
  const std::vector<std::unique_ptr<SrvAdbDeviceRecord>>& AdbRecords() const { return m_arrUSBADBDeviceRecord; }
  bool AdbEnumerationRunning() const { return m_USBADBEnumThread.Running(); }
  // The usbmuxd records (window thread only).
  const std::vector<std::unique_ptr<SrvUsbmuxdDeviceRecord>>& UsbmuxdRecords() const { return m_arrUSBMUXDDeviceRecord; }
  bool UsbmuxdEnumerationRunning() const { return m_USBMUXDEnumThread.Running(); }
  bool UsbmuxdServiceWatchRunning() const { return m_USBMUXDServiceThread.Running(); }
  void ProcessCursorStateChanged(WPARAM wParam, LPARAM lParam);
  BOOL RegisterUsbDeviceNotification();
  void UnregisterUsbDeviceNotification();
  void StartUSBMUXD_ServiceCheckThread();
  void CloseUSBThreads();
  // The index of the usbmuxd device's record, or -1 (any thread); the streaming threads
  // reconnect with it.
  int GetUSBMUXDDeviceRecord(uint32_t deviceId);
  void StartThread_Data();
  void StartThread_Cursor();
  void StopThread_Data();
  // The displays changed: the screen thread's origin of the areas is read again.
  void ScreenDisplaysChanged();
  void StopThread_Cursor();
  bool DataThreadRunning() const { return m_DataThread.Running(); }
  // The screen thread was started and not yet stopped (it may have ended by itself).
  bool DataThreadExists() const { return m_DataThread.HasThread(); }
  // The engineering dialog's tunables and the screen thread's statistics.
  const std::shared_ptr<SrvScreenState>& ScreenState() const { return m_pScreenState; }
  bool CursorThreadRunning() const { return m_CursorThread.Running(); }
  bool KeepAliveRunning() const { return m_pCheckConnection->Running(); }
  std::chrono::milliseconds KeepAlivePeriod() const { return m_timings.keepAlivePeriod; }
  void LoadSystemCursors();
  // The Google tunnel: the library's four messages (0x1600-0x1603, the record owned by the
  // message), the login state and the peer's presence, the streams and their bytes.
  LRESULT ProcessQVXmppMessage(UINT message, WPARAM wParam, LPARAM lParam, std::unique_ptr<SrvPosted> record);
  void ProcessGoogleSignalStateChange(const __QVXMPP_SIGNAL_INFO& info);
  void ProcessGoogleSignalStatusUpdate(const __QVXMPP_SIGNAL_INFO& info);
  void ProcessGoogleSignalStreamEvent(const __QVXMPP_STREAM_EVENT_INFO& info);
  void ProcessGoogleStreamReceive(const __QVXMPP_STREAM_DATA_INFO& info);
  void OnGoogleReceive(int length, int streamIndex, const uint8_t* data);
  // After an address change: UM_SRV_GOOGLE_LOGIN to the Google dialog when auto-login is on and
  // the account is not logged in.
  void GoogleLoginIfWanted();
  // UM_SRV_GOOGLE_LOGIN_STATE to the Google dialog when it exists. Virtual: tests see what
  // reaches the Google dialog.
  virtual void PostGoogleLoginState(int state);
  // The program ends: the account logged out and the tunnel object released.
  void CloseGoogle();
  // OnClose's tunnel branch: both streams closed, then the logout handed to the disconnect.
  void CloseGoogleConnection();
  // The Google dialog (created hidden by CreateChildWindows), else null.
  CDlgGoogle* GoogleDialog() const { return m_pDlgGoogle; }
  // The option window (created hidden by CreateChildWindows), else null.
  CDlgOptMain* OptionWindow() const { return m_pDlgOptMain; }
  // The display arrangement dialog run modally (the Display button before Windows 7); the
  // tablet is told of the change after OK.
  void RunDisplayArrangement();
  // The display arrangement dialog once it has run, else null.
  CDlgDisplaySet* DisplaySetDialog() const { return m_pDlgDisplaySet.get(); }
  // Program update. CheckUpdate is the start-up trigger (automatic update on: a silent check
  // posted); the program information dialog runs Check_ProgramVer and posts
  // UM_SRV_CHECK_UPDATE itself.
  void CheckUpdate();
  void CloseUpdateHandles();
  // 1 a newer version exists, 0 up to date, -1 the check failed; fills m_LatestVer.
  int Check_ProgramVer();
  // 1 with m_TestUpdate_Path when "testupdate" (REG_MULTI_SZ) replaces the version file's address.
  int Check_UpdateTest();
  void OnCheckUpdate();
  void OnUpdateRetry();
  void UpdateServer();
  void OnDownloadProgress(int percent);
  void OnDownloadEnd(WPARAM how);
  void Cancel_DownloadFile();
  void SetSaveAsDialog(std::unique_ptr<SrvSaveAsDialog> dialog);
  // The download's progress window while it exists, else null.
  CVelmar_Srv_Popup_Progressbar* ProgressPopup() const;
  bool DownloadRunning() const { return m_pDownload && m_pDownload->Running(); }
  BOOL m_bSilentUpdateCheck = FALSE;
  zelnor::srv_update::ProgramVersion m_LatestVer;
  std::string m_TestUpdate_Path;
  void ReloadOptionWindow();
  void EnableDisconnectButton(BOOL enable);

  // Test-only control socket ($ZELNOR_SRV_TEST_CONTROL): the window's state in one line, and
  // the open admission question answered (1 OK, 2 Cancel, 0 its close box); false when none
  // is open.
  std::string TestStateText() const;
  bool AnswerQuestion(int button);
  // The admission question while it is open, else null.
  Velmar_Srv_PopupDlg_Choice* OpenQuestion() const { return m_pQuestion; }
  // The admission question for a tablet: "prefix message", centred over the window;
  // kPopupOk, kPopupCancel, or kChoiceClosedFromOutside when the tablet went.
  int RunAdmissionQuestion(const QString& prefix);
  // The message popup (from CreateChildWindows to DestroyChildWindows), else null.
  CDlgPopup* MessagePopup() const { return m_pDlgPopup; }
  // The modal popup running now (the innermost), else null.
  CSrvModalPopup* OpenModalPopup() const;
  // The open popup answered as its button (1 OK, 2 Cancel, 0 closed): the admission question
  // first, else the innermost modal popup, else the visible message popup. false when none.
  bool AnswerOpenPopup(int button);
  // The option window's open modal window answered (`modal`), or the visible option window's
  // OK (1) or Close; false when there is none.
  bool AnswerOptionWindow(int button, bool modal);

  // Set by the application before DoModal: start hidden in the tray; every show is held back
  // until a double click on the tray icon.
  BOOL m_bStartInTray = FALSE;
  void setVisible(bool visible) override;

  // Tray, keys and the modal windows' open flags.
  BOOL m_bDownloading = FALSE;
  BOOL m_bHiddenDlgOpen = FALSE;
  QString m_strKeyBuffer;
  BOOL m_bOkPopupOpen = FALSE;
  BOOL m_bDisconnectPopupOpen = FALSE;
  BOOL m_bExitPopupOpen = FALSE;
  BOOL m_bProgramInfoOpen = FALSE;
  BOOL m_bDisplayDlgOpen = FALSE;
  // The program information dialog while it runs, else null; the exit path ends it as OK.
  Velmar_Srv_ProgramInfo* m_pProgramInfo = nullptr;
  void EndProgramInfoDialog();
  // The engineering dialog while it exists (also hidden), else null.
  HiddenDlg* EngineeringDialog() const;
  // The engineering dialog destroyed, with its thread.
  void DestroyHiddenDlg();
  int m_nLoginElapsedTime = 0;
  // The program's version (Get_FileVer) and "V" + it for the information dialog.
  uint16_t m_SrvVerMajor = 0;
  uint16_t m_SrvVerMinor = 0;
  uint16_t m_SrvVerBuild = 0;
  QString m_strSrvVer;

  // Sockets, in the order the window keeps them.
  TilvoSocket m_Socket_Listen_Con;     // 5112
  TilvoSocket m_Socket_Listen_Data;    // 5113
  TilvoSocket m_Socket_Control;
  TilvoSocket m_Socket_Data;
  TilvoSocket m_Socket_Listen_Sound;   // 5114
  TilvoSocket m_Socket_Listen_HID;     // 5115
  TilvoSocket m_Socket_Listen_Cursor;  // 5116
  TilvoSocket m_Socket_Sound;
  TilvoSocket m_Socket_HID;
  TilvoSocket m_Socket_Cursor;

  // Per port 5112..5116: a connection was accepted on its listening socket; per connection
  // (control, data, sound, HID, cursor): it is open.
  std::array<uint8_t, 5> m_bPortAccepted{};
  std::array<uint8_t, 5> m_bSocketOpen{};
  uint8_t m_bDataSocketDetached = 0;
  uint8_t m_bSoundSocketDetached = 0;
  uint8_t m_bCursorSocketDetached = 0;
  // The address every connection of the current set comes from (the first accepted port
  // fixes it until Close_ListenSocket); empty when none is fixed.
  std::string m_strPeerAddress;

  // Connection state (the admission and the tablet's page are SrvRequestMembers').
  BOOL m_bEndSession = FALSE;
  BOOL m_fCloseProgram = FALSE;
  BOOL m_bKeyLockSent = FALSE;
  // Read by the USB threads too.
  std::atomic<BOOL> m_fGoogleConnected{FALSE};
  // The Google account (window thread). m_pQVXmppSocket: the tunnel object of the current
  // login, null when logged out; a streaming thread that writes to a stream holds a reference
  // of its own, so the object outlives its last write.
  std::shared_ptr<QVXmppSocket> m_pQVXmppSocket;
  BOOL m_fGoogleLoggedIn = FALSE;
  BOOL m_fGoogleLoginInProgress = FALSE;
  // A logout during a tunnel connection was handed to the disconnect.
  BOOL m_fGoogleLogoutTriggered = FALSE;
  // The tunnel's fetch size for the next login, when the engineering dialog set one.
  BOOL m_bUseCustomFetchSize = FALSE;
  int m_custom_fetch_size = 0;
  // Tunnel stream 0 and stream 1 are open.
  BOOL m_so0 = FALSE;
  BOOL m_so1 = FALSE;
  // The connected peer (the tablet) and the own account's JID, NUL-terminated.
  char m_szGooglePeerJid[QVXMPP_JID_SIZE] = {};
  char m_szGoogleSelfJid[QVXMPP_JID_SIZE] = {};
  // The USB client claim: a USB tablet holds the connection; 0 none, 1 usbmuxd, 2 adb; the
  // claiming device (usbmuxd id, adb serial). Changed whole under m_usbClaimLock.
  std::atomic<BOOL> m_fUSBDeviceConnected{FALSE};
  std::atomic<int> m_active_device_type{0};
  std::atomic<uint32_t> m_active_device_id{0};
  // The local ports of the sockets a USB transport handed over: control, data, HID, cursor,
  // sound; 0 for none.
  std::array<uint32_t, 5> m_nUSBLocalPort{};
  // Set on every USB arrival and removal; wakes the adb enumeration.
  const std::shared_ptr<SrvUsbDeviceEvent> m_hUSBDeviceEvent = std::make_shared<SrvUsbDeviceEvent>();
  // The option window's auto-connect controls are locked (a USB tablet holds the connection).
  BOOL m_bAutoConnectControlsDisabled = FALSE;
  BOOL m_fInternetConnectionAvailable = FALSE;
  BOOL m_bTrayIconAdded = FALSE;
  int m_nTouchScreenIndex = 200;
  // Streaming tunables (the engineering dialog changes them): the streaming mode reported in
  // the server information, 1 "ON(I)", 2 "ON(IP)", 0 "OFF".
  uint8_t m_nStreamingMode = 2;
  // The cursor thread's period in ms (the engineering dialog changes it).
  std::atomic<int> m_nCursorRepeatRate{20};
  // 1 while the cursor thread sees the secure desktop; the screen thread reads it.
  const std::shared_ptr<std::atomic<uint8_t>> m_bSecureDesktop = std::make_shared<std::atomic<uint8_t>>(0);

  // Texts of the window.
  QString m_strComputerName;
  QString m_strIPAddress;
  QString m_strPCInfo;
  QString m_strDeviceName;  // as the window shows it
  QString m_strElapsedTime;
  QString m_strDataSize;

 protected:
  // The message map: everything the pre-dispatch lets through.
  virtual LRESULT OnMessageMap(UINT message, WPARAM wParam, LPARAM lParam, std::unique_ptr<SrvPosted>& record);
  bool event(QEvent* e) override;
  bool eventFilter(QObject* watched, QEvent* e) override;
  void closeEvent(QCloseEvent* e) override;
  void mousePressEvent(QMouseEvent* e) override;
  void mouseMoveEvent(QMouseEvent* e) override;
  void mouseReleaseEvent(QMouseEvent* e) override;

  // The other windows, each reached only through these (virtual: the command tests see them
  // asked for).
  // The option window centred, its pages reloaded (the virtual-display row offered or not),
  // page 0 shown.
  virtual void ShowOptionWindow(BOOL extend2Offered);
  // The display arrangement dialog (before Windows 7) with the texts and the tablet's state;
  // kPopupOk or kPopupCancel.
  virtual int RunDisplayDialog();
  // The program information dialog with its texts, modal.
  virtual void RunProgramInfoDialog();
  // The Google dialog: created once, centred over the main window and shown. Virtual: the
  // command tests see it asked for.
  virtual void ShowGoogleDialog();
  virtual bool GoogleDialogVisible() const;
  // The engineering dialog at the main window's top right.
  virtual void OpenHiddenDlg();
  // Enables or disables the open program information, display or Google dialog.
  virtual void EnableOpenDialogs(BOOL enable);
  // The disconnect confirmation (dialog 248) and the exit confirmation (dialog 250), centred
  // over the window: kPopupOk or kPopupCancel. Virtual: the command tests answer them.
  virtual int RunDisconnectPopup();
  virtual int RunEndProgramPopup();

 private:
  TilvoSocket* ListenSocketOfPort(uint16_t port);
  void StartStreaming();
  void ApplyPageChange(const SrvPageChange& change);
  // What the cursor thread reads of the window.
  SrvCursorLinks CursorLinks();
  // The shown area as the cursor thread reads it before every packet.
  SrvCursorArea CursorArea() const;
  // A streaming thread's socket back to its TilvoSocket once the thread let go of it.
  void TakeSocketBack(SrvThread& thread, TilvoSocket& socket, uint8_t& detached);
  // Stands in for WM_QUIT of the modal loop.
  void QuitModalLoop();
  // An accepted connection of index i (control, data, sound, HID, cursor) takes fd.
  void TakeConnection(int i, int fd);
  // A USB transport's socket of port type 2-6 becomes the accepted socket of that type.
  void TakeUsbPortSocket(const wchar_t* handler, uint32_t portType, SrvPostedSocket& socket);
  // CDlgOptGeneral::DisableAutoConnectControls on the window thread.
  void DisableAutoConnectControlsOnPage(BOOL disable);
  SrvAdbLinks AdbLinks();
  SrvUsbmuxdLinks UsbmuxdLinks();
  void CloseUSBMUXD_ServiceCheckThread();

  const SrvDlgTimings m_timings;
  CSrvWindowPoster m_poster{this};
  const std::shared_ptr<CSrvWindowPoster> m_pPoster = std::make_shared<CSrvWindowPoster>(m_poster);
  SrvStringTable m_Texts;
  // The one writer of the control connection, shared with the keep-alive thread.
  const std::shared_ptr<SrvConnectionWriter> m_pControlWriter = std::make_shared<SrvConnectionWriter>();
  SrvReceiveState m_RecvControl{5112};
  SrvReceiveState m_RecvHID{5115};
  // Each tunnel stream's own receive state (emptied when the stream opens).
  SrvReceiveState m_RecvGoogle0{0, kSrvTunnelReceiveTexts};
  SrvReceiveState m_RecvGoogle1{1, kSrvTunnelReceiveTexts};
  // What the senders of the tunnel connection write through, from the opening of stream 0 to
  // the disconnect; null otherwise.
  std::shared_ptr<SrvTunnelLink> m_pTunnelLink;
  // A sender's write to tunnel stream `stream` through the link, or null without one.
  std::function<int(std::span<const uint8_t>)> TunnelStreamWriter(int stream) const;
  // The control writer and the link let go of the tunnel (its connection ended).
  void DropTunnelLink();
  void PauseWindowThread(std::chrono::milliseconds pause);
  const std::shared_ptr<SrvBroadcastInfo> m_pBroadcastInfo = std::make_shared<SrvBroadcastInfo>(m_SrvFlags.Shared());
  const std::shared_ptr<std::atomic<uint32_t>> m_pVerboseLog = std::make_shared<std::atomic<uint32_t>>(0);
  std::unique_ptr<SrvDiscovery> m_pDiscovery;            // m_pThread_BC
  std::unique_ptr<SrvIpChangeWatch> m_pIpWatch;          // m_pThread_IPChangeNoti
  std::unique_ptr<SrvCheckConnection> m_pCheckConnection;  // m_pThread_CheckConnection
  std::unique_ptr<SrvStopWatch> m_pStopWatch;            // m_pThread_StopWatch
  // The streaming threads: screen, cursor, sound encoding. Each holds its handed-over socket in
  // its record's hSocket.
  SrvThread m_DataThread;
  SrvThread m_CursorThread;
  // The screen thread's view of this dialog, and its tunables and statistics.
  std::shared_ptr<CSrvScreenHost> m_pScreenHost;
  const std::shared_ptr<SrvScreenState> m_pScreenState = std::make_shared<SrvScreenState>();
  // The sound: its threads, the encoding thread (m_SoundThread) holding the sound socket.
  SrvSoundModule m_Sound{m_pPoster, this};
  SrvThread& m_SoundThread{m_Sound.EncodeThread()};
  // The popups: the message popup, and each modal one while it runs.
  CDlgPopup* m_pDlgPopup = nullptr;
  // The Google account dialog: made hidden with the child windows, owned by the window.
  CDlgGoogle* m_pDlgGoogle = nullptr;
  // Null once the engineering dialog destroyed itself (Close).
  QPointer<HiddenDlg> m_pHiddenDlg;
  // The option window: made hidden with the child windows, owned by the window.
  CDlgOptMain* m_pDlgOptMain = nullptr;
  // Windows destroyed while a modal loop may still run below the call: hidden, and deleted
  // once the window's loop has returned (DeleteEndedWindows).
  std::vector<QPointer<QWidget>> m_endedWindows;
  void EndWindow(QWidget* window);
  void DeleteEndedWindows();
  // The display arrangement dialog: made at its first use, kept for the next.
  std::unique_ptr<CDlgDisplaySet> m_pDlgDisplaySet;
  Velmar_Srv_PopupDlg_Choice* m_pQuestion = nullptr;
  Velmar_Srv_PopupDlg_OK* m_pOkPopup = nullptr;
  CVelmar_Srv_PopupDlg_Disconnect* m_pDisconnectPopup = nullptr;
  CVelmar_Srv_PopupDlg_EndProgram* m_pExitPopup = nullptr;
  // The control connection was handed over by a USB transport.
  bool ControlOverUsb() const;
  // Centres the hidden message popup over the window (the window moved).
  void CenterHiddenMessagePopup();
  // The top-left corner that centres `size` over the window.
  QPoint PopupOrigin(QSize size) const;
  // Before a modeless popup shows: while another window runs modal, the popup is made modal
  // too, else that window would keep the desktop's clicks and keys from it.
  static void TakeModalityOfOpenWindow(QWidget* popup);
  // Fills a modal popup (title T00020, the message's line breaks converted, the buttons'
  // captions), centres it over the window and runs it while `slot` points at it.
  template <class Popup>
  int RunModalPopup(Popup& popup, Popup*& slot, const QString& message, const QString& prefix, SrvText ok,
                    SrvText cancel);
  // The OK popup with `message` (or with a text of its own) unless one is open.
  void ShowOkPopup(SrvText message);
  void ShowOkPopup(const QString& text);
  // The update's questions (T00055 the offer, T00056 the retry) in the disconnect popup,
  // over the restored window: kPopupOk or kPopupCancel.
  int RunUpdatePopup(SrvText message);
  std::unique_ptr<CSrvTestControl> m_pTestControl;
  std::function<void()> m_quitModal;
  BOOL m_bInitDone = FALSE;
  BOOL m_bDestroyed = FALSE;
  // Input: the lock keys' state to the tablet, and what the keyboard's lock indicators post.
  int SendLockKeyState(uint32_t lockBits, bool read);
  SrvInputView InputView();
  std::unique_ptr<zelnor::platform::msgloop::MessageLoop> m_pLockKeyEvents;
  // USB: the claiming adb serial and the record lists, under m_usbClaimLock.
  std::mutex m_usbClaimLock;
  std::string m_active_device_str;
  std::vector<std::unique_ptr<SrvAdbDeviceRecord>> m_arrUSBADBDeviceRecord;
  std::vector<std::unique_ptr<SrvUsbmuxdDeviceRecord>> m_arrUSBMUXDDeviceRecord;
  SrvThread m_USBADBEnumThread;
  SrvThread m_USBMUXDEnumThread;
  // The Apple service watch (usbmuxd's address): from the initialisation to the program's end.
  SrvThread m_USBMUXDServiceThread;
  // platform/msgloop's loop that turns platform/usb's device events into WM_DEVICECHANGE.
  std::unique_ptr<zelnor::platform::msgloop::MessageLoop> m_pUsbDeviceEvents;
  // The tray icon and its menu (owned by the window). The menu has no parent: a window that
  // disables the main one leaves it usable. It goes after the tray icon, which may hold it.
  std::unique_ptr<QMenu> m_pTrayMenu;
  std::unique_ptr<TrayIcon> m_pTray;
  bool m_bTrayMenuUpdatePosted = false;
  // Session and power events, and what the suspend handling waits on.
  std::unique_ptr<zelnor::platform::power::PowerSource> m_pPower;
  std::shared_ptr<SrvPowerGate> m_pPowerGate;
  QTimer m_LoginTimer;
  // The controls by dialog id (children of the window), the fonts A-G, the drag by a free spot.
  std::map<int, QWidget*> m_controls;
  std::array<QFont, 7> m_Fonts;
  WindowDrag m_drag{this};
  // Normal and in its place again when it shows after a hide.
  zelnor::shell::WindowReturn m_return;
  BOOL m_bDemoConnectedPictured = FALSE;
  // The program update: the version file's text (empty when it could not be fetched), the
  // progress window, the Save-As dialog and the download with its threads.
  std::string FetchVersionFile(const wchar_t* function);
  // The version file's address: "testupdate"'s, else the build's or the environment's; empty
  // when no update server is configured.
  std::string UpdateAddress();
  QPointer<CVelmar_Srv_Popup_Progressbar> m_pProgressPopup;
  std::unique_ptr<SrvSaveAsDialog> m_pSaveAs;
  std::unique_ptr<zelnor::pc::CInstallerDownload> m_pDownload;
};
