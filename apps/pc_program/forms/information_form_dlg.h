// The information sub-form (dialog 150, index 4): the program's name and version, the offer of
// a newer version, the log collector "grabber.exe" and the customer-centre page.
#pragma once

#include <QString>
#include <QTimer>

#include <sys/types.h>

#include <vector>

#include "controls/gdip_button.h"
#include "controls/image_wnd.h"
#include "controls/xstatic.h"
#include "process/process.h"
#include "skin/dialog_sk.h"
#include "win_ui.h"

constexpr int IDC_STATIC_INFO_PROGRAM = 1046;
constexpr int IDC_BUTTON_INFO_SW_UPDATE = 1047;
constexpr int IDC_BUTTON_INFO_CREATE_LOGFILE = 1048;
constexpr int IDC_BUTTON_INFO_CUSTOMER_CENTER = 1049;
constexpr int IDC_STATIC_INFO_STATUS = 1050;

// Timers of the form.
constexpr int kInfoLogPollTimer = 1000;       // 500 ms: is the log collector still running?
constexpr int kInfoStatusRestoreTimer = 1001;  // 3 s, once: the saved status text comes back
constexpr int kInfoCollectorReapTimer = 1002;  // 1 s: reaps collectors left running past the limit

class CInformationFormDlg : public CDialogSK {
  Q_OBJECT

 public:
  explicit CInformationFormDlg(QWidget* parent = nullptr);  // the parent is not used
  ~CInformationFormDlg() override;

  void DoDataExchange() override;
  BOOL OnInitDialog() override;
  // Reads the update information again and refreshes the update display.
  void OnFormActivate() override;
  LRESULT OnUserMessage(CUmEvent& message) override;
  LRESULT OnUmChangeLanguage(WPARAM wParam, LPARAM lParam);
  void UpdateTexts();
  // Compares the program's version with the announced one: the update button and status
  // line, whose text is kept as the saved status text.
  void UpdateVersionState();

  void OnBnClickedButtonSwUpdate();
  void OnBnClickedButtonCreateLogfile();
  void OnBnClickedButtonCustomerCenter();
  void OnTimer(int nIDEvent);
  bool TimerActive(int nIDEvent) const;

  CImageWnd m_imgCard;                // PNG 185
  CImageWnd m_imgPanel;               // PNG 186
  CxStatic m_stcProgram;              // 1046
  CGdipButton m_btnSwUpdate;          // 1047
  CGdipButton m_btnCreateLog;         // 1048
  CGdipButton m_btnCustomerCenter;    // 1049
  CxStatic m_stcStatus;               // 1050
  QString m_strSavedStatus;           // the status line as the last activation left it
  // The running log collector; empty when none is watched.
  zelnor::platform::process::Child m_procCollector;
  // Collectors given up on while still running, until they have ended and been reaped.
  std::vector<pid_t> m_arrLeftCollectors;

  // Polls of the log timer, shared by every run of the program: set to 0 when a run ends and
  // then counted on, so a first run gives up on its 362nd poll and a later one on its 361st.
  static int s_nLogPollCount;

 private:
  // Stops watching the running collector without ending it; it is reaped once it has ended.
  void LeaveCollectorRunning();
  void SetStatus(const QString& text);

  QTimer m_timerLogPoll;
  QTimer m_timerStatusRestore;
  QTimer m_timerCollectorReap;
};
