// The main window's life: start-up, the messages' way through the window, the thread stops,
// the program's end.
#include "srv_dlg.h"
#include "srv_display_dialog.h"

#include <thread>

#include <QCloseEvent>
#include <QApplication>
#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QMenu>
#include <QPushButton>
#include <QTimer>

#include "net/addr_change.h"
#include "process/process.h"
#include "sysinfo/sysinfo.h"
#include "srv_dump.h"
#include "srv_log.h"
#include "srv_test_control.h"

namespace {

// These numbers are the Win32 ones, defined here because Qt does not bring the Windows headers.
// The dispatch below uses them; the header holds the ones other code shares.
constexpr UINT WM_CREATE = 0x0001;
constexpr UINT WM_INPUT = 0x00FF;
constexpr UINT WM_DEVICECHANGE = 0x0219;
constexpr UINT WM_DISPLAYCHANGE = 0x007E;

// Both ends count as inside. UM_SRV_USBMUXD_SERVICE_RUNNING and UM_SRV_USBADB_START are the upper
// ends of their ranges and are posted at start-up, so an exclusive end would drop them.
bool InRange(UINT message, UINT first, UINT last) { return message >= first && message <= last; }

}  // namespace

namespace {

// The streaming threads' time-out (their own stops come with them).
constexpr std::chrono::milliseconds kStreamStopTimeout{5000};
// The adb enumeration thread's.
constexpr std::chrono::milliseconds kUsbAdbStopTimeout{2000};
// The usbmuxd enumeration thread's and the service watch's.
constexpr std::chrono::milliseconds kUsbmuxdStopTimeout{5000};

}  // namespace

CVelmar_SrvDlg::CVelmar_SrvDlg(const SrvDlgTimings& timings, QWidget* parent)
    : QWidget(parent),
      m_timings(timings),
      m_DataThread({L"CVelmar_SrvDlg::StopThread_Data", L"m_pThread_Data", "DataThread"}, kStreamStopTimeout, this),
      m_CursorThread({L"CVelmar_SrvDlg::StopThread_Cursor", L"m_pThread_Cursor", "CursorThread"}, kStreamStopTimeout,
                     this),
      m_USBADBEnumThread({L"CVelmar_SrvDlg::CloseUSBADB_EnumerateThread", L"m_pUSBADB_EnumerateThread", "usbadb_enum"},
                         kUsbAdbStopTimeout, this),
      m_USBMUXDEnumThread(
          {L"CVelmar_SrvDlg::CloseUSBMUXD_EnumerateThread", L"m_pUSBMUXD_EnumerateThread", "usbmuxd_enum"},
          kUsbmuxdStopTimeout, this),
      m_USBMUXDServiceThread(
          {L"CVelmar_SrvDlg::CloseUSBMUXD_ServiceCheckThread", L"m_pUSBMUXD_ServiceCheckThread", "usbmuxd_watch"},
          kUsbmuxdStopTimeout, this) {
  // The discovery thread reads the verbose option for its reply's dump through its own copy.
  std::shared_ptr<std::atomic<uint32_t>> verbose = m_pVerboseLog;
  m_pDiscovery = std::make_unique<SrvDiscovery>(
      m_pBroadcastInfo,
      [verbose](const BROADCAST_DATA& reply) {
        // The option is loaded anew for each reply, so a value stored by CheckReg_Option takes
        // effect at the next reply without restarting discovery.
        DumpRawBytes(static_cast<int>(verbose->load()), L"\nBROADCAST_DATA:\n",
                     reinterpret_cast<const uint8_t*>(&reply), sizeof(reply));
      },
      this);
  m_pIpWatch = std::make_unique<SrvIpChangeWatch>(m_pPoster, this);
  std::shared_ptr<SrvConnectionWriter> writer = m_pControlWriter;
  std::shared_ptr<CSrvWindowPoster> poster = m_pPoster;
  // The callback holds the writer and the poster by shared pointer and does not capture the
  // window, so both objects stay alive for as long as the keep-alive object can call it.
  m_pCheckConnection = std::make_unique<SrvCheckConnection>(
      [writer, poster] { return SendNoti_CheckConnection(*writer, *poster); }, this, timings.keepAlivePeriod);
  m_pStopWatch = std::make_unique<SrvStopWatch>(m_pPoster, timings.stopWatchClock, this);
  setWindowTitle(QStringLiteral("Zelnor Windows Server"));
  setFixedSize(400, 193);
  m_LoginTimer.setInterval(timings.loginTimerPeriod);
  // A tick enters WindowProc directly, not through the queue, and carries timer id 0 in wParam.
  // The message map hands that id to OnTimer.
  connect(&m_LoginTimer, &QTimer::timeout, this, [this] { WindowProc(WM_TIMER, 0, 0); });
  m_strElapsedTime = QStringLiteral("00 : 00 : 00");
  m_strDataSize = QStringLiteral("0 Bytes");
  m_links.options = this;
  m_links.tablet = this;
  // This callback reads the window through its captured pointer, so the links must not be used
  // once the window is gone.
  m_links.usbConnected = [this] { return m_fUSBDeviceConnected != 0; };
  m_links.sleep = [](int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); };
  LinkExtendRequests();
}

