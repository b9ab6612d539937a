// The program information window and the main window's part of it (the texts it is given, the
// open flag, its end by the exit path).
#include "srv_info_dialog.h"

#include <QCloseEvent>
#include <QFile>
#include <QKeyEvent>
#include <QMouseEvent>

#include <vector>

#include "display_paths.h"
#include "launcher/launcher.h"
#include "srv_dlg.h"
#include "srv_log.h"
#include "srv_os_version.h"
#include "srv_ui.h"

namespace {

constexpr unsigned IDB_INFO_BACKGROUND = 212;
constexpr QSize kInfoSize(400, 230);
constexpr COLORREF kLinkBlue = 0xFF0000;
constexpr char kCollectorName[] = "grabber.exe";
// How often the collector's wait looks whether the dialog is going away.
constexpr std::chrono::milliseconds kWaitSlice{50};
// WaitForSingleObject's time-out result, as the log line reports it.
constexpr int kWaitTimeout = 258;

std::string OwnFolder() {
  const std::string exe = zelnor::platform::process::SelfExePath();
  return exe.substr(0, exe.rfind('/') + 1);
}

}  // namespace

Velmar_Srv_ProgramInfo::Velmar_Srv_ProgramInfo(CVelmar_SrvDlg* owner)
    : CSrvPopupWindow(nullptr, {kInfoSize, IDB_INFO_BACKGROUND, false, true}), m_pOwner(owner) {
  setObjectName(QStringLiteral("129"));
  setWindowTitle(QStringLiteral("Zelnor Windows Server"));
  m_strProgramFolder = OwnFolder();
}

Velmar_Srv_ProgramInfo::~Velmar_Srv_ProgramInfo() { JoinCollectorWait(); }

int Velmar_Srv_ProgramInfo::DoModal() {
  OnInitDialog();
  return exec();
}

void Velmar_Srv_ProgramInfo::OnInitDialog() {
  if (m_btnOK) return;  // built once per object
  // 1.
  move(m_nPosX, m_nPosY);
  const bool japanese = m_nLanguage == VELMAR_LANGUAGE_JAPANESE;
  const int smallHeight = japanese ? 12 : 13;
  const QFont labelFont = SrvFont(smallHeight, 500);
  const QFont valueFont = SrvFont(13, 400);
  const QFont actionFont = SrvFont(smallHeight, 400);
  const QFont infoFont = SrvFont(12, 400);
  // The Japanese face draws Latin wider: the legal notice and the product name, which share a
  // line, fit the window in it only a size smaller, as the labels and buttons are.
  const QFont noticeFont = SrvFont(smallHeight, 400);

  // 3. The notice's field reaches to the right margin, and the information lines are as high as
  // a line of their font.
  static constexpr QRect kPlaces[7] = {{155, 56, 100, 20},  {155, 71, 100, 20},  {155, 95, 245, 20},
                                       {155, 110, 225, 20}, {150, 129, 240, 20}, {150, 156, 255, 13},
                                       {150, 169, 225, 13}};
  const QFont* fonts[7] = {&labelFont, &valueFont, &labelFont, &valueFont, &noticeFont, &infoFont, &infoFont};
  for (int i = 0; i < 7; ++i) {
    m_st[i] = AddText(kPlaces[i], Qt::AlignLeft | Qt::AlignVCenter, *fonts[i]);
    m_st[i]->setObjectName(QString::number(IDC_ST_VERSION_LABEL + i));
    m_st[i]->setWordWrap(false);
  }
  m_stProduct = AddText(QRect(2, 135, 150, 20), Qt::AlignHCenter | Qt::AlignVCenter, SrvFont(japanese ? 12 : 14, 700));
  m_stProduct->setObjectName(QString::number(IDC_ST_PRODUCT));
  m_stProduct->setWordWrap(false);

  // The link: blue, a hand over it, a click opens it.
  CTransparentStatic* link = m_st[IDC_ST_LINK - IDC_ST_VERSION_LABEL];
  link->SetTextColor(kLinkBlue);
  link->setCursor(Qt::PointingHandCursor);
  link->installEventFilter(this);

  // 4.
  m_btnOK = AddButton(IDOK, QRect(165, 191, 70, 28), 198, 197, 199, SrvFont(14, 600));
  m_btnUpdate = AddButton(IDC_BTN_UPDATE, QRect(260, 60, 80, 20), 278, 281, 283, actionFont);
  m_btnCreateLog = AddButton(IDC_BTN_CREATE_LOG, QRect(20, 191, 98, 28), 146, 162, 161, actionFont);
  connect(m_btnOK, &QAbstractButton::clicked, this, [this] { done(IDOK); });
  connect(m_btnUpdate, &QAbstractButton::clicked, this, &Velmar_Srv_ProgramInfo::OnBnClickedButtonUpdate);
  connect(m_btnCreateLog, &QAbstractButton::clicked, this, &Velmar_Srv_ProgramInfo::OnBnClickedButtonCreateLog);

  // 5.
  const QString* texts[7] = {&m_strVersionLabel, &m_strVersion, &m_strLinkLabel, &m_strLink,
                             &m_strNotice,       &m_strInfo1,   &m_strInfo2};
  for (int i = 0; i < 7; ++i) m_st[i]->SetWindowText(*texts[i]);
  m_stProduct->SetWindowText(m_strProduct);
  m_btnUpdate->setText(m_strUpdate);
  m_btnCreateLog->setText(m_strCreateLog);
  m_btnOK->setText(m_strOK);
  m_stTitle = AddTitle(QRect(29, 7, 200, 20));
  m_stTitle->setObjectName(QString::number(IDC_ST_TITLE));
  m_stTitle->SetWindowText(m_strTitle);
}

