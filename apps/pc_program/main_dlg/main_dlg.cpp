/*
 * Runs the main window: it builds the skin, tray icon, navigation and sub-forms, starts the core,
 * and then answers clicks, timers and posted messages. OnInitDialog does the building in an order
 * that matters, since the forms need their rectangle and the later steps need a started core.
 * Navigation buttons, kNav rows and m_SubForms entries share one index, so their orders must
 * agree. ExitProgram stops the core and ends the event loops, and leaves the forms to the
 * destructor when a modal question is still open.
 */
#include "main_dlg/main_dlg.h"

#include <QApplication>
#include <QCloseEvent>
#include <QKeyEvent>
#include <QMoveEvent>
#include <QAbstractButton>
#include <QRegion>
#include <QWheelEvent>
#include <QWindow>

#include <cstdio>
#include <ctime>

#include "shell/demo_output.h"
#include "app/pc_program_app.h"
#include "controls/font_face.h"
#include "controls/notice_static.h"
#include "dbgout/dbgout.h"
#include "forms/display_setting_form_dlg.h"
#include "forms/engineer_dlg.h"
#include "forms/google_form_dlg.h"
#include "forms/home_form_dlg.h"
#include "forms/language_option_dlg.h"
#include "forms/option_form_dlg.h"
#include "shell/icon_resource.h"
#include "shell/message_box.h"
#include "shell/single_instance.h"
#include "skin/dialog_templates.h"
#include "text/string_table.h"
#include "zelnor/data_size_text.h"

using zelnor::pc::SetWindowText;

namespace {

// PreTranslateMessage collects these letters; typed in this order they open the engineer window.
constexpr char kKeySequence[] = "KWYFB";

std::wstring W(const QString& s) { return s.toStdWString(); }

// Navigation: button, sub-form dialog, caption key, click log text.
struct NavEntry {
  int buttonId;
  UINT dialogId;
  const char* captionKey;
  const wchar_t* clickLog;
};
// The row number is also the form's index in m_SubForms. ShowNavForm's arguments, both navButtons
// arrays and the form getters (HomeForm is 0, GoogleForm is 3) rely on this order.
constexpr NavEntry kNav[] = {
    {IDC_BUTTON_HOME, IDD_HOME_FORM, "T00249", L"Clicked Home buttion"},
    {IDC_BUTTON_OPTION, IDD_OPTION_FORM, "T00015", L"Clicked Option button"},
    {IDC_BUTTON_DISPLAY_SETTING, IDD_DISPLAY_SETTING_FORM, "T00016", L"Clicked display button"},
    {IDC_BUTTON_GOOGLE, IDD_GOOGLE_FORM, "T00187", L"Clicked google button"},
    {IDC_BUTTON_INFORMATION, IDD_INFORMATION_FORM, "T00017", L"Clicked information button"},
    {IDC_BUTTON_AGREEMENT, IDD_AGREEMENT_FORM, "T00273", L"Clicked agreement button"},
};

}  // namespace

CZelnorPCProgramDlg::CZelnorPCProgramDlg(QWidget* parent)
    : CDialogSK(IDD_ZELNORPCPROGRAM_DIALOG, parent),
      m_ConfirmPopup(nullptr),
      m_VirtualDisplayPopup(nullptr),
      m_NoVirtualDisplayPopup(nullptr) {
  m_hIcon = LoadIconResource(IDR_MAINFRAME);
  m_pEngineerDlg = nullptr;
  // Made here because DoDataExchange dereferences the pointer when it binds the control.
  m_pNoticeStatic = new NoticeStatic(this);
  for (const char* pid : {"1290", "1291", "1292", "1293", "1294", "1297", "1299", "129a", "129c",
                          "129d", "129e", "129f", "12a0", "12a1", "12a2", "12a3", "12a4", "12a5",
                          "12a6", "12a7", "12a8", "12a9", "12aa", "12ab", "12ac"}) {
    // Builds one hardware id per product, for example USB\VID_05ac&PID_1290.
    m_arrAppleDevice.append(QStringLiteral("USB\\VID_05ac&PID_") + QLatin1String(pid));
  }
  // The connected-time timer keeps ticking until it is killed, while the driver check fires once
  // per start.
  m_timerConnected.setSingleShot(false);
  m_timerUsbCheck.setSingleShot(true);
  connect(&m_timerConnected, &QTimer::timeout, this, [this] { OnTimer(TIMER_CONNECTED_TIME); });
  connect(&m_timerUsbCheck, &QTimer::timeout, this, [this] { OnTimer(TIMER_USB_DRIVER_CHECK); });
  connect(&m_btnMinimize, &QAbstractButton::clicked, this, [this] { OnBnClickedButtonMinimize(); });
  connect(&m_btnExit, &QAbstractButton::clicked, this, [this] { OnBnClickedButtonExit(); });
  connect(&m_btnNextNotice, &QAbstractButton::clicked, this, [this] { OnBnClickedButtonNextNotice(); });
  connect(&m_btnHome, &QAbstractButton::clicked, this, [this] { OnBnClickedButtonHome(); });
  connect(&m_btnOption, &QAbstractButton::clicked, this, [this] { OnBnClickedButtonOption(); });
  connect(&m_btnDisplaySetting, &QAbstractButton::clicked, this, [this] { OnBnClickedButtonDisplaySetting(); });
  connect(&m_btnGoogle, &QAbstractButton::clicked, this, [this] { OnBnClickedButtonGoogleLogin(); });
  connect(&m_btnInformation, &QAbstractButton::clicked, this, [this] { OnBnClickedButtonInformation(); });
  connect(&m_btnAgreement, &QAbstractButton::clicked, this, [this] { OnBnClickedButtonAgreements(); });
}