// The application-wide filter goes first, so no event can reach eventFilter while the window is
// being taken apart. If OnDestroy has removed it already, or it was never installed, Qt ignores
// the call.
CVelmar_SrvDlg::~CVelmar_SrvDlg() {
  qApp->removeEventFilter(this);
  // DoModal has normally emptied this list. The call here covers windows ended outside a modal
  // run.
  DeleteEndedWindows();
  StopSessionEvents();
  m_pTestControl.reset();
  // Nothing may reach a window that is going; what is still queued is freed with it.
  m_poster.Detach();
  // The threads stop before the members they were given go.
  m_pCheckConnection.reset();
  // C++ destroys members in reverse order of declaration, so without these explicit resets
  // everything declared after the workers would be destroyed while they might still run.
  m_pStopWatch.reset();
  m_pIpWatch.reset();
  m_pDiscovery.reset();
}

// Runs start-up, then a local event loop that returns once OnDestroy calls QuitModalLoop. The
// result of OnInitDialog is not used: m_bDestroyed and m_fCloseProgram tell what happened.
int CVelmar_SrvDlg::DoModal() {
  QEventLoop loop;
  m_quitModal = [&loop] { loop.quit(); };
  m_pTestControl = std::make_unique<CSrvTestControl>(this);
  // Without a successful start the object is dropped at once, so a non-null m_pTestControl means
  // the control is active.
  if (!m_pTestControl->StartFromEnvironment()) m_pTestControl.reset();
  StartDemo();
  OnInitDialog();
  // Start-up may already have handled WM_DESTROY, for instance in a popup's own loop. A quit sent
  // to a QEventLoop before exec is not remembered, so entering the loop then would leave it
  // running with nothing to end it.
  if (!m_bDestroyed) {
    // After an unsupported system version the window stays hidden, but the loop still runs,
    // because WM_DESTROY has to be delivered for the program to end.
    if (!m_fCloseProgram) show();
    // A zero timer fires only once the loop below is running, so the window has been shown by
    // then.
    QTimer::singleShot(0, this, [this] { DemoLanguagePictures(); });
    loop.exec();
  }
  // Every loop has returned: no window's code runs any more.
  DeleteEndedWindows();
  // The stored function refers to the local loop. Clearing it makes a later QuitModalLoop do
  // nothing instead of touching a loop that no longer exists.
  m_quitModal = nullptr;
  m_pTestControl.reset();
  hide();
  return 0;
}

void CVelmar_SrvDlg::QuitModalLoop() {
  if (m_quitModal) m_quitModal();
}

