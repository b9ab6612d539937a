/*
 * Runs the option page on which automatic connection is switched on or off and its code is set.
 * Clicks arrive through the connections made in the constructor, Enter through a filter on the
 * whole application, and both lead to the handlers that write to theApp.m_UserSetting.
 * UpdateOnOffState goes the other way and puts the stored record back into the controls. The
 * switch's m_bChecked and the flag m_bCodeSaved are the shared state from which UpdateTexts picks
 * its wording, so a handler has to leave both in step with what it shows.
 */
#include "forms/auto_connect_option_dlg.h"

#include <QApplication>
#include <QKeyEvent>

#include <algorithm>
#include <string>

#include "app/pc_program_app.h"
#include "dbgout/dbgout.h"
#include "forms/option_pages.h"
#include "text/string_table.h"

using namespace option_page;

namespace {

constexpr UINT kPngTitleBand = 204;
constexpr UINT kPngBody = 214;
constexpr UINT kPngBullet = 180;
constexpr UINT kPngCodeBulletOn = 202;
constexpr UINT kPngCodeBulletOff = 220;
constexpr UINT kPngSwitchOff = 198;
constexpr UINT kPngSwitchOn = 199;
constexpr UINT kPngSet = 201;
constexpr UINT kPngSetPressed = 200;
constexpr int kIdOnOff = 1052;
constexpr int kIdSet = 1051;
constexpr int kIdEdit = 1036;
constexpr COLORREF kBodyText = 0x262626;
// A COLORREF is laid out as 0x00BBGGRR, so this grey is red 0xA0, green 0xA6, blue 0xAC.
constexpr COLORREF kGreyText = 0xACA6A0;
constexpr COLORREF kHintText = 0x636363;
constexpr int kCodeUnits = 15;  // the record's code field; a full code has no terminator
constexpr int kHintMs = 3000;

}  // namespace

CAutoConnectOptionDlg::CAutoConnectOptionDlg(QWidget*) : CDialogSK(IDD_OPTION_AUTOCONNECT, nullptr) {
  connect(&m_btnOnOff, &QAbstractButton::clicked, this, [this] { OnBnClickedButtonAutoconnectOnoff(); });
  connect(&m_btnSet, &QAbstractButton::clicked, this, [this] { OnBnClickedButtonAutoconnectSet(); });
  // Every change of the edit's text, typed or set, as EN_UPDATE.
  connect(&m_edtCode, &QLineEdit::textChanged, this, [this] { UpdateSetButton(); });
  // QTimer passes no id, so the lambda supplies the one OnTimer tests for.
  connect(&m_timerHint, &QTimer::timeout, this, [this] { OnTimer(kAutoConnectHintTimer); });
  // After the skinned dialogs' own Enter/Esc filter, so that this one sees the keys first.
  qApp->installEventFilter(this);
}

CAutoConnectOptionDlg::~CAutoConnectOptionDlg() {
  // The filter goes first: a key event arriving later in the teardown would otherwise run
  // eventFilter on a page that is being taken apart.
  qApp->removeEventFilter(this);
  m_timerHint.stop();
  DestroyWindow();
}

void CAutoConnectOptionDlg::DoDataExchange() {
  CDialogSK::DoDataExchange();
  DDX_Control(1053, m_stcTitle);
  DDX_Control(1055, m_stcDescription);
  DDX_Control(kIdOnOff, m_btnOnOff);
  DDX_Control(1054, m_stcCodeLabel);
  DDX_Control(kIdEdit, m_edtCode);
  DDX_Control(kIdSet, m_btnSet);
  DDX_Control(1056, m_stcHint);
}