// The timers stop before the forms go, so no tick can look for a form that is being deleted. Forms
// and engineer window are deleted here explicitly, ahead of the base class's own clean-up of child
// widgets.
CZelnorPCProgramDlg::~CZelnorPCProgramDlg() {
  OnDestroy();
  m_timerConnected.stop();
  m_timerUsbCheck.stop();
  m_SubForms.RemoveAll();
  delete m_pEngineerDlg;
  m_pEngineerDlg = nullptr;
}

BOOL CZelnorPCProgramDlg::Create() {
  // Cleared first and set by OnInitDialog only after the core has started, so a window that was
  // made without a running core still counts as a failure.
  m_bStarted = FALSE;
  if (!CDialogSK::Create(0)) return FALSE;
  return m_bStarted;
}

BOOL CZelnorPCProgramDlg::OnInitDialog() {
  static constexpr char kFn[] = "CZelnorPCProgramDlg::OnInitDialog";
  // 1
  CDialogSK::OnInitDialog();
  // 2
  setWindowTitle(QString::fromLatin1(kMainWindowTitle));
  setWindowIcon(m_hIcon);
  setWindowFlag(Qt::WindowMinimizeButtonHint);
  // Every popup of the program shows as one of this window's.
  zelnor::shell::OwnDialogsBy(this);
  zelnor::shell::KeepRestoredWindowsNormal();
  // 3
  m_bDragByBand = TRUE;
  m_nDragBandHeight = 37;
  AddSkinImage(153);
  m_nBackgroundStyle = 4;
  if (m_hBackground) resize(m_nBackgroundWidth, m_nBackgroundHeight);
  // The skin's size, which the window manager is told it cannot change.
  setFixedSize(size());
  // 4
  AddTrayIcon();
  SetTrayIconState(0, 0);
  // The translated tip holds the placeholder [CLIENT_NAME], which is filled with another
  // translated string.
  SetTrayToolTip(theApp.m_StringTable.GetString(QStringLiteral("T00051"))
                     .replace(QStringLiteral("[CLIENT_NAME]"), theApp.m_StringTable.GetString(QStringLiteral("T00008"))));
  // 5: rounded corners (CreateRoundRectRgn(0, 0, w + 1, h + 2, 18, 18))
  {
    const int w = width() + 1, h = height() + 2;
    QRegion region(0, 0, w, h);
    // Half of the corner ellipse's 18 pixels.
    const int r = 9;
    const QRegion corner(0, 0, 2 * r, 2 * r, QRegion::Ellipse);
    // Removes from one 9 x 9 corner square the part outside the ellipse. For the top right corner
    // with w = 732 the square starts at x = 723 and the ellipse at 714, so only the ellipse's
    // upper right quarter remains there.
    auto cut = [&](int x, int y) {
      QRegion square(x, y, r, r);
      QRegion round = corner.translated(x <= 0 ? 0 : w - 2 * r, y <= 0 ? 0 : h - 2 * r);
      region -= square.subtracted(round);
    };
    cut(0, 0);
    cut(w - r, 0);
    cut(0, h - r);
    cut(w - r, h - r);
    setMask(region);
  }
  // 6
  auto images = [](CGdipButton& b, UINT normal, UINT pressed, UINT hover, UINT disabled) {
    b.SetImages(normal);
    // Gives null when the picture cannot be loaded, so no half-made image object reaches a button.
    auto load = [](UINT id) {
      auto img = std::make_unique<CGdiPlusBitmapResource>();
      if (!img->Load(id)) img.reset();
      return img;
    };
    b.m_pImgPressed = load(pressed);
    // An id of 0 means that the button has no picture of its own for this state.
    if (hover) b.m_pImgHover = load(hover);
    if (disabled) b.m_pImgDisabled = load(disabled);
  };
  images(m_btnMinimize, 136, 135, 134, 0);
  images(m_btnExit, 139, 138, 137, 0);
  images(m_btnNextNotice, 166, 165, 0, 164);
  // 7
  m_SubForms.m_rcPlacement = {189, 37, 731, 396};
  CGdipButton* navButtons[] = {&m_btnHome, &m_btnOption, &m_btnDisplaySetting,
                               &m_btnGoogle, &m_btnInformation, &m_btnAgreement};
  // Appends in kNav order, which fixes the index of every form.
  for (int i = 0; i < 6; ++i) m_SubForms.AddForm(kNav[i].dialogId, navButtons[i], this);
  // Nothing is current yet, so -1 selects the first form, Home.
  m_SubForms.ShowForm(-1);
  // 8
  for (CGdipButton* b : navButtons) {
    b->SetImages(142);
    auto selected = std::make_unique<CGdiPlusBitmapResource>();
    if (selected->Load(144)) b->m_pImgAlternate = std::move(selected);
    b->m_crCaption = 0x858585;
    b->m_crCaptionChecked = 0xEEBF00;
    b->m_crCaptionDisabled = 0x707070;
    b->m_crShadow = b->m_crShadowChecked = b->m_crShadowDisabled = 0;
    b->m_nCaptionX = 21;
    b->m_nCaptionY = 0;
    b->SetButtonFont(16, TRUE);
  }
  // 9, 10
  SetNavButtonTexts();
  LayoutForm();
  DbgOut(DBG_UI, DBG_TRACE, kFn, __LINE__, 1, L"Complete Button UI setting End.");
  // 11, 12
  SetZelnorCoreNoti();
  const int started = ZelnorLibStartup();
  // m_bStarted is still FALSE here, so Create reports the failure to its caller as well. That
  // matters while no event loop is running, because quit() then has nothing to end.
  if (started < 0) {
    AfxMessageBox(QStringLiteral(
        "The application configuration is incorrect. Restart Zelnor PC Program or reboot your PC."));
    QApplication::quit();
    return FALSE;
  }
  m_bStarted = TRUE;
  // 13
  if (CGoogleFormDlg* google = GoogleForm()) google->StartAutoLogin();
  // 14
  const int pushed = theApp.m_UserSetting.SendNotiToCore();
  // A failed push is only logged; the window still starts.
  if (pushed < 0) {
    DbgOut(DBG_UI, DBG_ERR, kFn, __LINE__, 1, L"SendNotiToCore() Fail. ErrorCode : %d", pushed);
  }
  // 15
  const QString bin = theApp.GetBinaryVersion();
  const QString server = theApp.GetServerVersion();
  if (!(ParseVersionQuad(bin) < ParseVersionQuad(server)) && ParseVersionQuad(server) != VersionQuad{}) {
    ShowTrayTipMessage(theApp.m_StringTable.GetString(QStringLiteral("T00020")),
                       theApp.m_StringTable.GetString(QStringLiteral("T00040")));
  }
  DbgOut(DBG_UI, DBG_TRACE, kFn, __LINE__, 1, L"Complete compare version. bin: %s, server: %s", W(bin).c_str(),
         W(server).c_str());
  // 16
  m_pNoticeStatic->SetNoticeFont();
  BuildNoticeBoard();
  // 17: device, session and power events
  StartSystemEvents();
  // 18
  if (CWndShadow::IsInitialized()) m_Shadow.Create(this);
  // 19
  m_pEngineerDlg = new CEngineerDlg(this);
  m_pEngineerDlg->Create();
  m_pEngineerDlg->hide();
  // 20, 21
  DbgOut(DBG_UI, DBG_TRACE, kFn, __LINE__, 1, L"CZelnorPCProgramDlg::OnInitDialog() End.");
  // One check, two seconds after the start.
  SetTimer(TIMER_USB_DRIVER_CHECK, 2000);
  // 22
  m_explorerUsage.Navigate(GetUsagePageURL(QStringLiteral("pc_program_version&pc_program_version=") + bin));
  if (!m_bTrayOnly) show();
  if (DemoEnabled()) {
    DemoLine(QStringLiteral("started, version ") + bin);
    // The window is the timer's context object, so the call is dropped if the window is destroyed
    // within that second.
    QTimer::singleShot(1000, this, [this] {
      if (!isVisible()) return;
      DemoScreenshot(this, QStringLiteral("pc-program-start"));
      DemoLanguagePictures();
      const QPoint google = m_btnGoogle.mapToGlobal(m_btnGoogle.rect().center());
      DemoLine(QStringLiteral("google: Google button at %1,%2").arg(google.x()).arg(google.y()));
    });
  }
  return TRUE;
}