// The order of the steps matters: controls exist before their texts are set, and discovery gets
// its data before it starts. FALSE comes back from step 10 alone; a failure in step 18 is merely
// logged.
BOOL CVelmar_SrvDlg::OnInitDialog() {
  // 1.
  WriteLog(L"[CVelmar_SrvDlg::OnInitDialog] ==>\n");
  WriteLog(L"[CVelmar_SrvDlg::OnInitDialog] ===================================================\n");
  WriteLog(L"[CVelmar_SrvDlg::OnInitDialog] Program Start =====================================\n");
  WriteLog(L"[CVelmar_SrvDlg::OnInitDialog] ===================================================\n");
  WriteLog(L"[CVelmar_SrvDlg::OnInitDialog] \n");

  // 2. The program's folder is the current one (the language table lies beside the program).
  const std::string exe = zelnor::platform::process::SelfExePath();
  // Keeps everything up to and including the last slash: "/opt/srv/app" has it at index 8, so 9
  // characters remain, "/opt/srv/". Without a slash, npos + 1 wraps to 0, the folder is empty and
  // the current directory stays as it was.
  const QString folder = QString::fromStdString(exe.substr(0, exe.rfind('/') + 1));
  if (!folder.isEmpty()) QDir::setCurrent(folder);

  // 3. The threads' records are built with the dialog. The C run-time locale stays as it is:
  // the texts are UTF-16 throughout.

  // 4, 5.
  LayoutControls();
  CreateFonts();

  // 6. Every dialog of the program shows as one of this window's.
  setWindowTitle(QStringLiteral("Zelnor Windows Server"));
  zelnor::shell::OwnDialogsBy(this);
  zelnor::shell::KeepRestoredWindowsNormal();
  m_strDeviceName.clear();
  m_szDeviceName.clear();
  m_Opt_AutoStart = CheckAutoStart() ? OPTION_AUTOSTART_ON : OPTION_AUTOSTART_OFF;
  m_bDispModeUnset = 0;
  CheckReg_Option();
  EnableDisconnectButton(FALSE);

  // 7.
  m_strComputerName = QString::fromStdString(zelnor::platform::GetSysInfo().ComputerName()).left(16);
  m_strIPAddress = GetPCInfo_IP();
  // The name was cut to its first 16 characters above, so a 20-character name loses its last 4
  // here and in the discovery data alike.
  m_strPCInfo = m_strComputerName + QLatin1Char('(') + m_strIPAddress + QLatin1Char(')');
  m_pBroadcastInfo->SetComputerName(m_strComputerName.toStdU16String());
  m_strElapsedTime = QStringLiteral("00 : 00 : 00");
  m_strDataSize = QStringLiteral("0 Bytes");

  // 8.
  for (TilvoSocket* socket : {&m_Socket_Listen_Con, &m_Socket_Listen_Data, &m_Socket_Control, &m_Socket_Data,
                              &m_Socket_Listen_Sound, &m_Socket_Listen_HID, &m_Socket_Listen_Cursor,
                              &m_Socket_Sound, &m_Socket_HID, &m_Socket_Cursor}) {
    // All ten sockets get their back pointer before Listen_Socket opens the ports, so no socket
    // event can find it unset.
    socket->m_pDlg = this;
  }
  m_nTouchScreenIndex = 200;
  m_DeviceScreenNum = 1;
  LoadSystemCursors();

  // 9.
  Listen_Socket();

  // 10. An unsupported version ends the program here.
  Get_OS_Version();
  // Leaving here skips discovery, the tray, the child windows and the USB threads, and m_bInitDone
  // stays FALSE. The listening sockets of step 9 are already open at this point.
  if (m_fCloseProgram) return FALSE;
  // The version must be in place before step 12 starts discovery, like the computer name above.
  // Each part is narrowed to one byte, so 10 stays 10.
  m_pBroadcastInfo->SetOsVersion(static_cast<uint8_t>(m_OS_Ver_major), static_cast<uint8_t>(m_OS_Ver_minor));
  Check_Driver();

  // 11.
  CheckAttachedDevice();

  // 12.
  StartThread_Broadcast();

  // 13. The tray icon of no tablet; the session's and the system's events; the keys of the
  // window and its children pass the keyboard filter.
  AddTrayIcon();
  SetTrayIconState(FALSE);
  StartSessionEvents();
  // Installed on the application object, the filter sees the events of every widget on the GUI
  // thread, not just this window's. OnDestroy and the destructor take it off again.
  qApp->installEventFilter(this);

  // 14.
  Set_RegisterMuteCHK();
  StartNXVdrProc();

  // 15.
  RegisterFFmpegLog();

  // 16.
  CreateChildWindows();

  // 17.
  CheckAppleMobileDeviceService();

  // 18.
  if (!RegisterUsbDeviceNotification()) {
    WriteLog(L"[CVelmar_SrvDlg::OnInitDialog] failed to register usb device notification\n");
  }

  // 19.
  PostMessage(UM_SRV_USBADB_START, 0, 0);
  // Like the adb message before it, this is posted rather than called, so its handler runs from an
  // event loop and does not hold up start-up.
  PostMessage(UM_SRV_USBMUXD_SERVICE_RUNNING, 0, 0);
  StartUSBMUXD_ServiceCheckThread();

  // 20.
  CheckUpdate();

  // 21.
  StartThread_IpChangeCheck();
  // Set as the last state change, so it is TRUE only after every step has run.
  m_bInitDone = TRUE;
  WriteLog(L"[CVelmar_SrvDlg::OnInitDialog] <==\n");
  return TRUE;
}

