// HiddenDlg: the server's engineering window (dialog 275), opened by the hidden key sequence.
// It shows the screen stream's statistics and writes its tunables straight into the main
// window's members (streaming preset, pacing, frame limit, cursor rate, sound frames,
// reconnects, desktop composition, the tunnel's fetch size and log level). Nothing is stored.
//
// A window of its own (no Qt parent), made on the heap by the main window, which keeps a
// guarded pointer to it. Close and the close box destroy it (its statistics thread joined
// after the window is gone); OK only hides it. GUI thread, apart from HiddenDlgThread, which
// reads the statistics and queues the refresh to the GUI thread.
#pragma once

#include <QString>
#include <QWidget>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "shell/window_drag.h"

class CVelmar_SrvDlg;
class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;
struct SrvScreenState;

// The periods HiddenDlg waits; tests shorten them.
struct HiddenDlgTimings {
  // A round of HiddenDlgThread.
  std::chrono::milliseconds statPeriod{100};
  // The frame rate is the frames sent over at least this long.
  std::chrono::milliseconds rateWindow{1000};
  // "Set Option": the pause between the sound's stop and its start.
  std::chrono::milliseconds soundRestartPause{1000};
};

class HiddenDlg : public QWidget {
  Q_OBJECT

 public:
  // Control ids of dialog 275.
  static constexpr int IDC_CMB_JPEG_QUALITY = 1109;
  static constexpr int IDC_CMB_SUBSAMPLING = 1111;
  static constexpr int IDC_CMB_SLEEPTIME = 1115;
  static constexpr int IDC_CMB_QMIN = 1117;
  static constexpr int IDC_CMB_GOP_SIZE = 1121;
  static constexpr int IDC_RADIO_ON_I = 1123;
  static constexpr int IDC_RADIO_ON_IP = 1124;
  static constexpr int IDC_RADIO_OFF = 1126;
  static constexpr int IDC_CMB_CURSOR_RATE = 1127;
  static constexpr int IDC_CMB_SOUND_FRAMES = 1128;
  static constexpr int IDC_BTN_SET_OPTION = 1100;
  static constexpr int IDC_BTN_CLOSE = 1101;
  static constexpr int IDC_CHK_FIXED_DELAY = 1141;
  static constexpr int IDC_EDIT_FIXED_DELAY = 1142;
  static constexpr int IDC_BTN_SET_FIXED_DELAY = 1143;
  static constexpr int IDC_EDIT_FETCH_SIZE = 1144;
  static constexpr int IDC_CHK_FETCH_SIZE = 1145;
  static constexpr int IDC_BTN_SET_FETCH_SIZE = 1147;
  static constexpr int IDC_CMB_LOG_LEVEL = 1148;
  static constexpr int IDC_CHK_DWM = 1149;
  static constexpr int IDC_BTN_CURSOR_RECONNECT = 1150;
  static constexpr int IDC_BTN_DATA_RECONNECT = 1151;
  static constexpr int IDC_CHK_FRAME_LIMIT = 1153;
  static constexpr int IDC_EDIT_FRAME_LIMIT = 1154;
  static constexpr int IDC_BTN_SET_FRAME_LIMIT = 1155;
  static constexpr int IDC_ST_TRANSFER_SIZE = 1112;
  static constexpr int IDC_ST_FRAME_RATE = 1113;
  static constexpr int IDC_ST_EXTRA_TIME = 1118;
  static constexpr int IDC_ST_QUEUE_COUNT = 1119;
  static constexpr int IDC_ST_EXTRA_TIME2 = 1125;
  static constexpr int IDC_ST_ELAPSED = 1129;
  static constexpr int IDC_ST_CURSOR_RATE = 1209;
  static constexpr int IDOK = 1;
  // The statistics thread's refresh (WM_USER+50).
  static constexpr unsigned kStatRefreshMessage = 0x0432;

  // The window lands 5 pixels right of the main window, at its top, or where the main
  // window's screen has room (shell/window_place.h BesideInArea).
  explicit HiddenDlg(CVelmar_SrvDlg* mainDlg, const HiddenDlgTimings& timings = {});
  ~HiddenDlg() override;

