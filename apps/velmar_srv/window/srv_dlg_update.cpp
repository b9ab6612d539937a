// The program update: the version file on the maker's update server is checked at start-up
// (automatic update on: silently) and from the program information dialog; a newer version is
// offered, the user picks where the installer goes, it downloads with a progress window and a
// stall watchdog (the shared installer download), goes to the launcher, and the program ends
// once the user was told where the installer is.
#include <QApplication>
#include <QDialog>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QFontMetrics>
#include <QStandardPaths>

#include "http/http.h"
#include "net/net.h"
#include "shell/demo_output.h"
#include "srv_dlg.h"
#include "srv_log.h"
#include "srv_popup_dlgs.h"
#include "srv_text_wrap.h"
#include "srv_ui.h"
#include "zelnor/utf16.h"

namespace {

namespace http = zelnor::platform::http;
using zelnor::srv_update::ProgramVersion;
using zelnor::srv_update::VersionFileError;

// The desktop's Save-As dialog: no filter, no default extension, asks before replacing a file.
class FileSaveAsDialog : public SrvSaveAsDialog {
 public:
  bool GetSaveFileName(const QString& suggested, QString* path) override {
    *path = QFileDialog::getSaveFileName(nullptr, QString(), suggested);
    return !path->isEmpty();
  }
};

// The last word before the program ends for the installer, `text` with the installer's path:
// the path whole where the message fits the OK popup, else shortened in its middle until it does.
QString ClosingWord(const QString& text, const QString& path) {
  const QFontMetrics metrics(CSrvPopupWindow::MessageFont());
  const QSize room = Velmar_Srv_PopupDlg_OK::MessageSize();
  QString shown = path;
  for (int width = metrics.horizontalAdvance(path); width > 0; width -= metrics.averageCharWidth()) {
    const QSize needs = SrvWrappedSize(SrvPopupText(text.arg(shown)), CSrvPopupWindow::MessageFont(), room.width());
    if (needs.width() <= room.width() && needs.height() <= room.height()) break;
    shown = metrics.elidedText(path, Qt::ElideMiddle, width);
  }
  return text.arg(shown);
}

QString VersionText(int major, int minor, int build) {
  return QStringLiteral("%1.%2.%3").arg(major).arg(minor).arg(build);
}

}  // namespace

QString SrvDownloadFolder() {
  const QString downloads = QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
  if (!downloads.isEmpty() && QFileInfo(downloads).isDir()) return downloads;
  return QDir::homePath();
}

// ---- The check ----

void CVelmar_SrvDlg::CheckUpdate() {
  // Only this trigger makes the check silent; OnCheckUpdate clears the flag when it ends.
  if (m_Opt_AutoUpdate == 1) {
    m_bSilentUpdateCheck = TRUE;
    PostMessage(UM_SRV_CHECK_UPDATE, 0, 0);
  } else {
    m_bSilentUpdateCheck = FALSE;
  }
}

int CVelmar_SrvDlg::Check_UpdateTest() {
  uint32_t type = 0;
  long result = 0;
  const int read = SrvReadTestUpdate(&m_TestUpdate_Path, &type, &result);
  if (read < 0) return 0;
  if (read == 0) {
    WriteLog(L"[CVelmar_SrvDlg::Check_UpdateTest] [Check_UpdateTest]data type : %d, ulRet : %d.\n\n",
             static_cast<int>(type), static_cast<int>(result));
    return 0;
  }
  WriteLog(L"[CVelmar_SrvDlg::Check_UpdateTest] [Check_UpdateTest] m_TestUpdate_Path : %s\n",
           zelnor::Utf8ToWide(m_TestUpdate_Path).c_str());
  return 1;
}

std::string CVelmar_SrvDlg::UpdateAddress() {
  return Check_UpdateTest() == 1 ? m_TestUpdate_Path : zelnor::srv_update::GetServerUpdateURL();
}

std::string CVelmar_SrvDlg::FetchVersionFile(const wchar_t* function) {
  const std::string address = UpdateAddress();
  if (address.empty()) {
    // No update server configured: no request.
    WriteLog(L"[%s] no update address\n", function);
    return {};
  }
  http::Options options;
  options.userAgent = "Update";
  std::string body;
  const http::DocumentResult got = http::GetDocument(options, address, &body);
  if (!got.ok()) {
    WriteLog(L"[%s] %s: %S, status %d\n", function, zelnor::Utf8ToWide(address).c_str(), http::ResultName(got.result),
             got.status);
    return {};
  }
  return body;
}