// Posted messages arrive as one custom Qt event type. TakeRecord moves the record out of the
// event, which Qt deletes afterwards, and the result of WindowProc is dropped because a posted
// message has no one waiting for it.
bool CVelmar_SrvDlg::event(QEvent* e) {
  if (e->type() == CSrvEvent::EventType()) {
    auto* message = static_cast<CSrvEvent*>(e);
    WindowProc(message->Message(), message->WParam(), message->LParam(), message->TakeRecord());
    return true;
  }
  return QWidget::event(e);
}

// Dispatch has two stages. Some branches return their own result; the others do their work and
// fall through to OnMessageMap, which answers 0 for numbers it has no case for, such as WM_INPUT.
// The record is held by value, so one that no handler takes is freed on return.
LRESULT CVelmar_SrvDlg::WindowProc(UINT message, WPARAM wParam, LPARAM lParam, std::unique_ptr<SrvPosted> record) {
  if (message == WM_INPUT) {
    ProcessLockKeyInput(wParam, lParam);
  } else if (message == WM_DEVICECHANGE) {
    ProcessDeviceChange(wParam, lParam);
  } else if (message == UM_SRV_CURSOR_STATE_CHANGED) {
    ProcessCursorStateChanged(wParam, lParam);
  } else if (message == UM_SRV_MUTE_STATE_XP || message == UM_SRV_MUTE_STATE) {
    // lParam is the volume in percent: only 0 mutes.
    m_Sound.OnMuteState(wParam, lParam);
  } else if (message == MM_WIM_DATA) {
    return m_Sound.OnWimData(wParam, lParam);
  } else if (message == UM_SRV_EXTEND2_FALLBACK) {
    // Windows 7 Starter editions and Windows before 7 have no extend mode.
    if (m_OS_Ver_major == 6 && m_OS_Ver_minor == 1 &&
        (m_OS_Ver_edition == 11 || m_OS_Ver_edition == 47 || m_OS_Ver_edition == 66)) {
      WriteLog(L"[CVelmar_SrvDlg::WindowProc] m_OS_Ver_edition: %d, extend2 not supported!\n",
               static_cast<int>(m_OS_Ver_edition));
      return 1;
    }
    // True for 5.1 and 6.0, false for 6.1 and 10.0. The return value 1 marks a request that ended
    // without the popup.
    if (m_OS_Ver_major < 6 || (m_OS_Ver_major == 6 && m_OS_Ver_minor < 1)) {
      WriteLog(L"[CVelmar_SrvDlg::WindowProc] extend2 not supported, do not show popup\n");
      return 1;
    }
    // The buttons are refreshed after the fallback has run, so they show the options as it left
    // them. The message then falls through and yields 0.
    ShowExtend2Fallback();
    UpdateOptionButtons();
  } else if (InRange(message, UM_SRV_USBMUXD_ATTACHED, UM_SRV_USBMUXD_SERVICE_RUNNING)) {
    // The record is moved into the handler, so this branch must return: the message map would get
    // an empty one. The answer is 1 whatever the handler returned, and the next two branches work
    // alike.
    ProcessUSBMUXDMessage(message, wParam, lParam, std::move(record));
    return 1;
  } else if (InRange(message, UM_QVXMPP_STATE_CHANGE, UM_QVXMPP_STREAM_RECEIVE)) {
    ProcessQVXmppMessage(message, wParam, lParam, std::move(record));
    return 1;
  } else if (InRange(message, UM_SRV_USBADB_CONNECTED, UM_SRV_USBADB_START)) {
    ProcessUSBADBMessage(message, wParam, lParam, std::move(record));
    return 1;
  } else if (message == UM_SRV_CLOSE_REQUEST && wParam == kCloseRequestWParam && lParam == kCloseRequestLParam) {
    // Both parameters must match the agreed values, else the message is ignored. Shut-down runs to
    // its end first; WM_DESTROY then goes through the queue and ends the loop from a later event.
    CloseProgram();
    PostMessage(WM_DESTROY, 0, 0);
  } else if (message == WM_CREATE) {
    // The tray icon comes back with the shell by the tray's own code.
  }
  return OnMessageMap(message, wParam, lParam, record);
}