  // The control of dialog id `id`, else null.
  QWidget* GetDlgItem(int id) const;
  // The frames per second HiddenDlgThread computed last.
  uint32_t FrameRate() const { return m_nFrameRate.load(); }
  bool StatThreadRunning() const { return m_StatThread.joinable(); }
  // Close ran: the window is gone and the object goes at the next turn of the event loop.
  bool Closing() const { return m_bClosing; }
  // Refreshes the statistics from the main window (WM_USER+50).
  void OnStatRefresh();

  // The controls' handlers.
  void OnStreamingRadio();
  void OnBnClickedSetOption();
  void OnBnClickedFrameLimitCheck();
  void OnBnClickedSetFrameLimit();
  void OnBnClickedFixedDelayCheck();
  void OnBnClickedSetFixedDelay();
  void OnBnClickedDwm();
  void OnCursorRateChanged(int index);
  void OnBnClickedFetchSizeCheck();
  void OnBnClickedSetFetchSize();
  void OnLogLevelChanged(int index);
  // Close (1101) and the close box: the key sequence may open a new dialog, and this one goes.
  void OnBnClickedClose();
  // OK: only hidden.
  void OnOK();

  // Shown, it is placed beside the main window again, its frame now known.
  void setVisible(bool visible) override;

 protected:
  void keyPressEvent(QKeyEvent* event) override;
  void closeEvent(QCloseEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  void OnInitDialog();
  void PlaceBesideMain();
  void StartStatThread();
  void StopStatThread();
  // The edit's text as a decimal number: leading blanks and a sign, then digits; 0 when none.
  static int DecimalOf(const QLineEdit* edit);

  CVelmar_SrvDlg* m_pMainDlg;
  const HiddenDlgTimings m_timings;
  const std::shared_ptr<SrvScreenState> m_pScreenState;
  WindowDrag m_drag{this};

  QComboBox* m_cmbJpegQuality = nullptr;
  QComboBox* m_cmbSubSampling = nullptr;
  QComboBox* m_cmbSleepTime = nullptr;
  QComboBox* m_cmbQmin = nullptr;
  QComboBox* m_cmbGopSize = nullptr;
  QRadioButton* m_rdoOnI = nullptr;
  QRadioButton* m_rdoOnIP = nullptr;
  QRadioButton* m_rdoOff = nullptr;
  QComboBox* m_cmbCursorRate = nullptr;
  QComboBox* m_cmbSoundFrames = nullptr;
  QPushButton* m_btnSetOption = nullptr;
  QCheckBox* m_chkFrameLimit = nullptr;
  QLineEdit* m_editFrameLimit = nullptr;
  QPushButton* m_btnSetFrameLimit = nullptr;
  QCheckBox* m_chkFixedDelay = nullptr;
  QLineEdit* m_editFixedDelay = nullptr;
  QPushButton* m_btnSetFixedDelay = nullptr;
  QCheckBox* m_chkDwm = nullptr;
  QPushButton* m_btnCursorReconnect = nullptr;
  QPushButton* m_btnDataReconnect = nullptr;
  QCheckBox* m_chkFetchSize = nullptr;
  QLineEdit* m_editFetchSize = nullptr;
  QPushButton* m_btnSetFetchSize = nullptr;
  QComboBox* m_cmbLogLevel = nullptr;
  QPushButton* m_btnClose = nullptr;
  QPushButton* m_btnOK = nullptr;
  QLabel* m_stTransferSize = nullptr;
  QLabel* m_stFrameRate = nullptr;
  QLabel* m_stElapsed = nullptr;
  QLabel* m_stExtraTime = nullptr;
  QLabel* m_stExtraTime2 = nullptr;
  QLabel* m_stQueueCount = nullptr;
  QLabel* m_stCursorRate = nullptr;

  // The streaming radio group's value: 0 ON(I), 1 ON(IP), 2 OFF.
  int m_nStreamingRadio = 1;
  bool m_bClosing = false;

  // HiddenDlgThread: its run flag and wake-up, and the frame rate it hands to the GUI thread.
  std::thread m_StatThread;
  std::mutex m_statMutex;  // a leaf lock; guards m_bStatThreadRun's changes for the wait
  std::condition_variable m_statWake;
  bool m_bStatThreadRun = false;
  std::atomic<uint32_t> m_nFrameRate{0};
};