void CZelnorPCProgramDlg::DoDataExchange() {
  CDialogSK::DoDataExchange();
  DDX_Control(IDC_BUTTON_MINIMIZE, m_btnMinimize);
  DDX_Control(IDC_BUTTON_EXIT, m_btnExit);
  DDX_Control(IDC_BUTTON_HOME, m_btnHome);
  DDX_Control(IDC_BUTTON_OPTION, m_btnOption);
  DDX_Control(IDC_BUTTON_DISPLAY_SETTING, m_btnDisplaySetting);
  DDX_Control(IDC_BUTTON_GOOGLE, m_btnGoogle);
  DDX_Control(IDC_BUTTON_INFORMATION, m_btnInformation);
  DDX_Control(IDC_BUTTON_AGREEMENT, m_btnAgreement);
  DDX_Control(IDC_BUTTON_NEXT_NOTICE, m_btnNextNotice);
  DDX_Control(IDC_STATIC_NOTICE, *m_pNoticeStatic);
  // 1095 and 1096 are requests, not windows (CUsagePing).
}

void CZelnorPCProgramDlg::LayoutForm() {
  MoveDlgItemRelative(IDC_BUTTON_MINIMIZE, 0, 1, 0, 40, 10);
  MoveDlgItemRelative(IDC_BUTTON_EXIT, IDC_BUTTON_MINIMIZE, 2, 0, 3, 0);
  MoveDlgItemRelative(IDC_BUTTON_NEXT_NOTICE, 0, 1, 1, 23, 13);
  MoveDlgItemRelative(IDC_EXPLORER_USAGE_TIME, 0, 0, 0, 0, 37);
  MoveDlgItemRelative(IDC_EXPLORER_USAGE, 0, 0, 0, 0, 37);
  MoveDlgItemRelative(IDC_BUTTON_HOME, 0, 0, 0, 0, 37);
  // Each button is placed relative to the one whose id is one lower. The ids from Home to
  // Agreement must therefore stay consecutive, and Home must be placed before the loop.
  for (int id = IDC_BUTTON_OPTION; id <= IDC_BUTTON_AGREEMENT; ++id) MoveDlgItemRelative(id, id - 1, 0, 2, 0, 0);
}