LRESULT CVelmar_SrvDlg::OnMessageMap(UINT message, WPARAM wParam, LPARAM lParam, std::unique_ptr<SrvPosted>& record) {
  (void)wParam;
  (void)lParam;
  (void)record;
  // Moves ownership from the record to the typed pointer. The record is released only after the
  // cast succeeded, so there is one owner at any time. With no record, or one of another type, the
  // handler gets null and the record stays with WindowProc.
  auto packet = [&record] {
    // Received packets come with their record; anything else posted under these numbers is not one.
    std::unique_ptr<SrvPacket> p(dynamic_cast<SrvPacket*>(record.get()));
    if (p) record.release();
    return p;
  };
  switch (message) {
    case WM_DESTROY:
      OnDestroy();
      return 0;
    case UM_SRV_PACKET_REQUEST:
      return PacketParser_Req(packet());
    case UM_SRV_PACKET_NOTIFICATION:
      return PacketParser_Noti(packet());
    case UM_SRV_PACKET_CHKCONNECTION:
      return CheckConnection_Req(packet());
    case UM_SRV_PACKET_HID_DATA:
      CallPacketParser_HID_Data(packet());
      return 0;
    case UM_SRV_UPDATE_STATUS:
      OnUpdateStatus();
      return 0;
    case UM_SRV_DOWNLOAD_PROGRESS:
      OnDownloadProgress(static_cast<int>(wParam));
      return 0;
    case UM_SRV_DOWNLOAD_END:
      OnDownloadEnd(wParam);
      return 0;
    case UM_SRV_CANCEL_DOWNLOAD:
      Cancel_DownloadFile();
      return 0;
    case UM_SRV_CHECK_UPDATE:
      OnCheckUpdate();
      return 0;
    case UM_SRV_UPDATE_RETRY:
      OnUpdateRetry();
      return 0;
    case WM_DISPLAYCHANGE:
      return OnChangeDisplay(wParam, lParam);
    case UM_SRV_CLOSESOCKET_FROM_WT:
      WriteLog(L"[CVelmar_SrvDlg::CloseSocket_fromWT] Calling OnClose()\n");
      OnClose();
      return 0;
    // Ends in the same OnClose as UM_SRV_CLOSESOCKET_FROM_WT above, which differs only by its log
    // line.
    case UM_SRV_DISCONNECT:
      OnClose();
      return 0;
    case UM_SRV_HIDE:
      hide();
      return 0;
    case UM_SRV_IP_CHANGED:
      OnIpChanged();
      return 0;
    case UM_SRV_TRAY_NOTIFY:
      return OnTrayNotify(wParam, lParam);
    case UM_SRV_SUSPEND_THREADS:
      SuspendStreamThreads();
      return 0;
    case WM_COMMAND:
      // The command id is the low 16 bits, the rest is cut off: 0x00010404 gives 0x0404, which is
      // 1028, IDC_BNT_DISCONNECT.
      OnCommand(static_cast<UINT>(wParam & 0xFFFF));
      return 0;
    case WM_CLOSE:
      OnCloseProgram();
      return 0;
    case WM_ENDSESSION:
      OnCloseProgram_Endsession(wParam, lParam);
      return 0;
    case WM_WTSSESSION_CHANGE:
      OnWtsSessionChange(wParam);
      return 0;
    case WM_POWERBROADCAST:
      return OnPowerEvent(wParam);
    case WM_TIMER:
      OnTimer(static_cast<int>(wParam));
      return 0;
    default:
      // Also reached by messages WindowProc has already dealt with, so arriving here does not mean
      // a message was unknown.
      return 0;
  }
}