QWidget* Velmar_Srv_ProgramInfo::GetDlgItem(int id) const {
  if (id >= IDC_ST_VERSION_LABEL && id <= IDC_ST_INFO2) return m_st[id - IDC_ST_VERSION_LABEL];
  switch (id) {
    case IDOK: return m_btnOK;
    case IDC_ST_TITLE: return m_stTitle;
    case IDC_ST_PRODUCT: return m_stProduct;
    case IDC_BTN_UPDATE: return m_btnUpdate;
    case IDC_BTN_CREATE_LOG: return m_btnCreateLog;
    default: return nullptr;
  }
}

void Velmar_Srv_ProgramInfo::keyPressEvent(QKeyEvent* event) {
  if (IsDialogEndKey(event)) return;
  CSrvPopupWindow::keyPressEvent(event);
}

// Alt+F4 and the window manager's close: only the buttons end it.
void Velmar_Srv_ProgramInfo::closeEvent(QCloseEvent* event) { event->ignore(); }

bool Velmar_Srv_ProgramInfo::eventFilter(QObject* watched, QEvent* event) {
  if (watched == GetDlgItem(IDC_ST_LINK) && event->type() == QEvent::MouseButtonRelease &&
      static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton) {
    OnLinkClicked();
    return true;
  }
  return CSrvPopupWindow::eventFilter(watched, event);
}

// The result is not looked at, as a shell open's is not.
void Velmar_Srv_ProgramInfo::OnLinkClicked() { zelnor::platform::launcher::Open(m_strLink.toStdString()); }

void Velmar_Srv_ProgramInfo::OnBnClickedButtonUpdate() {
  const int result = m_checkProgramVer ? m_checkProgramVer() : -1;
  // The main window checks again and offers the download.
  m_pOwner->PostMessage(UM_SRV_CHECK_UPDATE, 0, 0);
  if (result != 1) return;
  m_pOwner->m_bProgramInfoOpen = FALSE;
  done(IDOK);
}

