/*
 * Shows the program's version, offers an update when the server announces a newer one, has a
 * separate program collect a log and opens the customer center. Activating the form refreshes the
 * update data and then sets the status line and the update button from it. A log run starts a
 * child process that one timer polls; when the run ends or is given up, a second timer brings back
 * the status saved in m_strSavedStatus. Collectors that were given up stay listed in
 * m_arrLeftCollectors until a third timer finds them ended.
 */
#include "forms/information_form_dlg.h"

#include <QFile>
#include <QMetaObject>

#include <cerrno>
#include <chrono>
#include <memory>
#include <string>
#include <utility>

#include "app/pc_program_app.h"
#include "app/updater_dlg.h"
#include "dbgout/dbgout.h"
#include "display_dump/display_dump.h"
#include "launcher/launcher.h"
#include "main_dlg/main_dlg.h"
#include "settings/windows_version.h"
#include "skin/dialog_templates.h"
#include "text/string_table.h"

#ifndef ZELNOR_SUPPORT_URL
// A build can define its own address here; it is used when the string table has none.
#define ZELNOR_SUPPORT_URL ""
#endif

namespace process = zelnor::platform::process;

namespace {

constexpr UINT kBmpBackground = 163;
constexpr UINT kPngCard = 185;
constexpr UINT kPngPanel = 186;
constexpr UINT kPngUpdate = 208;
constexpr UINT kPngUpdatePressed = 207;
constexpr UINT kPngUpdateDisabled = 206;
constexpr UINT kPngButton = 188;
constexpr UINT kPngButtonPressed = 187;

// 360 polls of 500 ms make 180 s, so changing this interval also changes how long the collector is
// given.
constexpr int kLogPollMs = 500;
constexpr int kStatusRestoreMs = 3000;
constexpr int kCollectorReapMs = 1000;
// More polls than this (about three minutes) and the collector is given up on.
constexpr int kLogPollLimit = 360;

constexpr COLORREF kGrey = 0x636363;
constexpr COLORREF kCaption = 0x262626;

constexpr char kCollectorName[] = "grabber.exe";
constexpr char kLatestVersionText[] = "You can update lastest version.";

std::unique_ptr<CGdiPlusBitmapResource> Png(UINT id) {
  auto image = std::make_unique<CGdiPlusBitmapResource>();
  // Null on failure, so that the caller stores no image at all instead of an object with nothing
  // loaded.
  if (!image->Load(id)) return nullptr;
  return image;
}

void StyleButton(CGdipButton& button, UINT normal, UINT pressed, COLORREF disabledCaption) {
  button.SetImages(normal);
  button.m_pImgPressed = Png(pressed);
  button.SetButtonFont(14, FALSE);
  button.m_crCaption = kCaption;
  button.m_crCaptionChecked = kCaption;
  button.m_crCaptionDisabled = disabledCaption;
  button.m_nCaptionFormat = DT_CENTER;
}

void StyleText(CxStatic& text, int size) {
  text.SetTextFont(AppFontFace(), size, FW_SEMIBOLD);
  text.m_crCaption = kGrey;
  text.SetBkColor(0xFFFFFF);
  text.m_bSeeThrough = TRUE;
}

std::wstring W(const QString& s) { return s.toStdWString(); }

}  // namespace

int CInformationFormDlg::s_nLogPollCount = 0;

CInformationFormDlg::CInformationFormDlg(QWidget*) : CDialogSK(IDD_INFORMATION_FORM, nullptr) {
  connect(&m_btnSwUpdate, &QAbstractButton::clicked, this, [this] { OnBnClickedButtonSwUpdate(); });
  connect(&m_btnCreateLog, &QAbstractButton::clicked, this, [this] { OnBnClickedButtonCreateLogfile(); });
  connect(&m_btnCustomerCenter, &QAbstractButton::clicked, this, [this] { OnBnClickedButtonCustomerCenter(); });
  m_timerLogPoll.setInterval(kLogPollMs);
  // All three timers end in OnTimer, which tells them apart by the id passed here. The poll and
  // reap timers repeat until OnTimer stops them, while the status restore fires once.
  connect(&m_timerLogPoll, &QTimer::timeout, this, [this] { OnTimer(kInfoLogPollTimer); });
  m_timerStatusRestore.setSingleShot(true);
  m_timerStatusRestore.setInterval(kStatusRestoreMs);
  connect(&m_timerStatusRestore, &QTimer::timeout, this, [this] { OnTimer(kInfoStatusRestoreTimer); });
  m_timerCollectorReap.setInterval(kCollectorReapMs);
  connect(&m_timerCollectorReap, &QTimer::timeout, this, [this] { OnTimer(kInfoCollectorReapTimer); });
}

