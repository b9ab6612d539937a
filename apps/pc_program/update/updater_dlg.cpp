#include "app/updater_dlg.h"

#include <QFontMetrics>
#include <QPainter>
#include <QRegion>
#include <QStringList>
#include <QTimer>

#include "shell/demo_output.h"
#include "app/pc_program_app.h"
#include "dbgout/dbgout.h"
#include "forms/select_popup_dlg.h"
#include "text/string_table.h"

namespace {

constexpr UINT kPngTitle = 176;
constexpr UINT kPngBody = 173;
constexpr UINT kPngBottom = 177;
constexpr int IDC_UPDATER_QUESTION = 1050;
constexpr int IDC_UPDATER_SUMMARY = 1036;
constexpr int IDC_UPDATER_PROGRESS = 1065;
constexpr COLORREF kText = MakeColorRef(51, 51, 51);
// The width of the popup's message (CSelectPopupDlg).
constexpr int kPopupMessageWidth = 377;

// The installer's path as the closing word shows it: on one line where it fits the popup's
// message, else its folder and its name on a line each, each shortened in its middle if it
// still does not fit.
QString ShownPath(const QString& path) {
  CxStatic probe;
  probe.SetTextFont(AppFontFace(), 16, FW_SEMIBOLD);  // the popup's message font
  const QFontMetrics metrics(probe.m_fontCaption);
  if (metrics.horizontalAdvance(path) <= kPopupMessageWidth) return path;
  const qsizetype cut = path.lastIndexOf(QLatin1Char('/')) + 1;
  QStringList lines = {path.left(cut), path.mid(cut)};
  lines.removeAll(QString());
  for (QString& line : lines) line = metrics.elidedText(line, Qt::ElideMiddle, kPopupMessageWidth);
  return lines.join(QLatin1Char('\n'));
}

}  // namespace

CUpdaterDlg::CUpdaterDlg(QWidget* parent, std::chrono::milliseconds watchdogPeriod)
    : CDialogSK(IDD_UPDATER_DIALOG, parent) {
  zelnor::pc::InstallerDownloadCallbacks callbacks;
  // Called on the download's threads: only posted messages reach the window.
  callbacks.progress = [this](int percent) {
    PostUmMessage(this, UM_DOWNLOAD_PROGRESS, static_cast<WPARAM>(percent), 0);
  };
  callbacks.failed = [this] { PostUmMessage(this, UM_DOWNLOAD_FAILED, 0, 0); };
  callbacks.complete = [this] { PostUmMessage(this, UM_DOWNLOAD_COMPLETE, 0, 0); };
  m_pThread_Download = std::make_unique<zelnor::pc::CInstallerDownload>(std::move(callbacks), watchdogPeriod);
  m_progressDownload.setRange(0, 100);
  m_progressDownload.setTextVisible(false);
  connect(&m_btnOk, &QAbstractButton::clicked, this, [this] { OnBnClickedOk(); });
  connect(&m_btnCancel, &QAbstractButton::clicked, this, [this] { OnBnClickedCancel(); });
}

CUpdaterDlg::~CUpdaterDlg() {
  // No callback may reach the window once it goes.
  m_pThread_Download.reset();
}

void CUpdaterDlg::DoDataExchange() {
  CDialogSK::DoDataExchange();
  DDX_Control(IDOK, m_btnOk);
  DDX_Control(IDCANCEL, m_btnCancel);
  DDX_Control(IDC_UPDATER_QUESTION, m_stcQuestion);
  DDX_Control(IDC_UPDATER_SUMMARY, m_editSummary);
  DDX_Control(IDC_UPDATER_PROGRESS, m_progressDownload);
}

BOOL CUpdaterDlg::OnInitDialog() {
  CDialogSK::OnInitDialog();
  m_nScrollPos = 0;
  AddSkinImage(kPngTitle);
  AddSkinImage(kPngBody);
  AddSkinImage(kPngBottom);
  setMask(PopupWindowRegion(width() + 1, height() + 1));
  m_bDragByBand = TRUE;
  m_nDragBandHeight = 37;
  // At start it asks before any other window of the program shows: the band says whose it is.
  setWindowTitle(AppString("T00020"));

  m_stcQuestion.SetText(AppString("T00055"));
  m_stcQuestion.SetTextFont(AppFontFace(), 17, FW_SEMIBOLD);
  m_stcQuestion.m_crCaption = kText;
  m_stcQuestion.m_bSeeThrough = TRUE;
  zelnor::pc::SetWindowExStyle(&m_stcQuestion, zelnor::pc::GetWindowExStyle(&m_stcQuestion) | WS_EX_TRANSPARENT);
  m_stcQuestion.setGeometry(26, 53, 377, 39);
  m_stcQuestion.update();

  m_progressDownload.setGeometry(26, 61, 377, 25);
  m_progressDownload.hide();

  SetUpPopupButton(m_btnOk, AppString("T00003"));
  SetUpPopupButton(m_btnCancel, AppString("T00004"));

  QString summary;
  const int code = theApp.m_UserSetting.m_UserSetting.Language;
  // The settings' byte may hold any value: only the arrays' codes index them.
  if (code >= 0 && code < static_cast<int>(theApp.m_arrUpdateSummary.size())) {
    for (const QString& line : theApp.m_arrUpdateSummary[code]) summary += line + QLatin1Char('\n');
  }
  m_editSummary.SetEditFont();
  m_editSummary.m_crEditText = kText;
  m_editSummary.m_crEditBack = m_crBackground;
  m_editSummary.m_brEditBack = QBrush(ColorFromRef(m_crBackground));
  m_editSummary.setGeometry(26, 106, 377, 160);
  m_editSummary.SetWrapText(summary);

  MoveDlgItemRelative(IDOK, 0, 0, 1, 25, 16);
  MoveDlgItemRelative(IDCANCEL, IDOK, 2, 0, 13, 0);
  PlacePopup(*this);
  if (DemoEnabled()) {
    DemoLine(QStringLiteral("updater: version ") + theApp.GetServerVersion() + QStringLiteral(" offered (this is ") +
             theApp.GetBinaryVersion() + QStringLiteral(")"));
    // Once shown: where a user would click to accept.
    QTimer::singleShot(500, this, [this] {
      if (!isVisible()) return;
      DemoScreenshot(this, QStringLiteral("updater-asking"));
      const QPoint ok = m_btnOk.mapToGlobal(m_btnOk.rect().center());
      DemoLine(QStringLiteral("updater: OK button at %1,%2").arg(ok.x()).arg(ok.y()));
    });
  }
  return TRUE;
}