BOOL CAutoConnectOptionDlg::OnInitDialog() {
  CDialogSK::OnInitDialog();
  AddSkinImage(kPngTitleBand);
  AddSkinImage(kPngBody);
  SetRoundRegion(*this);

  m_imgBullet.Create(QRect(25, 57, 0, 0), this);
  m_imgBullet.SetImage(kPngBullet);
  // Both code bullets lie on the same spot; ShowCodeLook keeps one shown and the other hidden.
  m_imgCodeBulletOn.Create(QRect(25, 128, 0, 0), this);
  m_imgCodeBulletOn.SetImage(kPngCodeBulletOn);
  m_imgCodeBulletOff.Create(QRect(25, 128, 0, 0), this);
  m_imgCodeBulletOff.SetImage(kPngCodeBulletOff);

  m_btnSet.SetImages(kPngSet);
  m_btnSet.m_pImgPressed = Png(kPngSetPressed);
  // Disabled, the button keeps its normal picture, so only the lighter caption colour shows the
  // state.
  m_btnSet.m_pImgDisabled = Png(kPngSet);
  m_btnSet.SetButtonFont(13, FALSE);
  m_btnSet.m_crCaption = 0x3B3B3B;
  m_btnSet.m_crCaptionChecked = 0x3B3B3B;
  m_btnSet.m_crCaptionDisabled = 0xBDBDBD;
  m_btnSet.m_nCaptionFormat = DT_CENTER;
  MoveDlgItemRelative(kIdSet, 0, 0, 1, 160, 14);

  m_btnOnOff.m_bToggle = TRUE;
  m_btnOnOff.SetImages(kPngSwitchOff);
  m_btnOnOff.m_pImgAlternate = Png(kPngSwitchOn);
  MoveDlgItemRelative(kIdOnOff, 0, 1, 0, 27, 10);

  StyleTitle(m_stcTitle);
  StyleBody(m_stcDescription, 13, kBodyText);
  StyleBody(m_stcCodeLabel, 13, kBodyText);
  StyleBody(m_stcHint, 13, kHintText);

  m_edtCode.setMaxLength(kCodeUnits);  // counts UTF-16 units, as the record does
  m_edtCode.setEchoMode(QLineEdit::Password);
  m_edtCode.setAlignment(Qt::AlignCenter);

  // Texts come first: UpdateOnOffState then replaces the hint and, where needed, the description
  // according to the stored record, which UpdateTexts does not read.
  UpdateTexts();
  UpdateOnOffState();
  return TRUE;
}

// Entries that were never set are dropped here. If the switch was turned on but no code was set,
// the record still says off, and the page goes back to off.
void CAutoConnectOptionDlg::OnFormActivate() {
  UpdateTexts();
  UpdateOnOffState();
}

LRESULT CAutoConnectOptionDlg::OnUserMessage(CUmEvent& message) {
  if (message.Message() == UM_CHANGE_LANGUAGE) {
    UpdateTexts();
    return 0;
  }
  return CDialogSK::OnUserMessage(message);
}

// Being installed on the application, the filter also gets keys meant for other windows. The tests
// run left to right, so PreTranslateMessage, which may store a code, is reached only for a key
// press inside this page while it has a window. Returning true keeps the key from the remaining
// filters and from the focused control.
bool CAutoConnectOptionDlg::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::KeyPress && HasWindow() && IsInside(watched, this) && PreTranslateMessage(event)) {
    event->accept();
    return true;
  }
  return false;
}

BOOL CAutoConnectOptionDlg::PreTranslateMessage(QEvent* event) {
  // The type test must precede the cast, which is valid for key events only.
  if (event->type() != QEvent::KeyPress) return FALSE;
  const int key = static_cast<QKeyEvent*>(event)->key();
  if (key == Qt::Key_Return || key == Qt::Key_Enter) {
    OnBnClickedButtonAutoconnectSet();
    return TRUE;
  }
  // Esc is used up without any action; other keys go on to the edit as usual.
  return key == Qt::Key_Escape ? TRUE : FALSE;
}

void CAutoConnectOptionDlg::UpdateTexts() {
  m_btnSet.setText(AppString("T00252"));
  m_btnSet.update();
  m_stcTitle.SetText(AppString("T00011"));
  m_stcDescription.SetText(AppString(m_bCodeSaved ? "T00272" : "T00027"));
  m_stcCodeLabel.SetText(AppString("T00023"));
  // The hint of the current state: a switched-off page does not ask for a code.
  m_stcHint.SetText(AppString(m_btnOnOff.m_bChecked ? "T00270" : "T00269"));
}

// Changes the look only. Callers set the edit, the switch and the Set button themselves.
void CAutoConnectOptionDlg::ShowCodeLook(bool on) {
  m_stcCodeLabel.m_crCaption = on ? kBodyText : kGreyText;
  m_stcCodeLabel.update();
  m_imgCodeBulletOn.setVisible(on);
  m_imgCodeBulletOff.setVisible(!on);
}

void CAutoConnectOptionDlg::ShowHint(const char* key) {
  m_stcHint.SetText(AppString(key));
  m_stcHint.show();
}