LRESULT CZelnorPCProgramDlg::OnUserMessage(CUmEvent& message) {
  const WPARAM w = message.WParam();
  const LPARAM l = message.LParam();
  switch (message.Message()) {
    case UM_TRAY_NOTIFY:
      return OnTrayNotify(w, l);
    case UM_NOTI_INITIALIZE:
      return OnReceiveNoti_Initialize(w, l);
    case UM_NOTI_OPTION_CHANGED:
      // The handler frees the record from here on.
      return OnReceiveNoti_OptionChanged(w, static_cast<GET_EXTEND_MODE*>(message.TakeRecord()));
    case UM_NOTI_GOOGLE:
      return OnReceiveNoti_Google(w, l);
    case UM_CHANGE_LANGUAGE:
      return OnUmChangeLanguage(w, l);
    case UM_NETWORK_CHANGED:
      return OnUmNetworkChanged(w, l);
    case UM_DUPLICATE_EXECUTION:
      return OnDuplicateExecution(w, l);
    default:
      return CDialogSK::OnUserMessage(message);  // 0x402 and the updater's: ignored
  }
}

// Returns TRUE when the key is used up and FALSE when it should go on to the base class. Enter and
// Escape are swallowed so that they neither press a button nor close the window.
BOOL CZelnorPCProgramDlg::PreTranslateMessage(QKeyEvent* key, bool systemKey) {
  const int k = key->key();
  if (!systemKey && (k == Qt::Key_Return || k == Qt::Key_Enter || k == Qt::Key_Escape)) return TRUE;
  if (systemKey) {
    if (k == Qt::Key_F4) {
      // Alt+F4 acts as the exit button, but only for a visible window; when hidden, the key is
      // swallowed without effect.
      if (isVisible()) OnBnClickedButtonExit();
      return TRUE;
    }
    return FALSE;
  }
  // Qt's codes for A to Z equal the capital letters' character codes, so Shift and Caps Lock make
  // no difference.
  const QChar letter = (k >= Qt::Key_A && k <= Qt::Key_Z) ? QChar(static_cast<char16_t>(k)) : QChar();
  if (!letter.isNull() && QString::fromLatin1(kKeySequence).contains(letter)) {
    // Letters of the sequence are appended even when out of order. After K, K the buffer can no
    // longer match until a key outside the set clears it.
    m_strKeyBuffer += letter;
  } else {
    m_strKeyBuffer.clear();
  }
  if (m_strKeyBuffer == QLatin1String(kKeySequence)) {
    if (m_pEngineerDlg) m_pEngineerDlg->show();
    return FALSE;
  }
  return TRUE;
}

