// The updater dialog (dialog 214): asks whether to update, shows the release's summary in the
// user's language, downloads the announced installer with progress and hands it to the
// launcher. DoModal gives IDOK when the installer was started and the user was told where it
// lies (the program then ends), IDCANCEL otherwise. A failed download asks whether to try again. GUI thread only; the
// download runs on its own threads (modules/update/installer_download.h) and reports by posted
// UM_DOWNLOAD_* messages.
#pragma once

#include <QProgressBar>

#include <chrono>
#include <memory>

#include "controls/auto_wrap_edit.h"
#include "controls/gdip_button.h"
#include "controls/xstatic.h"
#include "installer_download.h"
#include "skin/dialog_sk.h"
#include "win_ui.h"

constexpr UINT IDD_UPDATER_DIALOG = 214;

class CUpdaterDlg : public CDialogSK {
  Q_OBJECT

 public:
  // `watchdogPeriod`: how long a download may go without data (tests shorten it).
  explicit CUpdaterDlg(QWidget* parent = nullptr,
                       std::chrono::milliseconds watchdogPeriod = zelnor::pc::CInstallerDownload::kWatchdogPeriod);
  ~CUpdaterDlg() override;

  void DoDataExchange() override;
  BOOL OnInitDialog() override;
  LRESULT OnUserMessage(CUmEvent& message) override;

  void OnBnClickedOk();
  void OnBnClickedCancel();
  void OnDownloadProgress(int percent);
  void OnDownloadFailed();
  void OnDownloadComplete();
  bool StartDownloadThread();
  void StopDownloadThread();

  CGdipButton m_btnOk;
  CGdipButton m_btnCancel;
  CxStatic m_stcQuestion;
  CAutoWrapEdit m_editSummary;
  QProgressBar m_progressDownload;
  std::unique_ptr<zelnor::pc::CInstallerDownload> m_pThread_Download;
  COLORREF m_crBackground = MakeColorRef(242, 244, 245);

 protected:
  // The skin, and the program's name on its band.
  void paintEvent(QPaintEvent* event) override;
};