int CVelmar_SrvDlg::Check_ProgramVer() {
  Get_FileVer();
  Check_UpdateTest();
  if (!zelnor::platform::net::InternetGetConnectedState()) {
    WriteLog(L"[CVelmar_SrvDlg::Check_ProgramVer] error: Network Disconnect.\n");
    return -1;
  }
  const std::string document = FetchVersionFile(L"CVelmar_SrvDlg::Check_ProgramVer");
  ProgramVersion latest;
  const VersionFileError error =
      document.empty() ? VersionFileError::kParsing : zelnor::srv_update::ReadLatestVersion(document, &latest);
  switch (error) {
    case VersionFileError::kNone:
      break;
    case VersionFileError::kParsing:
      WriteLog(L"[CVelmar_SrvDlg::Check_ProgramVer] error: xml parsing fail.\n");
      return -1;
    case VersionFileError::kNoInstaller:
      WriteLog(L"[CVelmar_SrvDlg::Check_ProgramVer] error: fail to find 'Installer' node.\n");
      return -1;
    case VersionFileError::kNoNodeMap:
      WriteLog(L"[CVelmar_SrvDlg::Check_ProgramVer] error: fail to get nodemap.\n");
      return -1;
    case VersionFileError::kNoAttribute:
      WriteLog(L"[CVelmar_SrvDlg::Check_ProgramVer] error: fail to get attribute item.\n");
      return -1;
  }
  m_LatestVer = latest;
  WriteLog(L"[CVelmar_SrvDlg::Check_ProgramVer] xml latest version: %d.%d.%d\n", latest.major, latest.minor,
           latest.build);
  const ProgramVersion running{m_SrvVerMajor, m_SrvVerMinor, m_SrvVerBuild};
  return zelnor::srv_update::CompareProgramVersion(latest, running);
}

void CVelmar_SrvDlg::OnCheckUpdate() {
  const bool silent = m_bSilentUpdateCheck != FALSE;
  if (UpdateAddress().empty()) {
    m_bSilentUpdateCheck = FALSE;
    // Nothing was asked, so nothing failed: a retry could never succeed. The user is told why.
    WriteLog(L"[CVelmar_SrvDlg::OnCheckUpdate] no update address, no check\n");
    if (DemoEnabled()) DemoLine(QStringLiteral("update: no update server is configured"));
    if (!silent) ShowOkPopup(SrvText::T00245);
    return;
  }
  const int result = Check_ProgramVer();
  if (DemoEnabled()) {
    const QString running = VersionText(m_SrvVerMajor, m_SrvVerMinor, m_SrvVerBuild);
    const QString latest = VersionText(m_LatestVer.major, m_LatestVer.minor, m_LatestVer.build);
    DemoLine(result < 0 ? QStringLiteral("update: the check failed (this is %1)").arg(running)
                        : QStringLiteral("update: version %1 offered, this is %2: %3")
                              .arg(latest, running, result == 1 ? QStringLiteral("newer") : QStringLiteral("up to date")));
  }
  if (result == 1) {
    if (RunUpdatePopup(SrvText::T00055) == kPopupOk) UpdateServer();
  } else if (result < 0) {
    if (!silent) PostMessage(UM_SRV_UPDATE_RETRY, 0, 0);
  } else if (silent) {
    ShowTrayBalloon(Text(SrvText::T00040));
  } else {
    ShowOkPopup(SrvText::T00040);
  }
  // A later manual check is never taken for the start-up one.
  m_bSilentUpdateCheck = FALSE;
}

void CVelmar_SrvDlg::OnUpdateRetry() {
  if (RunUpdatePopup(SrvText::T00056) == kPopupOk) UpdateServer();
}

// ---- The download ----

void CVelmar_SrvDlg::SetSaveAsDialog(std::unique_ptr<SrvSaveAsDialog> dialog) { m_pSaveAs = std::move(dialog); }

CVelmar_Srv_Popup_Progressbar* CVelmar_SrvDlg::ProgressPopup() const { return m_pProgressPopup.data(); }