void CAutoConnectOptionDlg::UpdateOnOffState() {
  const ZELNOR_USER_SETTING& core = theApp.m_UserSetting.m_UserSetting.Core;
  // The code is as long as its length says: a full code fills the field without a terminator.
  const int units = static_cast<int>(std::min<uint32_t>(core.AutoConnectCodeLength, kCodeUnits));
  // Takes exactly that many units and looks for no terminator: a length of 4 reads 4 units, while
  // 20 is cut to 15 so that the read ends with the field.
  const QString stored = QString::fromUtf16(core.AutoConnectCode, units);
  if (core.AutoConnect != 0) {
    ShowCodeLook(true);
    ShowHint("T00270");
    m_edtCode.setEnabled(true);
    m_btnOnOff.m_bChecked = TRUE;
    m_btnOnOff.update();
    UpdateSetButton();
    m_edtCode.setText(stored);
    if (!m_edtCode.text().isEmpty()) {
      m_stcDescription.SetText(AppString("T00272"));
      m_bCodeSaved = TRUE;
    }
  } else {
    ShowCodeLook(false);
    ShowHint("T00269");
    m_btnOnOff.m_bChecked = FALSE;
    m_btnOnOff.update();
    m_btnSet.setEnabled(false);
    m_edtCode.setEnabled(false);
    m_edtCode.selectAll();
    m_edtCode.clear();
    if (units > 0) m_edtCode.setText(stored);
    // No code is in use: the description must not go on saying one is set.
    m_bCodeSaved = FALSE;
    m_stcDescription.SetText(AppString("T00027"));
    UpdateSetButton();
  }
}

// Runs through textChanged, and is also called directly because Qt sends no signal when the text
// set equals the text already there.
void CAutoConnectOptionDlg::UpdateSetButton() { m_btnSet.setEnabled(!m_edtCode.text().isEmpty()); }

void CAutoConnectOptionDlg::OnBnClickedButtonAutoconnectOnoff() {
  DbgOut(DBG_UI, DBG_TRACE, "CAutoConnectOptionDlg::OnBnClickedButtonAutoconnectOnoff", __LINE__, 1,
         L"Clicked auto connect onoff button");
  m_bCodeSaved = FALSE;
  // The handler treats m_bChecked as the state the click has led to, not the one before it.
  if (m_btnOnOff.m_bChecked == TRUE) {
    // Nothing is stored yet: the code type changes only when a code is set.
    ShowCodeLook(true);
    ShowHint("T00270");
    m_edtCode.setEnabled(true);
    m_btnSet.setEnabled(true);
    m_edtCode.setFocus(Qt::OtherFocusReason);
  } else if (m_btnOnOff.m_bChecked == FALSE) {
    ShowCodeLook(false);
    ShowHint("T00269");
    m_stcDescription.SetText(AppString("T00027"));
    m_btnSet.setEnabled(false);
    m_edtCode.setEnabled(false);
    m_edtCode.clear();
    // Switching off is stored at once, with a zero-length code in place of the old one.
    theApp.m_UserSetting.UpdateAutoConnect(0, u"", 0);
  }
  // Has the last word over the setEnabled calls above: after switching on with an empty edit, Set
  // ends up disabled until something is typed.
  UpdateSetButton();
}

void CAutoConnectOptionDlg::OnBnClickedButtonAutoconnectSet() {
  DbgOut(DBG_UI, DBG_TRACE, "CAutoConnectOptionDlg::OnBnClickedButtonAutoconnectSet", __LINE__, 1,
         L"Clicked set auto connect button");
  m_bCodeSaved = FALSE;
  // Enter comes here without passing through the button, so a disabled Set button does not stop
  // it. The switch and the empty text therefore have to be tested again.
  if (!m_btnOnOff.m_bChecked) return;
  const std::u16string code = m_edtCode.text().left(kCodeUnits).toStdU16String();
  if (code.empty()) return;
  m_stcDescription.SetText(AppString("T00272"));
  ShowHint("T00271");
  // The length goes along with the text: a code of 15 characters is passed as 15, and the count,
  // not a terminator, marks its end.
  theApp.m_UserSetting.UpdateAutoConnect(1, code.data(), static_cast<int>(code.size()));
  // Starting a running timer begins the interval anew, so a second Set after 2 s keeps the hint
  // for another full 3 s.
  m_timerHint.start(kHintMs);
  m_bCodeSaved = TRUE;
}

void CAutoConnectOptionDlg::OnTimer(UINT id) {
  if (id != kAutoConnectHintTimer) return;
  // The timer repeats by default and has to be stopped by hand. The hint then stays hidden until
  // the next ShowHint.
  m_timerHint.stop();
  m_stcHint.hide();
}

bool CAutoConnectOptionDlg::TimerActive(UINT id) const {
  return id == kAutoConnectHintTimer && m_timerHint.isActive();
}