CInformationFormDlg::~CInformationFormDlg() {
  // The timers' slots work on this form's controls, so they are silenced before the window is
  // taken down.
  m_timerLogPoll.stop();
  m_timerStatusRestore.stop();
  m_timerCollectorReap.stop();
  // A collector still running is left to run; platform/process reaps it once it has ended.
  DestroyWindow();
}

void CInformationFormDlg::DoDataExchange() {
  CDialogSK::DoDataExchange();
  DDX_Control(IDC_STATIC_INFO_PROGRAM, m_stcProgram);
  DDX_Control(IDC_BUTTON_INFO_SW_UPDATE, m_btnSwUpdate);
  DDX_Control(IDC_BUTTON_INFO_CREATE_LOGFILE, m_btnCreateLog);
  DDX_Control(IDC_BUTTON_INFO_CUSTOMER_CENTER, m_btnCustomerCenter);
  DDX_Control(IDC_STATIC_INFO_STATUS, m_stcStatus);
}

BOOL CInformationFormDlg::OnInitDialog() {
  CDialogSK::OnInitDialog();
  SetBackgroundBitmap(kBmpBackground);

  m_imgCard.Create(QRect(22, 23, 0, 0), this);
  m_imgCard.SetImage(kPngCard);
  // Read after SetImage, as the control was created without a size and the panel is placed from
  // the card's lower edge. A card at y 23 and 130 high puts the panel at 23 + 130 + 55 = 208.
  const QRect card = m_imgCard.geometry();
  m_imgPanel.Create(QRect(card.left(), card.top() + card.height() + 55, 0, 0), this);
  m_imgPanel.SetImage(kPngPanel);
  const QRect panel = m_imgPanel.geometry();
  // lower() sends a widget beneath its siblings, so the order counts: the panel goes first and the
  // card then ends up below it.
  m_imgPanel.lower();
  m_imgCard.lower();

  StyleText(m_stcProgram, 22);
  m_stcProgram.setGeometry(178, 30, 320, 100);
  m_stcProgram.SetText(QStringLiteral("Zelnor PC Program\n%1").arg(theApp.GetBinaryVersion()));

  StyleButton(m_btnSwUpdate, kPngUpdate, kPngUpdatePressed, 0xBDBDBD);
  m_btnSwUpdate.m_pImgDisabled = Png(kPngUpdateDisabled);
  StyleButton(m_btnCreateLog, kPngButton, kPngButtonPressed, 0xBDBDBD);
  StyleButton(m_btnCustomerCenter, kPngButton, kPngButtonPressed, 0x707070);
  // The buttons are placed from left to right after their images are set, since each x uses the
  // width of the button before it. The two log and customer buttons sit 5 px lower than the update
  // button and share one y.
  m_btnSwUpdate.move(panel.left() + 13, panel.top() + 9);
  m_btnCreateLog.move(m_btnSwUpdate.x() + m_btnSwUpdate.width() + 9, m_btnSwUpdate.y() + 5);
  m_btnCustomerCenter.move(m_btnCreateLog.x() + m_btnCreateLog.width() + 9, m_btnCreateLog.y());

  StyleText(m_stcStatus, 15);
  m_stcStatus.setGeometry(panel.left(), panel.top() + panel.height() + 13, panel.width(), m_stcStatus.height());

  UpdateTexts();
  return TRUE;
}

void CInformationFormDlg::OnFormActivate() {
  // Has to come first: UpdateVersionState compares against the announced version, which this call
  // refreshes.
  theApp.GatherUpdateXML();
  UpdateVersionState();
}

LRESULT CInformationFormDlg::OnUserMessage(CUmEvent& message) {
  if (message.Message() == UM_CHANGE_LANGUAGE) return OnUmChangeLanguage(message.WParam(), message.LParam());
  return CDialogSK::OnUserMessage(message);
}

LRESULT CInformationFormDlg::OnUmChangeLanguage(WPARAM, LPARAM) {
  UpdateTexts();
  return 0;
}