void CUpdaterDlg::paintEvent(QPaintEvent* event) {
  CDialogSK::paintEvent(event);
  QPainter p(this);
  DrawPopupTitle(p, windowTitle(), width() - 16);
}

LRESULT CUpdaterDlg::OnUserMessage(CUmEvent& message) {
  switch (message.Message()) {
    case UM_DOWNLOAD_PROGRESS:
      OnDownloadProgress(static_cast<int>(message.WParam()));
      return 0;
    case UM_DOWNLOAD_FAILED:
      OnDownloadFailed();
      return 0;
    case UM_DOWNLOAD_COMPLETE:
      OnDownloadComplete();
      return 0;
    default:
      return CDialogSK::OnUserMessage(message);
  }
}

void CUpdaterDlg::OnBnClickedOk() {
  DbgOut(DBG_UI, DBG_TRACE, "CUpdaterDlg::OnBnClickedOk", __LINE__, 1, L"Clicked update ok button");
  m_btnOk.hide();
  m_stcQuestion.hide();
  m_progressDownload.show();
  m_progressDownload.setValue(0);
  m_btnCancel.setText(AppString("T00002"));
  MoveDlgItemRelative(IDCANCEL, 0, 0, 1, 125, 16);
  repaint();
  // A refused start has already reported its failure; the watchdog runs with the download.
  StartDownloadThread();
}

bool CUpdaterDlg::StartDownloadThread() {
  return m_pThread_Download->Start(theApp.m_strInstallerLocation.toStdString());
}

void CUpdaterDlg::StopDownloadThread() { m_pThread_Download->Stop(); }

void CUpdaterDlg::OnDownloadProgress(int percent) {
  // A late report of a download already over does not move the bar back.
  if (!m_pThread_Download->Running()) return;
  if (DemoEnabled() && percent / 10 != m_progressDownload.value() / 10) {
    DemoLine(QStringLiteral("updater: downloaded %1%").arg(percent));
    if (percent >= 50 && m_progressDownload.value() < 50) DemoScreenshot(this, QStringLiteral("updater-downloading"));
  }
  m_progressDownload.setValue(percent);
}

void CUpdaterDlg::OnDownloadFailed() {
  if (!HasWindow()) return;
  StopDownloadThread();
  DemoLine(QStringLiteral("updater: the download failed"));
  CSelectPopupDlg popup(this);
  if (popup.ShowPopup(AppString("T00056"), POPUP_TYPE_OK_CANCEL, FALSE) == IDOK) {
    OnBnClickedOk();
  } else {
    done(IDCANCEL);
  }
}

void CUpdaterDlg::OnDownloadComplete() {
  StopDownloadThread();
  const QString installer = QString::fromStdString(m_pThread_Download->TargetPath());
  DemoLine(QStringLiteral("updater: the installer ") + installer + QStringLiteral(" went to the launcher"));
  // The caller ends the program for the installer: the user is told first where it is. The
  // program's end (the session's, a termination signal) leaves this popup's loop as any other.
  CSelectPopupDlg popup(this);
  if (DemoEnabled()) {
    // Once shown: where a user would click to read on.
    QTimer::singleShot(500, &popup, [&popup] {
      if (!popup.isVisible()) return;
      DemoScreenshot(&popup, QStringLiteral("updater-closing"));
      const QPoint ok = popup.m_btnOk.mapToGlobal(popup.m_btnOk.rect().center());
      DemoLine(QStringLiteral("updater: closing word's OK button at %1,%2").arg(ok.x()).arg(ok.y()));
    });
  }
  popup.ShowPopup(AppString("T00246").arg(ShownPath(installer)), POPUP_TYPE_ONE_BUTTON, FALSE);
  done(IDOK);
}

void CUpdaterDlg::OnBnClickedCancel() {
  DbgOut(DBG_UI, DBG_TRACE, "CUpdaterDlg::OnBnClickedCancel", __LINE__, 1, L"Clicked update cancel button");
  StopDownloadThread();
  done(IDCANCEL);
}