void CZelnorPCProgramDlg::OnCancel() {
  DbgOut(DBG_UI, DBG_TRACE, "CZelnorPCProgramDlg::OnCancel", __LINE__, 1, L"Clicked cancel button");
  // Cancelling never ends the program; it goes the same way as the minimise button, and so does
  // closeEvent.
  OnBnClickedButtonMinimize();
}

void CZelnorPCProgramDlg::OnDestroy() {
  FreeBackground();
  if (m_pTray) m_pTray->Delete();
}

void CZelnorPCProgramDlg::OnBnClickedButtonMinimize() {
  DbgOut(DBG_UI, DBG_TRACE, "CZelnorPCProgramDlg::OnBnClickedButtonMinimize", __LINE__, 1,
         L"Clicked minimize button");
  showMinimized();
}

// This handler and the five after it pass their kNav row number, which is also the form's index.
void CZelnorPCProgramDlg::OnBnClickedButtonHome() {
  DbgOut(DBG_UI, DBG_TRACE, "CZelnorPCProgramDlg::OnBnClickedButtonHome", __LINE__, 1, kNav[0].clickLog);
  ShowNavForm(0);
}

void CZelnorPCProgramDlg::OnBnClickedButtonOption() {
  DbgOut(DBG_UI, DBG_TRACE, "CZelnorPCProgramDlg::OnBnClickedButtonOption", __LINE__, 1, kNav[1].clickLog);
  ShowNavForm(1);
}

void CZelnorPCProgramDlg::OnBnClickedButtonDisplaySetting() {
  DbgOut(DBG_UI, DBG_TRACE, "CZelnorPCProgramDlg::OnBnClickedButtonDisplaySetting", __LINE__, 1,
         kNav[2].clickLog);
  ShowNavForm(2);
}

void CZelnorPCProgramDlg::OnBnClickedButtonGoogleLogin() {
  DbgOut(DBG_UI, DBG_TRACE, "CZelnorPCProgramDlg::OnBnClickedButtonGoogleLogin", __LINE__, 1, kNav[3].clickLog);
  ShowNavForm(3);
}

void CZelnorPCProgramDlg::OnBnClickedButtonInformation() {
  DbgOut(DBG_UI, DBG_TRACE, "CZelnorPCProgramDlg::OnBnClickedButtonInformation", __LINE__, 1, kNav[4].clickLog);
  ShowNavForm(4);
}

void CZelnorPCProgramDlg::OnBnClickedButtonAgreements() {
  DbgOut(DBG_UI, DBG_TRACE, "CZelnorPCProgramDlg::OnBnClickedButtonAgreements", __LINE__, 1, kNav[5].clickLog);
  ShowNavForm(5);
}

void CZelnorPCProgramDlg::ShowNavForm(int index) {
  // A refused switch keeps the focus where it was. After a successful one the index is known to be
  // in range.
  if (!m_SubForms.ShowForm(index)) return;
  // The keyboard goes with the form, so that Enter does what the form does with it.
  if (CDialogSK* form = m_SubForms.m_arrForms[index]) form->FocusFirstControl();
}

void CZelnorPCProgramDlg::OnBnClickedButtonNextNotice() {
  DbgOut(DBG_UI, DBG_TRACE, "CZelnorPCProgramDlg::OnBnClickedButtonNextNotice", __LINE__, 1,
         L"Clicked next notice buttion");
  m_pNoticeStatic->ShowNextNotice();
}

void CZelnorPCProgramDlg::SetNavButtonTexts() {
  CGdipButton* navButtons[] = {&m_btnHome, &m_btnOption, &m_btnDisplaySetting,
                               &m_btnGoogle, &m_btnInformation, &m_btnAgreement};
  for (int i = 0; i < 6; ++i) {
    SetWindowText(navButtons[i], theApp.m_StringTable.GetString(QString::fromLatin1(kNav[i].captionKey)));
  }
}

