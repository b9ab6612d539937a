// The engineer window (dialog 175): a plain dialog, modeless and hidden until the hidden key
// sequence shows it. It polls the core's frame statistics on timer 5 and shows them as numbers,
// history graphs and a frame-rate meter, with the program's own CPU use, and reads and writes
// the core's tuning values.
#pragma once

#include <QDialog>
#include <QTimer>

#include <stdint.h>

#include <functional>

#include "controls/analog_meter.h"
#include "controls/histogram_ctrl.h"
#include "win_ui.h"
#include "zelnorlib/zelnorlib.h"

class QComboBox;

constexpr UINT IDD_ENGINEER = 175;

class CEngineerDlg : public QDialog {
  Q_OBJECT

 public:
  static constexpr int TIMER_POLL = 5;

  // Control ids.
  enum : int {
    IDC_BUTTON_SET_FRAME_LIMIT = 1059,
    IDC_CHECK_FRAME_LIMIT = 1071,
    IDC_EDIT_FRAME_LIMIT = 1036,
    IDC_EDIT_FIXED_DELAY = 1038,
    IDC_BUTTON_SET_FIXED_DELAY = 1060,
    IDC_CHECK_FIXED_DELAY = 1072,
    IDC_STATIC_TRANSFER_SIZE = 1082,
    IDC_STATIC_FRAME_RATE = 1085,
    IDC_STATIC_CAPTURE = 1073,
    IDC_STATIC_TRANSCODE = 1074,
    IDC_STATIC_ENCODE = 1075,
    IDC_STATIC_TRANSFER = 1076,
    IDC_STATIC_ELAPSED = 1077,
    IDC_STATIC_EXTRA = 1078,
    IDC_STATIC_EXTRA2 = 1079,
    IDC_STATIC_NORMALIZE_CNT = 1080,
    IDC_STATIC_QUEUE_CNT = 1081,
    IDC_METER = 1083,
    IDC_GRAPH_TRANSCODE = 1084,
    IDC_GRAPH_CAPTURE = 1086,
    IDC_GRAPH_ENCODE = 1087,
    IDC_GRAPH_FRAME_RATE = 1088,
    IDC_GRAPH_TRANSFER = 1089,
    IDC_BUTTON_TIMER = 1090,
    IDC_GRAPH_CPU = 1091,
    IDC_COMBO_PERIOD = 1092,
    IDC_CHECK_CHANGE_DETECT = 1093,
    IDC_BUTTON_GATHER = 1094,
    IDC_COMBO_AUDIO_FETCH = 1098,
  };

  // A reading for the CPU share: a monotonic wall clock and the process's kernel and user
  // times, all in nanoseconds.
  struct CpuTimes {
    int64_t now = 0;
    int64_t kernel = 0;
    int64_t user = 0;
  };
  using CpuClock = std::function<CpuTimes()>;

  explicit CEngineerDlg(QWidget* parent);
  ~CEngineerDlg() override;

  // Creates the modeless window (hidden).
  BOOL Create();
  // The window's content: graphs, meter, statistics and tuning values.
  BOOL OnInitDialog();
  bool HasWindow() const { return m_bWindow; }
  // 5 pixels right of the owner (the main window), tops level, where that fits the owner's
  // screen; else left of it, else moved the least onto that screen.
  void PlaceBesideOwner();

  void OnTimer(int id);
  void OnShowWindow(bool show);
  void OnBnClickedButtonTimer();
  void OnCbnSelchangePeriod();
  void OnBnClickedButtonSetFrameLimit();
  void OnBnClickedCheckFrameLimit();
  void OnBnClickedButtonSetFixedDelay();
  void OnBnClickedCheckFixedDelay();
  void OnBnClickedCheckChangeDetect();
  void OnCbnSelchangeAudioFetch();
  void GatherCoreSettings();

  // Test seam: the clock of the CPU share (set before Create); an empty one is the real one.
  void SetCpuClock(CpuClock clock) { m_cpuClock = std::move(clock); }

  const QTimer& PollTimer() const { return m_timerPoll; }
  int PollingPeriod() const { return m_nPeriod; }
  const ZELNOR_TUNING_SETTING& Tuning() const { return m_tuning; }

  CHistogramCtrl m_FrameRateGraph;
  CHistogramCtrl m_CaptureGraph;
  CHistogramCtrl m_TranscodeGraph;
  CHistogramCtrl m_EncodeGraph;
  CHistogramCtrl m_TransferGraph;
  CHistogramCtrl m_CpuGraph;
  CAnalogMeter m_FrameRateMeter;

 public slots:
  void setVisible(bool visible) override;
  void accept() override;
  void reject() override;

 protected:
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

 private:
  void BuildControls();
  void ApplyTuning();
  CpuTimes ReadCpuTimes() const;
  double CpuUsage();
  QRect PlaceholderRect(int id) const;
  void SetText(int id, const QString& text);
  QComboBox* Combo(int id) const;

  bool m_bWindow = false;
  ZELNOR_TUNING_SETTING m_tuning{};
  int m_nPeriod = 50;
  QTimer m_timerPoll;
  CpuClock m_cpuClock;
  long m_nProcessors = 1;
  CpuTimes m_lastCpu;
};