// The tests ask HasThread, not Running: a thread that ended by itself still has its record and
// must go through its stop before it can count as gone.
void CVelmar_SrvDlg::Stop_Thread(BOOL fromCloseProgram) {
  WriteLog(L"[CVelmar_SrvDlg::Stop_Thread] ==>\n");
  if (m_DataThread.HasThread()) {
    StopThread_Data();
    WriteLog(L"[CVelmar_SrvDlg::Stop_Thread] Data Thread is Stopped.\n");
  }
  if (m_CursorThread.HasThread()) {
    StopThread_Cursor();
    WriteLog(L"[CVelmar_SrvDlg::Stop_Thread] Cursor Thread is Stopped.\n");
  }
  if (m_pStopWatch->Thread().HasThread()) {
    StopThread_StopWatch();
    WriteLog(L"[CVelmar_SrvDlg::Stop_Thread] StopWatch Thread is Stopped.\n");
  }
  // The IP watch lives as long as the program: a disconnect leaves it running, so later
  // address changes still refresh the PC line and restart discovery.
  if (fromCloseProgram && m_pIpWatch->Thread().HasThread()) {
    StopThread_IpChangeCheck(FALSE);
    WriteLog(L"[CVelmar_SrvDlg::Stop_Thread] IP Update Thread is Stopped.\n");
  }
  if (m_pCheckConnection->Thread().HasThread()) {
    StopThread_CheckConnection();
    WriteLog(L"[CVelmar_SrvDlg::Stop_Thread] CheckConnection Thread is Stopped.\n");
  }
  // Called without a test of its own, unlike the threads above; the sound module owns its encoding
  // thread.
  StopSound();
  WriteLog(L"[CVelmar_SrvDlg::Stop_Thread] <==\n");
}

// Takes everything down on the GUI thread but does not end the event loop; that is left to
// WM_DESTROY and OnDestroy. Threads stop before the sockets and devices they use are closed.
void CVelmar_SrvDlg::CloseProgram() {
  WriteLog(L"[CVelmar_SrvDlg::CloseProgram] ==>\n");
  // Raised before the first step, so code that runs during the shut-down can already see that the
  // program is ending.
  m_fCloseProgram = TRUE;
  RemoveTrayIcon();
  StopThread_Broadcast();
  // The screen thread's stop takes the virtual monitor off; without one, it goes here, before
  // its device closes: no monitor of the program's stays on the desktop after it.
  const bool screenThread = m_DataThread.HasThread();
  // HasThread had to be read before this call, because afterwards it no longer tells whether a
  // screen thread was there to take the monitor off.
  Stop_Thread(TRUE);
  if (!screenThread && m_bIsVirtualScreen) DetachDevice();
  // The streaming threads hold their handed-over sockets while they run, so the sockets are closed
  // only after Stop_Thread.
  Close_Socket();
  Close_ListenSocket();
  // Comes before the next two calls, which close the bus device that keyboard input goes through.
  SetNull_Keyboard_Input();
  CloseDriverHandles();
  CloseInputDevices();
  Unset_RegisterMuteCHK();
  StopNXVdrProc();
  CloseGoogle();
  EndOpenQuestions();
  DestroyChildWindows();
  Enable_dwm();
  m_LoginTimer.stop();
  StopSessionEvents();
  // The admission ends, and an answer to a question still open is nobody's.
  ConnectionClosed();
  ResetDisplay();
  CloseUSBThreads();
  UnregisterUsbDeviceNotification();
  WriteLog(L"[CVelmar_SrvDlg::CloseProgram] <==\n");
}