void CZelnorPCProgramDlg::OnTimer(UINT id) {
  if (id == TIMER_CONNECTED_TIME) {
    CConnectedDeviceInfo& device = theApp.m_ConnectedDeviceInfo;
    // The timer keeps running without a device; the tick just does nothing.
    if (!device.m_bConnected) return;
    // m_clock, when set, replaces the system time, so the shown duration can be controlled.
    const int64_t now = m_clock ? m_clock() : static_cast<int64_t>(std::time(nullptr));
    ShowConnectedTime(FormatConnectedTime(now - m_tConnectionStart));
    ZELNOR_UI_CLIENT_INFO info{};
    info.ClientID = device.m_nConnectedClientId;
    // When the request fails, the last data figure stays on display.
    if (ZelnorLibUIRequest(ZELNOR_UI_REQUEST_TYPE_GET_CLIENT_INFO, &info) == 0) {
      ShowDataUse(FormatDataUse(info.DataTransferSize));
    }
  } else if (id == TIMER_USB_DRIVER_CHECK) {
    KillTimer(TIMER_USB_DRIVER_CHECK);
    CheckUsbDriver();
  }
}

// Whole days are dropped and the rest is split by integer division. For 93784 seconds, hours are
// 26 - 24 = 2, minutes 1563 - 1560 = 3 and seconds 93784 - 93780 = 4, shown as "02 : 03 : 04".
QString CZelnorPCProgramDlg::FormatConnectedTime(int64_t e) {
  const int64_t hours = e / 3600 - 24 * (e / 86400);
  const int64_t minutes = e / 60 - 60 * (e / 3600);
  const int64_t seconds = e - 60 * (e / 60);
  char text[64];
  std::snprintf(text, sizeof text, "%02d : %02d : %02d", static_cast<int>(hours), static_cast<int>(minutes),
                static_cast<int>(seconds));
  return QString::fromLatin1(text);
}

QString CZelnorPCProgramDlg::FormatDataUse(uint64_t n) { return QString::fromStdString(zelnor::DataSizeText(n)); }

void CZelnorPCProgramDlg::ShowConnectedTime(const QString& text) {
  // The text is empty only before the first tick. The picture is queued for the next event loop
  // turn, so it is taken after the lines below have put the time on the form.
  if (m_strConnectedTime.isEmpty() && DemoEnabled()) {
    QTimer::singleShot(0, this, [this] { DemoScreenshot(this, QStringLiteral("pc-program-connected")); });
  }
  m_strConnectedTime = text;
  DemoLine(QStringLiteral("connected time ") + text);
  if (CHomeFormDlg* home = HomeForm()) home->SetConnectedTime(text);
}

void CZelnorPCProgramDlg::ShowDataUse(const QString& text) {
  m_strDataUse = text;
  DemoLine(QStringLiteral("data use ") + text);
  if (CHomeFormDlg* home = HomeForm()) home->SetDataUse(text);
}

// Switches through every listed language for one picture each, then returns to the user's own,
// which is why that code is saved before the first change.
void CZelnorPCProgramDlg::DemoLanguagePictures() {
  const uint8_t user = theApp.m_UserSetting.m_UserSetting.Language;
  const auto change = [](uint8_t code) {
    ChangeProgramLanguage(code);
    // The change is normally handled from the event queue; delivering it at once lets the next
    // screenshot show the new language.
    DeliverPostedEvents(static_cast<QEvent::Type>(QEvent::User + UM_CHANGE_LANGUAGE));
  };
  for (const _LANGUAGE_CODE& language : theApp.m_arrLanguageCode) {
    // The language is passed on as one byte, so a code outside 0 to 255 would wrap to another
    // language: 256 would become 0.
    if (language.code < 0 || language.code > UINT8_MAX) continue;
    change(static_cast<uint8_t>(language.code));
    DemoScreenshot(this, QStringLiteral("pc-program-") + language.iso639);
  }
  change(user);
}

LRESULT CZelnorPCProgramDlg::OnUmChangeLanguage(WPARAM wParam, LPARAM lParam) {
  // The window's fonts are in the face its navigation was made in; the new language may have
  // a face of its own.
  zelnor::pc::ChangeFontFace(*this, QString::fromUtf16(m_btnHome.m_lfCaption.lfFaceName), AppFontFace());
  SetNavButtonTexts();
  for (const auto& form : m_SubForms.m_arrForms) {
    // Hidden forms get the message too, so they are already translated when the user opens them.
    // It is posted, so the forms handle it after this function returns.
    if (form) PostUmMessage(form.data(), UM_CHANGE_LANGUAGE, wParam, lParam);
  }
  // Emptied before BuildNoticeBoard fills it again; otherwise the notices in the former language
  // would remain.
  m_pNoticeStatic->RemoveAllNotices();
  m_pNoticeStatic->SetNoticeFont();
  BuildNoticeBoard();
  UpdateTrayMenu();
  return 0;
}

LRESULT CZelnorPCProgramDlg::OnUmNetworkChanged(WPARAM wParam, LPARAM lParam) {
  // Only the Google form is told about network changes, with both parameters unchanged.
  if (CGoogleFormDlg* google = GoogleForm()) PostUmMessage(google, UM_NETWORK_CHANGED, wParam, lParam);
  return 0;
}