void Velmar_Srv_ProgramInfo::OnBnClickedButtonCreateLog() {
  if (m_bCollecting) return;
  m_bCollecting = true;
  // 1. The message without its OK button; this window stays disabled until the end message's OK.
  m_pOwner->ShowPopupMessage(1, this, m_pOwner->Text(SrvText::T00020), m_pOwner->Text(SrvText::T00209));

  // 2. The display configuration goes into the log the collector takes.
  if (CheckOSVersion_Win7()) {
    if (zelnor::platform::DisplayProvider* display = m_pOwner->Display()) {
      std::vector<char16_t> buffer(1024, 0);
      QVCheckPrimaryHasFreeSources(*display, buffer.data(), [](const char* function, bool, const std::wstring& text) {
        WriteLog(L"[%S] %ls", function, text.c_str());
      });
    }
  }

  // 3, 4. The collector beside the program; only a full path is started.
  zelnor::platform::process::Child child;
  int err = -ENOENT;
  if (!m_strProgramFolder.empty() && m_strProgramFolder.front() == '/') {
    zelnor::platform::process::SpawnOptions options;
    options.program = m_strProgramFolder + kCollectorName;
    options.args = {"-grab"};
    err = zelnor::platform::process::Spawn(options, &child);
  }
  if (err != 0) {
    WriteLog(L"[Velmar_Srv_ProgramInfo::OnBnClickedButtonCreateLog] error: cannot start %S%S: %d\n",
             m_strProgramFolder.c_str(), kCollectorName, err);
    OnCollectorDone(false);
    return;
  }

  // 5. The wait, off the GUI thread.
  JoinCollectorWait();
  m_collectorPid = child.Pid();
  m_bStopWait = false;
  m_collectorWaitThread = std::thread([this, child = std::move(child)]() mutable {
    const auto deadline = std::chrono::steady_clock::now() + m_collectorWait;
    int exitCode = 0;
    bool ended = false;
    while (!m_bStopWait.load()) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left <= std::chrono::milliseconds::zero()) break;
      if (child.Wait(std::min(left, kWaitSlice), &exitCode)) {
        ended = true;
        break;
      }
    }
    if (m_bStopWait.load()) return;  // the dialog is going away; the collector runs on
    if (!ended) {
      WriteLog(L"[Velmar_Srv_ProgramInfo::OnBnClickedButtonCreateLog] error: wfso, ret: %d, lastError: %d(0x%08x\n",
               kWaitTimeout, 0, 0);
    } else {
      m_collectorPid = 0;
    }
    // A collector still running is left to platform/process, which reaps it once it ended.
    QMetaObject::invokeMethod(this, [this] { OnCollectorDone(true); }, Qt::QueuedConnection);
  });
}

void Velmar_Srv_ProgramInfo::OnCollectorDone(bool started) {
  JoinCollectorWait();
  // 6. The same popup, now with its OK button; this window is enabled by that OK. A collector
  // that never ran made no log, and the user is told so.
  m_pOwner->ShowPopupMessage(0, this, m_pOwner->Text(SrvText::T00020),
                             m_pOwner->Text(started ? SrvText::T00208 : SrvText::T00280));
  // 7. No file associations to refresh here.
  m_bCollecting = false;
}

void Velmar_Srv_ProgramInfo::JoinCollectorWait() {
  if (!m_collectorWaitThread.joinable()) return;
  if (m_collectorWaitThread.get_id() == std::this_thread::get_id()) return;
  m_bStopWait = true;
  m_collectorWaitThread.join();
}

// ---- The main window's part ----

void CVelmar_SrvDlg::RunProgramInfoDialog() {
  Velmar_Srv_ProgramInfo dialog(this);
  dialog.m_strOK = Text(SrvText::T00001);
  dialog.m_strVersionLabel = Text(SrvText::T00044);
  dialog.m_strVersion = QStringLiteral("V") + m_strSrvVer;
  dialog.m_strLinkLabel = Text(SrvText::T00045);
  dialog.m_strLink = Text(m_Opt_Language == 0 ? SrvText::T10001 : SrvText::T10002);
  dialog.m_strNotice = QStringLiteral("Copyright (C) Zelnor. All rights reserved.");
  dialog.m_strInfo1 = Text(SrvText::T00046_1);
  dialog.m_strInfo2 = Text(SrvText::T00046_2);
  dialog.m_strUpdate = Text(SrvText::T00039);
  dialog.m_strCreateLog = Text(SrvText::T00207);
  dialog.m_strProduct = QStringLiteral("Zelnor Windows Server");
  dialog.m_strTitle = Text(SrvText::T00017);
  const QPoint at = PopupOrigin(kInfoSize);
  dialog.m_nPosX = at.x();
  dialog.m_nPosY = at.y();
  dialog.m_nLanguage = m_Opt_Language;
  dialog.m_checkProgramVer = [this] { return Check_ProgramVer(); };
  m_pProgramInfo = &dialog;
  dialog.DoModal();
  m_pProgramInfo = nullptr;
}

void CVelmar_SrvDlg::EndProgramInfoDialog() {
  if (m_pProgramInfo) m_pProgramInfo->done(IDOK);
}
