// Velmar_Srv_ProgramInfo: the server's program information window (dialog 129). It shows the
// product name, the version, the maker's page as a link, the legal notice and two help lines,
// and offers the update check and the log collection ("grabber.exe -grab" from the program's
// folder). Modal; the main window fills the members and runs it from ShowProgramInfo. Only its
// buttons end it: Enter, Esc and Alt+F4 do nothing. GUI thread only.
#pragma once

#include <QString>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

#include "process/process.h"
#include "srv_popup_window.h"

class CVelmar_SrvDlg;

class Velmar_Srv_ProgramInfo : public CSrvPopupWindow {
  Q_OBJECT

 public:
  static constexpr int IDC_ST_VERSION_LABEL = 1068;
  static constexpr int IDC_ST_VERSION = 1069;
  static constexpr int IDC_ST_LINK_LABEL = 1070;
  static constexpr int IDC_ST_LINK = 1071;
  static constexpr int IDC_ST_NOTICE = 1072;
  static constexpr int IDC_ST_INFO1 = 1073;
  static constexpr int IDC_ST_INFO2 = 1074;
  static constexpr int IDC_ST_TITLE = 1083;
  static constexpr int IDC_ST_PRODUCT = 1085;
  static constexpr int IDC_BTN_UPDATE = 1139;
  static constexpr int IDC_BTN_CREATE_LOG = 1140;
  // The collector's longest wait; past it the collector runs on by itself.
  static constexpr std::chrono::milliseconds kCollectorWait{20000};

  explicit Velmar_Srv_ProgramInfo(CVelmar_SrvDlg* owner);
  ~Velmar_Srv_ProgramInfo() override;

  // Set by the caller before DoModal.
  QString m_strOK;
  QString m_strVersionLabel;
  QString m_strVersion;
  QString m_strLinkLabel;
  QString m_strLink;
  QString m_strNotice;
  QString m_strInfo1;
  QString m_strInfo2;
  QString m_strUpdate;
  QString m_strCreateLog;
  QString m_strProduct;
  QString m_strTitle;
  int m_nPosX = 0;
  int m_nPosY = 0;
  uint32_t m_nLanguage = 0;
  // Check_ProgramVer: 1 newer, 0 up to date, -1 failed.
  std::function<int()> m_checkProgramVer;
  // The folder "grabber.exe" lies in, ending in '/'; the program's own by default.
  std::string m_strProgramFolder;
  std::chrono::milliseconds m_collectorWait = kCollectorWait;

  // Builds the window from the members and runs it: IDOK from OK or a check that found a
  // newer version.
  int DoModal();

  void OnBnClickedButtonUpdate();
  void OnBnClickedButtonCreateLog();
  void OnLinkClicked();

  // The control of dialog id `id` (1 is OK), else null.
  QWidget* GetDlgItem(int id) const;
  // The collector started by the last Create log and still ours, else 0.
  pid_t CollectorPid() const { return m_collectorPid.load(); }
  // The collector's wait is over and the end message was asked for.
  bool CollectingLog() const { return m_bCollecting; }

 protected:
  void keyPressEvent(QKeyEvent* event) override;
  void closeEvent(QCloseEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void OnInitDialog();
  // The collector's wait ended, or it could not be started (GUI thread).
  void OnCollectorDone(bool started);
  void JoinCollectorWait();

  CVelmar_SrvDlg* m_pOwner;
  CTransparentStatic* m_st[7] = {};  // 1068 to 1074
  CTransparentStatic* m_stTitle = nullptr;
  CTransparentStatic* m_stProduct = nullptr;
  CxSkinButton* m_btnOK = nullptr;
  CxSkinButton* m_btnUpdate = nullptr;
  CxSkinButton* m_btnCreateLog = nullptr;
  // The collector's wait runs here so that the window keeps painting; the dialog stays
  // disabled meanwhile.
  std::thread m_collectorWaitThread;
  std::atomic<bool> m_bStopWait{false};
  std::atomic<pid_t> m_collectorPid{0};
  bool m_bCollecting = false;
};