void CInformationFormDlg::UpdateTexts() {
  // Only the visible line changes. m_strSavedStatus keeps its text, so a restore still pending
  // brings that text back afterwards.
  SetStatus(QString::fromLatin1(kLatestVersionText));
  m_btnSwUpdate.setText(AppString("T00039"));
  m_btnCreateLog.setText(AppString("T00207"));
  m_btnCustomerCenter.setText(AppString("T00248"));
  m_btnSwUpdate.update();
  m_btnCreateLog.update();
  m_btnCustomerCenter.update();
}

void CInformationFormDlg::UpdateVersionState() {
  const QString announced = theApp.GetServerVersion();
  // Compared as parsed versions, because as plain text 1.10 would sort before 1.9. An equal or
  // older announcement, or an empty one, leads to the disabled button and a blank status.
  if (ParseVersionQuad(theApp.GetBinaryVersion()) < ParseVersionQuad(announced) && !announced.isEmpty()) {
    QString text = AppString("T00254");
    text.replace(QStringLiteral("[VERSION]"), announced);
    SetStatus(text);
    m_btnSwUpdate.setEnabled(true);
  } else {
    m_btnSwUpdate.setEnabled(false);
    SetStatus(QString());
  }
  // Saved after either branch, as this is the line the restore timer puts back once a log run has
  // written over it.
  m_strSavedStatus = m_stcStatus.WindowText();
}

void CInformationFormDlg::SetStatus(const QString& text) { m_stcStatus.SetText(text); }

void CInformationFormDlg::OnBnClickedButtonSwUpdate() {
  DbgOut(DBG_UI, DBG_TRACE, "CInformationFormDlg::OnBnClickedButtonSwUpdate", __LINE__, 1,
         L"Clicked Software Update button");
  // Covers a call that does not come from a click, as a disabled button sends none.
  if (!m_btnSwUpdate.isEnabled()) return;
  CUpdaterDlg updater;
  if (updater.DoModal() != IDOK) return;
  // The installer runs. Ending the program deletes the sub-forms, this one and the button
  // whose click brought us here included: it runs once this handler has returned.
  if (CZelnorPCProgramDlg* wnd = theApp.GetMainWnd()) {
    // The main window is the context object, so Qt drops the queued call if that window is
    // destroyed before it runs.
    QMetaObject::invokeMethod(wnd, [wnd] { wnd->ExitProgram(TRUE); }, Qt::QueuedConnection);
  }
}

void CInformationFormDlg::OnBnClickedButtonCreateLogfile() {
  static constexpr char kFn[] = "CInformationFormDlg::OnBnClickedButtonCreateLogfile";
  DbgOut(DBG_UI, DBG_TRACE, kFn, __LINE__, 1, L"Clicked create log file button");
  // A collector still held here is moved to the leftovers first, because the spawn below fills
  // m_procCollector anew.
  if (m_procCollector.Pid() > 0) LeaveCollectorRunning();
  m_timerLogPoll.stop();
  // Without this, a restore left from the last run would wipe the progress text: a click 1 s after
  // that run ended would lose it 2 s later.
  m_timerStatusRestore.stop();

  SetStatus(AppString("T00209"));
  // Stays disabled while the collector runs; OnTimer enables it again when the run ends or is
  // given up.
  m_btnCreateLog.setEnabled(false);

  // Windows 7 and later: the display configuration goes into the debug log the collector takes.
  if (IsWindowsVersionOrGreater(6, 1, 0)) {
    // The call only needs somewhere to write its names; the buffer is not read afterwards.
    std::vector<char16_t> buffer(kQvNameChars, 0);
    QVCheckPrimaryHasFreeSources(buffer.data());
  }

  // The collector lies beside the program. Only a full path is started: a relative one would
  // be looked up in whatever folder we were started from.
  const QString folder = theApp.GetModulePath();
  // Joined without a separator, so the module path has to end with a slash.
  const QString path = folder + QString::fromLatin1(kCollectorName);
  // This value stands when the folder is not an absolute path: nothing is started then, and the
  // code falls into the same failure branch as a failed spawn.
  int err = -ENOENT;
  if (folder.startsWith(QLatin1Char('/'))) {
    process::SpawnOptions options;
    // Turns the path into the bytes the file system uses, so that a folder name with non-ASCII
    // letters is found.
    options.program = QFile::encodeName(path).toStdString();
    options.args = {"-grab"};
    err = process::Spawn(options, &m_procCollector);
  }
  // From here on the poll timer follows the run, and this handler returns without waiting for it.
  if (err == 0) {
    m_timerLogPoll.start();
    return;
  }
  DbgOut(DBG_UI, DBG_ERR, kFn, __LINE__, 1, L"log collector not started, path: %s, error: %d", W(path).c_str(), err);
  SetStatus(AppString("T00280"));
  // No poll timer runs after a failed start, so the button has to be enabled here. The error text
  // stays for 3 s before the saved status returns.
  m_btnCreateLog.setEnabled(true);
  m_timerStatusRestore.start();
}