LRESULT CZelnorPCProgramDlg::OnDuplicateExecution(WPARAM, LPARAM) {
  // Has to be cleared before showing, because setVisible refuses to show the window while it is
  // set.
  m_bTrayOnly = FALSE;
  DbgOut(DBG_UI, DBG_TRACE, "CZelnorPCProgramDlg::OnDuplicateExecution", __LINE__, 1, L"OnDuplicateExecution");
  zelnor::shell::ShowAndActivate(this);
  return 0;
}

void CZelnorPCProgramDlg::OnMove() {
  // Moves also arrive before the engineer window exists and after ExitProgram has deleted it.
  if (!m_pEngineerDlg) return;
  m_pEngineerDlg->PlaceBesideOwner();
  m_pEngineerDlg->update();
}

BOOL CZelnorPCProgramDlg::OnMouseWheel(UINT, short zDelta, QPoint pt) {
  const int current = m_SubForms.m_nCurrent;
  // Covers the time before a form is chosen and after RemoveAll, when the index is -1.
  if (current < 0 || current >= static_cast<int>(m_SubForms.m_arrForms.size())) return TRUE;
  CDialogSK* form = m_SubForms.m_arrForms[current].data();
  if (!form) return TRUE;
  // Posted as the window message would be: the form scrolls itself.
  QPointer<CDialogSK> target(form);
  QMetaObject::invokeMethod(
      form, [target, zDelta, pt] {
        if (target) target->OnMouseWheel(0, zDelta, pt);
      },
      Qt::QueuedConnection);
  return TRUE;
}

void CZelnorPCProgramDlg::SetMainDlgShow() {
  static constexpr char kFn[] = "CZelnorPCProgramDlg::SetMainDlgShow";
  // Only a minimised window is restored; one hidden in the tray stays hidden.
  if (isMinimized()) {
    DbgOut(DBG_UI, DBG_TRACE, kFn, __LINE__, 1, L"[SetMainDlgShow]Main dialog is SW_SHOWMINIMIZED. Set SW_SHOWNORMAL.");
    showNormal();
  } else {
    DbgOut(DBG_UI, DBG_TRACE, kFn, __LINE__, 1, L"[SetMainDlgShow]Main dialog is not SW_SHOWMINIMIZED.");
  }
}

// Asks first unless the argument is exactly TRUE, then shuts down in a fixed order: system events,
// core, timers, windows, event loops.
void CZelnorPCProgramDlg::ExitProgram(BOOL withoutConfirmation) {
  // Once: an end of session while the question is open must not stop the core twice.
  if (m_bExiting) {
    // An exit that asks nothing (the session's end, a termination signal) while the exit
    // question waits: the question is answered for the user, and the exit under way goes on
    // once it returns. Any other question open beneath it is left to the program's end.
    if (withoutConfirmation == TRUE && m_pExitQuestion) m_pExitQuestion->OnBnClickedButtonOk();
    return;
  }
  m_bExiting = true;
  // Restored before asking, since PlacePopup centres the question on its owner only when that is
  // not minimised.
  SetMainDlgShow();
  if (withoutConfirmation != TRUE) {
    CSelectPopupDlg question(this);
    // The popup lives on this stack frame. The pointer lets a second, unconditional call answer it
    // from inside its modal loop, and must be cleared as soon as ShowPopup returns.
    m_pExitQuestion = &question;
    const int answer = question.ShowPopup(theApp.m_StringTable.GetString(QStringLiteral("T00049")),
                                          POPUP_TYPE_YES_NO, FALSE);
    m_pExitQuestion = nullptr;
    if (answer != IDOK) {
      // Without this reset, a refused exit would block every later attempt.
      m_bExiting = false;
      return;
    }
  }
  // The core goes first, whatever is open: it takes the tablets and their monitor with it.
  StopSystemEvents();
  ZelnorLibCleanup();
  m_bCoreStopped = true;
  KillTimer(TIMER_CONNECTED_TIME);
  KillTimer(TIMER_USB_DRIVER_CHECK);
  if (QWidget* shadow = m_Shadow.ShadowWindow()) shadow->hide();
  // Clears just these two state bits and keeps the others, so the shadow's record agrees with the
  // hidden window.
  m_Shadow.m_nState &= static_cast<uint8_t>(~(CWndShadow::kShown | CWndShadow::kParentVisible));
  hide();
  // Ends every loop, those of the questions still open too.
  QApplication::quit();
  // An open question's loop runs inside a call of its owner (a form, the engineer window, this
  // window): the owners go with this window, once those calls have returned.
  if (CDialogSK::RunningModalLoops() > 0 || QApplication::activeModalWidget() != nullptr) return;
  // No question is open, so the owners can go now. The cleared pointer and emptied collection let
  // the destructor repeat these steps without deleting anything twice.
  delete m_pEngineerDlg;
  m_pEngineerDlg = nullptr;
  m_SubForms.RemoveAll();
}