void CVelmar_SrvDlg::OnDestroy() {
  // Tells DoModal not to enter its loop when this runs during start-up.
  m_bDestroyed = TRUE;
  qApp->removeEventFilter(this);
  hide();
  CloseUpdateHandles();
  // Nested loops of dialogs and menus must end first: the window's loop cannot return while one of
  // them is still running inside it.
  EndModalWindows();
  QuitModalLoop();
}

// Example: "connected=1 screen=1 question=0 keepalive=1 stopwatch=1 threads=101 listening=1
// open=11011 detached=101". The threads digits are screen, sound and cursor; here the sound thread
// is not running. A thread that ended by itself also shows 0, since Running is asked.
std::string CVelmar_SrvDlg::TestStateText() const {
  std::string text = "connected=" + std::to_string(m_bConnected ? 1 : 0);
  text += " screen=" + std::to_string(m_DeviceScreenNum);
  text += " question=" + std::to_string(m_pQuestion ? 1 : 0);
  text += " keepalive=" + std::to_string(m_pCheckConnection->Running() ? 1 : 0);
  text += " stopwatch=" + std::to_string(m_pStopWatch->Thread().Running() ? 1 : 0);
  text += " threads=" + std::to_string(m_DataThread.Running() ? 1 : 0) +
          std::to_string(m_SoundThread.Running() ? 1 : 0) + std::to_string(m_CursorThread.Running() ? 1 : 0);
  text += " listening=" + std::to_string(m_Socket_Listen_Con.IsOpen() ? 1 : 0);
  text += " open=";
  // One digit per connection in the order control, data, sound, HID, cursor; any non-zero flag
  // counts as open. In "11011" the sound connection is closed.
  for (uint8_t open : m_bSocketOpen) text += open ? '1' : '0';
  text += " detached=" + std::to_string(m_bDataSocketDetached) + std::to_string(m_bSoundSocketDetached) +
          std::to_string(m_bCursorSocketDetached);
  return text;
}

void CVelmar_SrvDlg::OnUpdateStatus() {
  const std::wstring elapsed = m_pStopWatch->ElapsedTime();
  // An empty time resets the display to zero, whereas an empty data amount below keeps the last
  // text, so the final amount stays visible.
  m_strElapsedTime = elapsed.empty() ? QStringLiteral("00 : 00 : 00") : QString::fromStdWString(elapsed);
  const std::string dataSize = m_pScreenState->DataSize();
  if (!dataSize.empty()) m_strDataSize = QString::fromStdString(dataSize);
  ShowStatusTexts();
}

void CVelmar_SrvDlg::CheckReg_Option() {
  // The base class has a function of the same name, so the qualifier is needed: without it this
  // would call itself without end.
  SrvOptionMembers::CheckReg_Option();
  // The shared atomic is what the discovery thread reads, so it has to be refreshed each time the
  // options are loaded.
  m_pVerboseLog->store(m_nVerboseLog);
  UpdateLanguageTexts();
  UpdateOptionButtons();
}

QString CVelmar_SrvDlg::Text(SrvText key) const { return QString::fromStdU16String(m_Texts[key]); }