void CInformationFormDlg::LeaveCollectorRunning() {
  // The process id must be noted before the next line replaces the child object that holds it.
  m_arrLeftCollectors.push_back(m_procCollector.Pid());
  m_procCollector = process::Child();  // handed to platform/process's leftovers, not ended
  if (!m_timerCollectorReap.isActive()) m_timerCollectorReap.start();
}

void CInformationFormDlg::OnTimer(int nIDEvent) {
  if (nIDEvent == kInfoLogPollTimer) {
    int exitCode = 0;
    // A wait of 0 ms only asks and does not hold up the window. Having no child counts as ended,
    // and the exit code is not looked at, so a collector that failed is reported like one that
    // succeeded.
    const bool ended = m_procCollector.Pid() <= 0 || m_procCollector.Wait(std::chrono::milliseconds(0), &exitCode);
    if (ended) {
      m_timerLogPoll.stop();
      s_nLogPollCount = 0;
      SetStatus(AppString("T00208"));
      m_procCollector = process::Child();
      m_btnCreateLog.setEnabled(true);
      m_timerStatusRestore.start();
    } else if (s_nLogPollCount > kLogPollLimit) {
      m_timerLogPoll.stop();
      s_nLogPollCount = 0;
      // Giving up does not end the collector. It goes to the leftovers, and the button becomes
      // usable for a new run.
      LeaveCollectorRunning();
      m_btnCreateLog.setEnabled(true);
      SetStatus(AppString("T00280"));
      m_timerStatusRestore.start();
    }
    ++s_nLogPollCount;
  } else if (nIDEvent == kInfoStatusRestoreTimer) {
    SetStatus(m_strSavedStatus);
    m_timerStatusRestore.stop();
  } else if (nIDEvent == kInfoCollectorReapTimer) {
    // Looked at before the reap: one that had ended by then is reaped by it.
    std::vector<pid_t> running;
    for (pid_t pid : m_arrLeftCollectors) {
      // An empty path is taken to mean that the process has ended, and its id drops out of the
      // list.
      if (!process::ExePath(pid).empty()) running.push_back(pid);
    }
    process::ReapLeftovers();
    m_arrLeftCollectors = std::move(running);
    // With nothing left to watch the timer ends itself; LeaveCollectorRunning starts it again when
    // needed.
    if (m_arrLeftCollectors.empty()) m_timerCollectorReap.stop();
  }
}

bool CInformationFormDlg::TimerActive(int nIDEvent) const {
  switch (nIDEvent) {
    case kInfoLogPollTimer:
      return m_timerLogPoll.isActive();
    case kInfoStatusRestoreTimer:
      return m_timerStatusRestore.isActive();
    case kInfoCollectorReapTimer:
      return m_timerCollectorReap.isActive();
    default:
      return false;
  }
}

void CInformationFormDlg::OnBnClickedButtonCustomerCenter() {
  static constexpr char kFn[] = "CInformationFormDlg::OnBnClickedButtonCustomerCenter";
  DbgOut(DBG_UI, DBG_TRACE, kFn, __LINE__, 1, L"Clicked customer center button");
  QString address = AppString("T00320");
  // The text "ERROR" is treated as the string table's answer for an entry it does not have.
  if (address == QLatin1String("ERROR")) address = QString::fromUtf8(ZELNOR_SUPPORT_URL);
  if (address.isEmpty()) {
    DbgOut(DBG_UI, DBG_ERR, kFn, __LINE__, 1, L"no customer center address: nothing opened");
    return;
  }
  const int err = zelnor::platform::launcher::Open(address.toStdString());
  // A failure is only logged; the form itself shows nothing of it.
  if (err != 0) {
    DbgOut(DBG_UI, DBG_ERR, kFn, __LINE__, 1, L"customer center not opened, address: %s, error: %d",
           W(address).c_str(), err);
  }
}