CHomeFormDlg* CZelnorPCProgramDlg::HomeForm() const {
  // The cast gives null for an entry that was deleted or is of another class, so callers of this
  // getter and the three below must test the result.
  return m_SubForms.m_arrForms.size() > 0 ? qobject_cast<CHomeFormDlg*>(m_SubForms.m_arrForms[0].data()) : nullptr;
}

COptionFormDlg* CZelnorPCProgramDlg::OptionForm() const {
  return m_SubForms.m_arrForms.size() > 1 ? qobject_cast<COptionFormDlg*>(m_SubForms.m_arrForms[1].data())
                                          : nullptr;
}

CDisplaySettingFormDlg* CZelnorPCProgramDlg::DisplaySettingForm() const {
  return m_SubForms.m_arrForms.size() > 2
             ? qobject_cast<CDisplaySettingFormDlg*>(m_SubForms.m_arrForms[2].data())
             : nullptr;
}

CGoogleFormDlg* CZelnorPCProgramDlg::GoogleForm() const {
  return m_SubForms.m_arrForms.size() > 3 ? qobject_cast<CGoogleFormDlg*>(m_SubForms.m_arrForms[3].data()) : nullptr;
}

bool CZelnorPCProgramDlg::TimerActive(UINT id) const {
  if (id == TIMER_CONNECTED_TIME) return m_timerConnected.isActive();
  if (id == TIMER_USB_DRIVER_CHECK) return m_timerUsbCheck.isActive();
  return false;
}

// Only keys typed outside the sub-forms reach PreTranslateMessage, so text entered in a form
// neither feeds the key sequence nor loses its Enter key.
void CZelnorPCProgramDlg::keyPressEvent(QKeyEvent* event) {
  // Keys typed inside a sub-form belong to that form.
  for (const auto& form : m_SubForms.m_arrForms) {
    QWidget* focus = QApplication::focusWidget();
    if (form && focus && form->isAncestorOf(focus)) {
      CDialogSK::keyPressEvent(event);
      return;
    }
  }
  // Alt held down is what marks a system key here.
  const bool systemKey = (event->modifiers() & Qt::AltModifier) != 0;
  if (PreTranslateMessage(event, systemKey)) {
    event->accept();
    return;
  }
  CDialogSK::keyPressEvent(event);
}

void CZelnorPCProgramDlg::closeEvent(QCloseEvent* event) {
  // A window manager's close request is the Cancel command: minimise.
  event->ignore();
  OnCancel();
}

void CZelnorPCProgramDlg::moveEvent(QMoveEvent* event) {
  CDialogSK::moveEvent(event);
  OnMove();
}

void CZelnorPCProgramDlg::wheelEvent(QWheelEvent* event) {
  const QPoint pos = event->position().toPoint();
  // Qt reports 120 units per wheel notch, the same as the Windows message, so the value passes
  // unscaled. The position is turned into screen coordinates.
  OnMouseWheel(0, static_cast<short>(event->angleDelta().y()), mapToGlobal(pos));
  event->accept();
}

// show(), hide() and showNormal() all end up here, so this one override enforces the tray-only
// start for every caller.
void CZelnorPCProgramDlg::setVisible(bool visible) {
  if (visible && m_bTrayOnly) {
    // Started with "-startup": hidden until the user opens the window.
    if (QWidget* shadow = m_Shadow.ShadowWindow()) shadow->hide();
    return;
  }
  if (visible) {
    // m_return is told before the base class changes the visibility, while the window is still in
    // its former state.
    m_return.Showing(this);
  } else {
    m_return.Hiding(this);
  }
  CDialogSK::setVisible(visible);
}

// Starting a timer that already runs restarts its interval. Ids other than these two are ignored,
// here and in KillTimer.
void CZelnorPCProgramDlg::SetTimer(UINT id, int ms) {
  if (id == TIMER_CONNECTED_TIME) m_timerConnected.start(ms);
  if (id == TIMER_USB_DRIVER_CHECK) m_timerUsbCheck.start(ms);
}

void CZelnorPCProgramDlg::KillTimer(UINT id) {
  if (id == TIMER_CONNECTED_TIME) m_timerConnected.stop();
  if (id == TIMER_USB_DRIVER_CHECK) m_timerUsbCheck.stop();
}