void CVelmar_SrvDlg::UpdateServer() {
  if (m_bDownloading) {
    WriteLog(L"[CVelmar_SrvDlg::UpdateServer] a download is running\n");
    return;
  }
  const std::string document = FetchVersionFile(L"CVelmar_SrvDlg::UpdateServer");
  std::string link;
  if (!zelnor::srv_update::ReadDownloadLink(document, m_LatestVer, &link)) {
    WriteLog(L"[CVelmar_SrvDlg::UpdateServer] [UpdateServer]ERROR : fail to find 'Installer' node.\n");
    PostMessage(UM_SRV_UPDATE_RETRY, 0, 0);
    return;
  }
  WriteLog(L"[CVelmar_SrvDlg::UpdateServer] installer: %s\n", zelnor::Utf8ToWide(link).c_str());

  m_bDownloading = TRUE;
  UpdateTrayMenu();
  if (!m_pSaveAs) m_pSaveAs = std::make_unique<FileSaveAsDialog>();
  QString path;
  const QString defaultName = QString::fromStdString(zelnor::srv_update::DefaultInstallerFileName(m_LatestVer));
  // Not the folder we were started from: where the user's downloads go.
  if (!m_pSaveAs->GetSaveFileName(QDir(SrvDownloadFolder()).filePath(defaultName), &path)) {
    WriteLog(L"[DownLoad_Thread] download canceled\n");
    showNormal();
    m_bDownloading = FALSE;
    UpdateTrayMenu();
    return;
  }

  if (!m_pDownload) {
    zelnor::pc::InstallerDownloadCallbacks callbacks;
    // Called on the download's threads: only posted messages, each with its value, reach the window.
    callbacks.progress = [this](int percent) {
      PostMessage(UM_SRV_DOWNLOAD_PROGRESS, static_cast<WPARAM>(percent), 0);
    };
    callbacks.failed = [this] {
      PostMessage(UM_SRV_DOWNLOAD_END, kDownloadEndFailed, 0);
      PostMessage(UM_SRV_UPDATE_RETRY, 0, 0);
    };
    callbacks.complete = [this] { PostMessage(UM_SRV_DOWNLOAD_END, kDownloadEndInstaller, 0); };
    m_pDownload = std::make_unique<zelnor::pc::CInstallerDownload>(
        std::move(callbacks), m_timings.downloadWatchdogPeriod, zelnor::pc::UnknownLength::kFailAfterFirstBlock);
  }
  auto* popup = new CVelmar_Srv_Popup_Progressbar(this, m_poster);
  popup->move(PopupOrigin(popup->size()));
  m_pProgressPopup = popup;
  TakeModalityOfOpenWindow(popup);
  popup->show();
  WriteLog(L"[DownLoad_Thread] download to %s\n", path.toStdWString().c_str());
  m_pDownload->Start(link, path.toStdString());
}

void CVelmar_SrvDlg::OnDownloadProgress(int percent) {
  if (m_pProgressPopup) m_pProgressPopup->SetPos(percent);
}

void CVelmar_SrvDlg::OnDownloadEnd(WPARAM how) {
  if (m_pProgressPopup) m_pProgressPopup->DestroyWindow();
  m_pProgressPopup = nullptr;
  m_bDownloading = FALSE;
  UpdateTrayMenu();
  // The worker has reported its end: its threads are joined at once.
  if (how != kDownloadEndQuiet && m_pDownload) m_pDownload->Stop();
  if (how == kDownloadEndFailed) {
    WriteLog(L"[DownLoad_Thread] ERROR : DownLoad Fail.Total read file size is minus.\n");
    return;
  }
  if (how != kDownloadEndInstaller) return;
  WriteLog(L"[DownLoad_Thread] DownLoad Complete\n");
  const QString installer = m_pDownload ? QString::fromStdString(m_pDownload->TargetPath()) : QString();
  if (DemoEnabled()) DemoLine(QStringLiteral("update: the installer %1 went to the launcher").arg(installer));
  // The open program information dialog ends with OK before the program does.
  if (m_bProgramInfoOpen) {
    if (auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget())) dialog->done(kPopupOk);
  }
  // The installer replaces the program: it ends without asking, and the tablet's disconnect
  // shows no balloon. The user is told first where the installer is; an end of the session
  // or a termination signal meanwhile ends the popup with the program.
  m_bEndSession = TRUE;
  ShowOkPopup(ClosingWord(Text(SrvText::T00246), QDir::toNativeSeparators(installer)));
  if (m_fCloseProgram || m_bDestroyed) return;
  PostMessage(WM_ENDSESSION, 0, 0);
}

void CVelmar_SrvDlg::Cancel_DownloadFile() {
  if (m_pDownload) {
    // Returns once the worker left the transfer and deleted the partial file.
    m_pDownload->Stop();
    WriteLog(L"[CVelmar_SrvDlg::Cancel_DownloadFile] wfso: %d\n", 0);
  }
  PostMessage(UM_SRV_DOWNLOAD_END, kDownloadEndQuiet, 0);
}

void CVelmar_SrvDlg::CloseUpdateHandles() {
  // A download still running is cancelled (its partial file deleted) and its threads joined.
  m_pDownload.reset();
  if (m_pProgressPopup) m_pProgressPopup->DestroyWindow();
  m_pProgressPopup = nullptr;
  m_bDownloading = FALSE;
}
