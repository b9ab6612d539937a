// The option window, its three pages and the main window's part of it (the showing, the
// reloads, the extend-mode and auto-connect controls, the address list).
#include "srv_option_dialog.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QFontMetrics>
#include <QGroupBox>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>
#include <QRadioButton>
#include <QSignalBlocker>
#include <QTabBar>
#include <QTableWidget>
#include <QTimer>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <optional>
#include <string>

#include "shell/gdiplus_bitmap.h"
#include "shell/window_place.h"
#include "shell/window_show.h"
#include "srv_dlg.h"
#include "srv_dlg_tooltip.h"
#include "srv_log.h"
#include "srv_option_store.h"
#include "srv_skin_button.h"
#include "srv_statics.h"
#include "srv_ui.h"

namespace {

constexpr unsigned IDB_OPTION_BACKGROUND = 296;
constexpr unsigned IDB_BULLET = 284;
constexpr unsigned kOkCloseSkin[3] = {145, 160, 159};
constexpr unsigned kHelpSkin[3] = {205, 204, 206};
constexpr COLORREF kWhite = 0xFFFFFF;
constexpr COLORREF kBlack = 0x000000;
// In the option window's coordinates. The positions given to a page's controls are relative to
// this corner: a control at (10, 10) of a page lies at (25, 70) of the window.
constexpr QRect kPageRect(15, 60, 400, 280);
// A General row's label: 145 wide, or up to 4 pixels before the help buttons' column (x 200)
// where the language's text needs more.
constexpr int kLabelX = 41;
constexpr int kLabelWidth = 145;
// 200 - 4 - 41 = 155, so a label can grow by 10 pixels over kLabelWidth.
constexpr int kLabelRoom = 200 - 4 - kLabelX;
constexpr QSize kModalSize(370, 154);
// The help popups' nominal sizes for centring.
constexpr QSize kHelpSmallSize(320, 150);
constexpr QSize kHelpLargeSize(320, 125);
constexpr QSize kToolTipSize(320, 244);

// The page's background brush: white under every control, black text on it; a disabled
// control's text stays grey, so a choice that cannot be made looks it.
void PaintWhite(QWidget* w) {
  QPalette pal = w->palette();
  pal.setColor(QPalette::Window, Qt::white);
  pal.setColor(QPalette::Base, Qt::white);
  SetEnabledColor(pal, QPalette::WindowText, Qt::black);
  SetEnabledColor(pal, QPalette::ButtonText, Qt::black);
  w->setPalette(pal);
  // A child widget does not fill its background by itself; without this the window's bitmap would
  // show through the white.
  w->setAutoFillBackground(true);
}

// The stored connection code's length: up to its terminator, at most the member's size.
size_t SrvAutoCodeLength(const char16_t (&code)[16]) {
  // The array may be full with no terminator, so the bound is tested before the unit is read.
  // "1234" and a zero give 4; sixteen units without a zero give 16.
  size_t n = 0;
  while (n < 16 && code[n] != u'\0') ++n;
  return n;
}

// At most 15 units and the terminator, never half a surrogate pair.
void SrvSetAutoCode(char16_t (&code)[16], const std::u16string& text) {
  size_t n = std::min<size_t>(text.size(), 15);
  // Only a cut can split a pair, hence the test against the text's size. With 16 units whose 15th
  // is a high surrogate, n is 15, text[14] is that surrogate, and n becomes 14.
  if (n > 0 && n < text.size() && QChar::isHighSurrogate(text[n - 1])) --n;
  // The whole array is zeroed first: this provides the terminator after at most 15 units and
  // removes the tail of a longer earlier code.
  std::fill(std::begin(code), std::end(code), u'\0');
  std::copy_n(text.begin(), n, code);
}

}  // namespace

// ---- The pages' common part ----

CDlgOptPage::CDlgOptPage(CDlgOptMain* parent, int dialogId) : QWidget(parent), m_pParent(parent) {
  setObjectName(QString::number(dialogId));
  PaintWhite(this);
  // Every page places itself.
  setGeometry(kPageRect);
}

// The settings live in the main window's members; the pages reach them through the option window
// and copy them to and from their controls.
CVelmar_SrvDlg& CDlgOptPage::Owner() const { return m_pParent->Owner(); }

QString CDlgOptPage::Text(SrvText key) const { return Owner().Text(key); }

// Null for an id that was not added. The pages use the result without a test, so an id must go
// through Add in the constructor before Layout, UpdateTexts or LoadSettings asks for it.
QWidget* CDlgOptPage::GetDlgItem(int id) const {
  const auto it = m_controls.find(id);
  return it == m_controls.end() ? nullptr : it->second;
}

// Names, places and registers a control under its dialog id and returns it with its own type. Ids
// must be unique within a page, since a second control with the same id would take the first one's
// place in the map. The General page passes empty rectangles here and lets Layout do the placing.
template <class W>
W* CDlgOptPage::Add(W* control, int id, const QRect& rect) {
  control->setObjectName(QString::number(id));
  control->setGeometry(rect);
  m_controls[id] = control;
  return control;
}

// Enter inside a page does nothing (its OK is empty). Esc goes on to the option window, which
// closes: a page has no end of its own for it to stop, and a control of a page holds the
// keyboard after any click on it (a help button's popup gives the keyboard back to its button).
void CDlgOptPage::keyPressEvent(QKeyEvent* event) {
  switch (event->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
      event->accept();
      return;
    default:
      QWidget::keyPressEvent(event);
  }
}

// ---- General ----

namespace {

// The control ids of one General row. A zero marks a part the row does not have and must be tested
// before GetDlgItem, which would return null for it. Layout picks rows of kRows by position (0, 1,
// 2 to 4, 5 and 6), so moving a row in the table means changing Layout too.
struct OptionRow {
  int bullet;
  int label;
  int help;  // 0: none
  int on;    // 0: no radio pair
  int off;
};

// Rows in the order of their bullets (1197-1203).
constexpr OptionRow kRows[] = {
    {1197, CDlgOptGeneral::IDC_ST_AUTOCONN, CDlgOptGeneral::IDC_BTN_HELP_AUTOCONN,
     CDlgOptGeneral::IDC_RADIO_AUTOCONN_ON, CDlgOptGeneral::IDC_RADIO_AUTOCONN_OFF},
    {1198, CDlgOptGeneral::IDC_ST_CODE, 0, 0, 0},
    {1199, CDlgOptGeneral::IDC_ST_AUTOSTART, CDlgOptGeneral::IDC_BTN_HELP_AUTOSTART,
     CDlgOptGeneral::IDC_RADIO_AUTOSTART_ON, CDlgOptGeneral::IDC_RADIO_AUTOSTART_OFF},
    {1200, CDlgOptGeneral::IDC_ST_TILT, CDlgOptGeneral::IDC_BTN_HELP_TILT, CDlgOptGeneral::IDC_RADIO_TILT_ON,
     CDlgOptGeneral::IDC_RADIO_TILT_OFF},
    {1201, CDlgOptGeneral::IDC_ST_AUTOUPDATE, CDlgOptGeneral::IDC_BTN_HELP_AUTOUPDATE,
     CDlgOptGeneral::IDC_RADIO_AUTOUPDATE_ON, CDlgOptGeneral::IDC_RADIO_AUTOUPDATE_OFF},
    {1202, CDlgOptGeneral::IDC_ST_EXTEND, CDlgOptGeneral::IDC_BTN_HELP_EXTEND, CDlgOptGeneral::IDC_RADIO_EXTEND_ON,
     CDlgOptGeneral::IDC_RADIO_EXTEND_OFF},
    {1203, CDlgOptGeneral::IDC_ST_LANGUAGE, CDlgOptGeneral::IDC_BTN_HELP_LANGUAGE, 0, 0},
};

}  // namespace

// Makes the controls without places or texts; Layout and UpdateTexts at the end supply both. The
// settings are not read here, so the choices mean nothing until LoadSettings has run.
CDlgOptGeneral::CDlgOptGeneral(CDlgOptMain* parent)
    : CDlgOptPage(parent, 299), m_PopupOk(this), m_PopupLarge(this), m_PopupSmall(this), m_CodeEdit(this) {
  Add(new QGroupBox(this), IDC_GROUP_TOP, QRect());
  Add(new QGroupBox(this), IDC_GROUP_BOTTOM, QRect());
  for (const OptionRow& row : kRows) {
    auto* bullet = Add(new CTransparentStatic(this), row.bullet, QRect());
    bullet->SetBitmap(IDB_BULLET);
    auto* label = Add(new CTransparentStatic(this), row.label, QRect());
    label->SetTextColor(kBlack);
    label->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    if (row.help) {
      auto* help = Add(new CxSkinButton(this), row.help, QRect());
      help->SetSkin(kHelpSkin[0], kHelpSkin[1], kHelpSkin[2], 0);
      connect(help, &QAbstractButton::clicked, this, [this, id = row.help] { OnHelp(id); });
    }
    if (row.on) {
      // Radio buttons with the same parent exclude each other unless they are grouped. Without a
      // group for each pair, switching one option on would clear the choice in the other rows.
      auto* group = new QButtonGroup(this);
      for (int id : {row.on, row.off}) {
        auto* radio = Add(new QRadioButton(id == row.on ? QStringLiteral("ON") : QStringLiteral("OFF"), this), id,
                          QRect());
        group->addButton(radio);
      }
    }
  }
  m_editCode = Add(new QLineEdit(this), IDC_EDIT_CODE, QRect());
  // Read-only as well as disabled: DisableAutoConnectControls can enable the field, and typing
  // must still not change the code. A new code comes in through the entry dialog.
  m_editCode->setReadOnly(true);
  m_editCode->setEchoMode(QLineEdit::Password);
  m_editCode->setAlignment(Qt::AlignCenter);
  m_editCode->setEnabled(false);
  m_comboLanguage = Add(new QComboBox(this), IDC_COMBO_LANGUAGE, QRect());
  // The group boxes lie behind the rows.
  GetDlgItem(IDC_GROUP_TOP)->lower();
  GetDlgItem(IDC_GROUP_BOTTOM)->lower();

  // These use clicked and not toggled, because setChecked does not send clicked. LoadSettings and
  // SetPair can therefore set the pair without opening the code entry or the switched-off message.
  connect(Radio(IDC_RADIO_AUTOCONN_ON), &QAbstractButton::clicked, this, &CDlgOptGeneral::OnAutoConnectOn);
  connect(Radio(IDC_RADIO_AUTOCONN_OFF), &QAbstractButton::clicked, this, &CDlgOptGeneral::OnAutoConnectOff);
  // Layout also fits the labels, but they have no text yet; UpdateTexts fits them again once fonts
  // and texts are set.
  Layout();
  UpdateTexts();
}

// The cast is unchecked, so the id must be one of the radio buttons' ids.
QRadioButton* CDlgOptGeneral::Radio(int id) const { return static_cast<QRadioButton*>(GetDlgItem(id)); }

void CDlgOptGeneral::RadioPair(int onId, int offId, int y) {
  GetDlgItem(onId)->setGeometry(240, y, 65, 20);
  GetDlgItem(offId)->setGeometry(310, y, 65, 20);
}

// Checks one button of the pair; the pair's button group clears the other.
void CDlgOptGeneral::SetPair(int onId, int offId, bool on) {
  Radio(on ? onId : offId)->setChecked(true);
}

// Places every row for the current m_bShowExtendOption, so it must run again after that flag
// changes. It sets the labels back to the standard width, which is why FitLabels has to come last.
void CDlgOptGeneral::Layout() {
  setGeometry(kPageRect);
  GetDlgItem(IDC_GROUP_TOP)->setGeometry(10, 10, 380, 75);
  GetDlgItem(IDC_GROUP_BOTTOM)->setGeometry(10, 90, 380, 170);
  auto place = [this](const OptionRow& row, int y) {
    GetDlgItem(row.bullet)->setGeometry(30, y + 2, 9, 15);
    GetDlgItem(row.label)->setGeometry(kLabelX, y, kLabelWidth, 20);
    if (row.help) GetDlgItem(row.help)->setGeometry(200, y + 3, 16, 15);
    if (row.on) RadioPair(row.on, row.off, y);
  };
  place(kRows[0], 25);
  GetDlgItem(kRows[1].bullet)->setGeometry(30, 55, 9, 15);
  GetDlgItem(kRows[1].label)->setGeometry(kLabelX, 52, kLabelWidth, 20);
  m_editCode->setGeometry(240, 52, 140, 20);
  // Rows 2, 3 and 4 of the table go to y 104, 131 and 158.
  for (int i = 0; i < 3; ++i) place(kRows[2 + i], 104 + 27 * i);
  const OptionRow& extend = kRows[5];
  // The y of the last row above the language row, which lies 27 below it. Without the extend row
  // the base is 158 and the language label goes to 185; with it the base is 185 and the label goes
  // to 212.
  int base = 158;
  for (int id : {extend.bullet, extend.label, extend.help, extend.on, extend.off}) {
    // The comparison is with TRUE itself: another non-zero value hides the row.
    GetDlgItem(id)->setVisible(m_bShowExtendOption == TRUE);
  }
  if (m_bShowExtendOption == TRUE) {
    place(extend, 185);
    base = 185;
  }
  const OptionRow& language = kRows[6];
  GetDlgItem(language.bullet)->setGeometry(30, base + 29, 9, 15);
  GetDlgItem(language.label)->setGeometry(kLabelX, base + 27, kLabelWidth, 20);
  GetDlgItem(language.help)->setGeometry(200, base + 30, 16, 15);
  m_comboLanguage->setGeometry(240, base + 27, 142, 20);
  FitLabels();
}

// A label whose text is wider than 145 in the language's face ("仮想拡張ディスプレイ" in VL
// PGothic) takes the room up to its help button instead of losing its last character.
void CDlgOptGeneral::FitLabels() {
  for (const OptionRow& row : kRows) {
    QWidget* label = GetDlgItem(row.label);
    const int needs = QFontMetrics(label->font()).horizontalAdvance(static_cast<QLabel*>(label)->text());
    // With the limits 145 and 155, a text of 130 pixels gets 145, one of 150 gets 150, and one of
    // 170 gets 155 and is cut.
    label->resize(std::clamp(needs, kLabelWidth, kLabelRoom), label->height());
  }
}

// The fonts in the face of the language shown: made again at each change of language, as the
// main window's are, since a size made for one face is another size in the next.
void CDlgOptGeneral::MakeFonts() {
  const QFont bold15 = SrvFont(15, 700);
  for (const OptionRow& row : kRows) {
    GetDlgItem(row.label)->setFont(bold15);
    if (row.on) {
      GetDlgItem(row.on)->setFont(bold15);
      GetDlgItem(row.off)->setFont(bold15);
    }
  }
  m_comboLanguage->setFont(bold15);
  m_editCode->setFont(SrvFont(11, 400));
}

void CDlgOptGeneral::UpdateTexts() {
  // The fonts come before the texts because FitLabels, at the end, measures each text in its
  // label's font.
  MakeFonts();
  const std::pair<int, SrvText> labels[] = {
      {IDC_ST_AUTOCONN, SrvText::T00011},  {IDC_ST_CODE, SrvText::T00024},   {IDC_ST_AUTOSTART, SrvText::T00009},
      {IDC_ST_TILT, SrvText::T00010},      {IDC_ST_AUTOUPDATE, SrvText::T00021}, {IDC_ST_EXTEND, SrvText::T00185},
      {IDC_ST_LANGUAGE, SrvText::T00030},
  };
  for (const auto& [id, key] : labels) static_cast<CTransparentStatic*>(GetDlgItem(id))->SetWindowText(Text(key));
  // Clearing the list loses the selection, so the index is kept and set again. Before the first
  // LoadSettings it is -1, which leaves nothing selected. The order of the three items must stay
  // that of the indexes in LoadSettings and of kLanguageOfIndex in SaveSettings.
  const int selected = m_comboLanguage->currentIndex();
  m_comboLanguage->clear();
  m_comboLanguage->addItems({Text(SrvText::T00031), Text(SrvText::T00032), Text(SrvText::T00037)});
  m_comboLanguage->setCurrentIndex(selected);
  FitLabels();
}

// Copies the main window's settings into the controls and drops any choice not yet saved. Layout
// runs first because the caller may just have changed m_bShowExtendOption.
void CDlgOptGeneral::LoadSettings() {
  CVelmar_SrvDlg& o = Owner();
  Layout();
  // Any non-zero type shows as ON and is held as 1. A stored 2 therefore counts as a change in
  // SaveSettings and is written back as 1.
  if (o.m_Opt_CertType != 0) {
    SetPair(IDC_RADIO_AUTOCONN_ON, IDC_RADIO_AUTOCONN_OFF, true);
    m_nAutoConnect = 1;
    m_editCode->setText(QString::fromStdU16String(std::u16string(o.m_szAutoCode, SrvAutoCodeLength(o.m_szAutoCode))));
  } else {
    SetPair(IDC_RADIO_AUTOCONN_ON, IDC_RADIO_AUTOCONN_OFF, false);
    m_nAutoConnect = 0;
    m_editCode->clear();
  }
  SetPair(IDC_RADIO_AUTOSTART_ON, IDC_RADIO_AUTOSTART_OFF, o.m_Opt_AutoStart != 0);
  SetPair(IDC_RADIO_TILT_ON, IDC_RADIO_TILT_OFF, o.m_Opt_Tilt != 0);
  SetPair(IDC_RADIO_AUTOUPDATE_ON, IDC_RADIO_AUTOUPDATE_OFF, o.m_Opt_AutoUpdate != 0);
  UpdateExtend2Controls(o.m_bConnected ? TRUE : FALSE);
  switch (o.m_Opt_Language) {
    case VELMAR_LANGUAGE_KOREAN: m_comboLanguage->setCurrentIndex(0); break;
    case VELMAR_LANGUAGE_JAPANESE: m_comboLanguage->setCurrentIndex(2); break;
    default: m_comboLanguage->setCurrentIndex(1); break;
  }
}

// ON stands for the virtual display, so the pair shows the opposite of the extend2 values: a 0
// there checks ON. With the driver and no tablet the stored option shows and can be changed; with
// a tablet the mode in use shows, locked; without the driver only OFF can be chosen.
void CDlgOptGeneral::UpdateExtend2Controls(BOOL connected) {
  CVelmar_SrvDlg& o = Owner();
  o.m_fDisplayDriverAvailable = o.IsDisplayDriverAvailable() ? 1 : 0;
  QRadioButton* on = Radio(IDC_RADIO_EXTEND_ON);
  QRadioButton* off = Radio(IDC_RADIO_EXTEND_OFF);
  if (o.m_fDisplayDriverAvailable) {
    WriteLog(L"[CDlgOptGeneral::UpdateExtend2Controls] display driver is available, enable all modes\n");
    if (connected == TRUE) {
      // While a tablet is connected the mode in use shows, and it cannot change.
      on->setEnabled(false);
      off->setEnabled(false);
      SetPair(IDC_RADIO_EXTEND_ON, IDC_RADIO_EXTEND_OFF, o.m_fExtend2Enabled == 0);
    } else {
      on->setEnabled(true);
      off->setEnabled(true);
      SetPair(IDC_RADIO_EXTEND_ON, IDC_RADIO_EXTEND_OFF, o.m_Opt_UseExtend2 == 0);
    }
    return;
  }
  WriteLog(L"[CDlgOptGeneral::UpdateExtend2Controls] display driver is not available, disable ON mode\n");
  on->setEnabled(false);
  off->setEnabled(true);
  // The missing driver changes the setting itself, not just its display: 1 replaces an earlier 0
  // and is stored at once, without waiting for OK. When the driver is there again the page shows
  // OFF until the user chooses ON.
  o.m_Opt_UseExtend2 = 1;
  if (!o.SetReg_Option()) o.CheckReg_Option();
  SetPair(IDC_RADIO_EXTEND_ON, IDC_RADIO_EXTEND_OFF, false);
}

void CDlgOptGeneral::DisableAutoConnectControls(BOOL disable) {
  const bool enable = disable != 1;
  for (int id : {IDC_RADIO_AUTOCONN_ON, IDC_RADIO_AUTOCONN_OFF, IDC_EDIT_CODE}) GetDlgItem(id)->setEnabled(enable);
}

// Moves the controls' values into the main window's members, then tells the tablet if needed, and
// only then stores. SetReg_Option takes no values, so the members must be complete before it is
// called. `changed` is set only by the automatic connection and the tilt, the two settings that
// can lead to a message.
void CDlgOptGeneral::SaveSettings() {
  CVelmar_SrvDlg& o = Owner();
  bool changed = false;
  const std::u16string code = m_editCode->text().toStdU16String();
  const std::u16string stored(o.m_szAutoCode, SrvAutoCodeLength(o.m_szAutoCode));
  // Off, the field shows no code while the old one stays stored: that is no change.
  if (o.m_Opt_CertType != static_cast<uint32_t>(m_nAutoConnect) || (m_nAutoConnect == 1 && code != stored)) {
    // With automatic connection on and "1234" stored, an unchanged field does not come here, while
    // "5678" does. Switching off comes here through the type alone.
    changed = true;
    o.m_Opt_CertType = static_cast<uint32_t>(m_nAutoConnect);
    // Switched off, the code stays for the next time it is switched on.
    if (m_nAutoConnect == 1) SrvSetAutoCode(o.m_szAutoCode, code);
  }
  const uint8_t autoStart = Radio(IDC_RADIO_AUTOSTART_ON)->isChecked() ? 1 : 0;
  if (autoStart != o.m_Opt_AutoStart) o.m_Opt_AutoStart = autoStart;
  const uint8_t tilt = Radio(IDC_RADIO_TILT_ON)->isChecked() ? 1 : 0;
  if (tilt != o.m_Opt_Tilt) {
    o.m_Opt_Tilt = tilt;
    changed = true;
  }
  const uint8_t autoUpdate = Radio(IDC_RADIO_AUTOUPDATE_ON)->isChecked() ? 1 : 0;
  if (autoUpdate != o.m_Opt_AutoUpdate) o.m_Opt_AutoUpdate = autoUpdate;
  // OFF checked: Windows' own extend mode instead of the virtual display.
  const uint8_t useExtend2 = Radio(IDC_RADIO_EXTEND_OFF)->isChecked() ? 1 : 0;
  if (useExtend2 != o.m_Opt_UseExtend2) o.m_Opt_UseExtend2 = useExtend2;
  // The value of the index is compared, not the index: a stored 2 (shown as English) must
  // still become Japanese when that is chosen.
  constexpr uint32_t kLanguageOfIndex[] = {VELMAR_LANGUAGE_KOREAN, VELMAR_LANGUAGE_ENGLISH, VELMAR_LANGUAGE_JAPANESE};
  const int index = m_comboLanguage->currentIndex();
  // An index of -1, nothing selected, leaves the stored language as it is.
  if (index >= 0 && index < 3 && kLanguageOfIndex[index] != o.m_Opt_Language) {
    o.m_Opt_Language = kLanguageOfIndex[index];
  }
  // Only the admission and the tilt concern the tablet.
  if (changed && o.m_bConnected) {
    // The tablet gets the message only while its screen number is 1. Otherwise the new values are
    // just stored, and the log says so.
    if (o.m_DeviceScreenNum == 1) {
      WriteLog(L"[CDlgOptGeneral::SaveSettings] Option Changed. Send Notification.\n");
      // A result other than 0 is a failure. It is logged and the saving goes on, so the options
      // are stored even if the tablet was not told.
      if (o.SendNoti_ChangeDisp() != 0) {
        WriteLog(L"[CDlgOptGeneral::SaveSettings] ERROR: Failed Send Notification. lastError: 0x%08x\n\n", errno);
      }
    } else {
      WriteLog(L"[CDlgOptGeneral::SaveSettings] INFO: Client is not in Display Page. notification is not required!\n");
    }
  }
  if (!o.SetReg_Option()) o.CheckReg_Option();
  o.AutoStart();
  o.UpdateOptionButtons();
}

// The popups are windows of their own and are placed in screen coordinates, so the page's corner
// is mapped first. The parameter hides the widget's size(), hence this->size() for the page.
QPoint CDlgOptGeneral::CentredOnPage(QSize size) const {
  return CentredInArea(QRect(mapToGlobal(QPoint(0, 0)), this->size()), size, AvailableAreaOf(window())).topLeft();
}

// Runs a blocking dialog and keeps it in m_pOpenModal for that time, so that others can find out
// what is open. There is one pointer and no stack: a second RunModal inside the first would leave
// it null while the outer dialog still runs. The code entry's own popup does not come through
// here, so AnswerOptionWindow asks the entry for it.
int CDlgOptGeneral::RunModal(QDialog& dialog, const std::function<int()>& run) {
  m_pOpenModal = &dialog;
  // The page may be gone when the loop returns (never while the program ends with it open).
  const QPointer<CDlgOptGeneral> page(this);
  const int result = run();
  if (page) m_pOpenModal = nullptr;
  return result;
}

// Position and texts are set at each opening, since the window may have moved and the language may
// have changed since the last one. After IDOK the code is in m_CodeEdit.m_strCode.
int CDlgOptGeneral::RunCodeEntry() {
  const QPoint at = CentredOnPage(kModalSize);
  m_CodeEdit.m_nPosX = at.x();
  m_CodeEdit.m_nPosY = at.y();
  m_CodeEdit.m_strOK = Text(SrvText::T00005);
  m_CodeEdit.m_strCancel = Text(SrvText::T00002);
  m_CodeEdit.m_strMessage = Text(SrvText::T00023);
  m_CodeEdit.m_strEmptyCodeMessage = Text(SrvText::T00026);
  m_CodeEdit.m_strTitle = Text(SrvText::T00020);
  return RunModal(m_CodeEdit, [this] { return m_CodeEdit.DoModal(); });
}

void CDlgOptGeneral::OnAutoConnectOn() {
  // The click has already checked the button, but m_nAutoConnect still holds the choice before it.
  // A click on ON while it is on thus asks for no new code; to enter another one the user switches
  // OFF first.
  if (m_nAutoConnect == 1) return;
  EnterCode();
}

void CDlgOptGeneral::EnterCode() {
  const QPointer<CDlgOptGeneral> page(this);
  const int answer = RunCodeEntry();
  // m_CodeEdit is a member of the page, so its code may be read only after this test.
  if (!page) return;
  if (answer == IDOK) {
    // The code is only in the field for now; SaveSettings puts it into the main window's member
    // when the option window's OK is used.
    m_editCode->setText(m_CodeEdit.m_strCode);
    m_nAutoConnect = 1;
    return;
  }
  // The click had already checked ON, so a refused entry must put the pair back to OFF, and the
  // keyboard focus goes with it.
  Radio(IDC_RADIO_AUTOCONN_OFF)->setFocus();
  SetPair(IDC_RADIO_AUTOCONN_ON, IDC_RADIO_AUTOCONN_OFF, false);
  m_nAutoConnect = 0;
  m_editCode->clear();
}

void CDlgOptGeneral::OnAutoConnectOff() {
  if (m_nAutoConnect == 0) return;
  SetPair(IDC_RADIO_AUTOCONN_ON, IDC_RADIO_AUTOCONN_OFF, false);
  // The state is complete before the message opens, and the page is not used after RunModal
  // returns, so no check that it still exists is needed here. The stored code is untouched.
  m_nAutoConnect = 0;
  m_editCode->clear();
  const QPoint at = CentredOnPage(kModalSize);
  m_PopupOk.m_nPosX = at.x();
  m_PopupOk.m_nPosY = at.y();
  m_PopupOk.m_strTitle = Text(SrvText::T00020);
  m_PopupOk.m_strMessage = Text(SrvText::T00025);
  m_PopupOk.m_strOK = Text(SrvText::T00001);
  RunModal(m_PopupOk, [this] { return m_PopupOk.DoModal(); });
}

// The extend row's help has a tooltip dialog made for each showing; the other buttons share two
// popups that are members of the page and get their text at each opening.
void CDlgOptGeneral::OnHelp(int buttonId) {
  if (buttonId == IDC_BTN_HELP_EXTEND) {
    CDlgToolTip tip(this);
    tip.SetButtonText(Text(SrvText::T00001));
    tip.SetText(Text(SrvText::T00186));
    tip.move(CentredOnPage(kToolTipSize));
    RunModal(tip, [&tip] { return tip.DoModal(); });
    return;
  }
  // This is the text for the automatic connection's button, which has no case below and falls to
  // the default.
  SrvText message = SrvText::T00027;
  switch (buttonId) {
    case IDC_BTN_HELP_TILT: message = SrvText::T00028; break;
    case IDC_BTN_HELP_AUTOSTART: message = SrvText::T00029; break;
    case IDC_BTN_HELP_AUTOUPDATE: message = SrvText::T00022; break;
    case IDC_BTN_HELP_LANGUAGE: message = SrvText::T00038; break;
    default: break;
  }
  // Both sides are cast to the common base so that the choice has one type; position, texts and
  // DoModal are then the same for both popups.
  CSrvModalPopup& popup = buttonId == IDC_BTN_HELP_AUTOCONN ? static_cast<CSrvModalPopup&>(m_PopupSmall)
                                                            : static_cast<CSrvModalPopup&>(m_PopupLarge);
  const QPoint at = CentredOnPage(buttonId == IDC_BTN_HELP_AUTOCONN ? kHelpSmallSize : kHelpLargeSize);
  popup.m_nPosX = at.x();
  popup.m_nPosY = at.y();
  popup.m_strOK = Text(SrvText::T00001);
  popup.m_strMessage = Text(message);
  RunModal(popup, [&popup] { return popup.DoModal(); });
}

// ---- Network ----

CDlgOptNetwork::CDlgOptNetwork(CDlgOptMain* parent) : CDlgOptPage(parent, 296) {
  m_list = Add(new QTableWidget(0, 2, this), IDC_LIST_IP, QRect(10, 35, 380, 100));
  m_list->setColumnWidth(0, 70);
  m_list->setColumnWidth(1, 180);
  // The first column carries the row number, so the table's own row header would show it twice.
  m_list->verticalHeader()->hide();
  m_list->setSelectionBehavior(QAbstractItemView::SelectRows);
  m_list->setEditTriggers(QAbstractItemView::NoEditTriggers);
  m_list->setShowGrid(true);
  auto* bullet = Add(new CTransparentStatic(this), IDC_BULLET, QRect(10, 12, 9, 15));
  bullet->SetBitmap(IDB_BULLET);
  auto* title = Add(new CTransparentStatic(this), IDC_ST_TITLE, QRect(20, 10, 145, 20));
  title->SetTextColor(kBlack);
  UpdateTexts();
}

// Appends a row numbered from the current count: the first address gets 1, the next 2. Nothing is
// compared, so an address given twice takes two rows. A list that is to be filled anew needs
// ClearIPAddresses first. The table owns the items.
void CDlgOptNetwork::AddIPAddress(const QString& address) {
  const int row = m_list->rowCount();
  m_list->insertRow(row);
  m_list->setItem(row, 0, new QTableWidgetItem(QString::number(row + 1)));
  m_list->setItem(row, 1, new QTableWidgetItem(address));
}

// Removes the rows only; the columns and their headings stay, and the numbering starts again at 1.
void CDlgOptNetwork::ClearIPAddresses() { m_list->setRowCount(0); }

void CDlgOptNetwork::UpdateTexts() {
  GetDlgItem(IDC_ST_TITLE)->setFont(SrvFont(15, 700));
  m_list->setFont(SrvFont(13, 400));
  static_cast<CTransparentStatic*>(GetDlgItem(IDC_ST_TITLE))->SetWindowText(Text(SrvText::T00221));
  m_list->setHorizontalHeaderLabels({Text(SrvText::T00243), Text(SrvText::T00244)});
}

// ---- Advanced ----

CDlgOptAdvanced::CDlgOptAdvanced(CDlgOptMain* parent) : CDlgOptPage(parent, 297) {
  Add(new QGroupBox(this), IDC_GROUP, QRect(5, 10, 390, 105));
  // This text is a placeholder until UpdateTexts, at the end of the constructor, sets the one in
  // the user's language.
  m_check = Add(new QCheckBox(QStringLiteral("Fix Cursor"), this), IDC_CHK_CURSOR_FIX, QRect(15, 25, 360, 30));
  auto* text = Add(new CTransparentStatic(this), IDC_ST_TEXT, QRect(25, 55, 350, 40));
  text->SetTextColor(kBlack);
  text->setWordWrap(true);
  text->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  LoadSettings();
  UpdateTexts();
}

void CDlgOptAdvanced::LoadSettings() {
  // A key that cannot be had leaves the member and the box as they are.
  std::optional<uint32_t> value;
  if (!SrvReadCursorFix(&value)) return;
  CVelmar_SrvDlg& o = Owner();
  // A key that can be read but has no value counts as 1, so the box is checked. Any stored value
  // other than 0 also checks it, and the next successful save writes 1.
  o.m_Opt_CursorFix = value ? *value : 1;
  m_check->setChecked(o.m_Opt_CursorFix != 0);
}

void CDlgOptAdvanced::SaveSettings() {
  const uint32_t checked = m_check->isChecked() ? 1 : 0;
  // The member follows only a successful write, so after a failure it still holds the value from
  // before.
  if (!SrvWriteCursorFix(checked)) return;
  Owner().m_Opt_CursorFix = checked;
}

void CDlgOptAdvanced::UpdateTexts() {
  GetDlgItem(IDC_GROUP)->setFont(SrvFont(15, 700));
  m_check->setFont(SrvFont(13, 400));
  GetDlgItem(IDC_ST_TEXT)->setFont(SrvFont(13, 400));
  static_cast<QGroupBox*>(GetDlgItem(IDC_GROUP))->setTitle(Text(SrvText::T00222));
  m_check->setText(Text(SrvText::T00223));
  static_cast<CTransparentStatic*>(GetDlgItem(IDC_ST_TEXT))->SetWindowText(Text(SrvText::T00228));
}

// ---- The option window ----

CDlgOptMain::CDlgOptMain(CVelmar_SrvDlg* owner)
    : QWidget(nullptr, Qt::Dialog | Qt::FramelessWindowHint), m_pOwner(owner) {
  setObjectName(QStringLiteral("298"));
}

// Must run once before the window is shown or a page is asked for: the constructor makes no
// controls, and the other methods use the pages, tabs and buttons that OnInitDialog creates.
void CDlgOptMain::Create() { OnInitDialog(); }

// Deleting a child takes it off its parent's list, so QWidget's destructor does not delete the
// pages again.
CDlgOptMain::~CDlgOptMain() {
  // The pages go before the window (DestroyWindow).
  delete m_pNetwork;
  delete m_pAdvanced;
  delete m_pGeneral;
}

// The order matters. The pages and the tabs must exist before UpdateTexts and SelectPage use them,
// and the tabs' signal is connected after the tabs are in. The addresses are asked for once the
// Network page exists, and the last step shows the General page.
void CDlgOptMain::OnInitDialog() {
  // The tab control's frame lies behind the pages.
  m_tabFrame = new QWidget(this);
  PaintWhite(m_tabFrame);
  m_tab = new QTabBar(this);
  m_tab->setObjectName(QString::number(IDC_TAB));
  m_tab->setExpanding(false);
  m_tab->setDrawBase(true);
  m_pNetwork = new CDlgOptNetwork(this);
  // A child not hidden explicitly would appear together with the window; SelectPage alone decides
  // which page is seen.
  m_pNetwork->hide();
  m_pAdvanced = new CDlgOptAdvanced(this);
  m_pAdvanced->hide();
  m_pGeneral = new CDlgOptGeneral(this);
  m_pGeneral->hide();

  m_bmpBackground = LoadBitmapResource(IDB_OPTION_BACKGROUND);
  // The window is exactly as large as its background picture, and the controls have fixed places
  // on it.
  setFixedSize(m_bmpBackground.size());

  auto button = [this](int id, const QRect& rect) {
    auto* b = new CxSkinButton(this);
    b->setObjectName(QString::number(id));
    b->setGeometry(rect);
    b->SetSkin(kOkCloseSkin[0], kOkCloseSkin[1], kOkCloseSkin[2], 0);
    b->SetTextColor(kBlack);
    return b;
  };
  m_stTitle = new CTransparentStatic(this);
  m_stTitle->setObjectName(QString::number(IDC_ST_TITLE));
  m_stTitle->setGeometry(30, 2, 360, 25);
  m_stTitle->SetTextColor(kWhite);
  m_stTitle->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  m_btnOk = button(IDC_BTN_OK, QRect(130, 350, 88, 28));
  m_btnClose = button(IDC_BTN_CLOSE, QRect(223, 350, 88, 28));
  InsertTabs();
  m_tabFrame->lower();

  connect(m_tab, &QTabBar::currentChanged, this, [this](int index) { SelectPage(index); });
  connect(m_btnOk, &QAbstractButton::clicked, this, &CDlgOptMain::OnOK);
  connect(m_btnClose, &QAbstractButton::clicked, this, &CDlgOptMain::OnCancel);

  UpdateTexts();
  m_pOwner->GetPCInfo_IP();
  SelectPage(0);
}

// Rebuilds the tabs in the current language. Removing and adding tabs changes the current index,
// and with signals on that would call SelectPage and lose m_nCurrentPage. The signals are
// therefore blocked, and the caller selects the page again. The order of the texts must match the
// page array in SelectPage.
void CDlgOptMain::InsertTabs() {
  const QSignalBlocker block(m_tab);
  while (m_tab->count() > 0) m_tab->removeTab(0);
  for (SrvText key : {SrvText::T00224, SrvText::T00225, SrvText::T00226}) m_tab->addTab(m_pOwner->Text(key));
}

void CDlgOptMain::CenterOnParent() {
  move(CentredOnWindow(m_pOwner, WindowFrame(this).size()).topLeft());
}

// Shows one page and hides the others, whether called by the tab bar or by the code. Blocking the
// signals keeps setCurrentIndex from calling back in here. An index outside 0 to kPageCount - 1,
// such as the tab bar's -1 for no tab, is remembered too and leaves all the pages hidden.
void CDlgOptMain::SelectPage(int index) {
  if (index >= 0 && index < kPageCount) {
    const QSignalBlocker block(m_tab);
    m_tab->setCurrentIndex(index);
  }
  m_nCurrentPage = index;
  m_pGeneral->hide();
  m_pNetwork->hide();
  m_pAdvanced->hide();
  QWidget* pages[kPageCount] = {m_pGeneral, m_pNetwork, m_pAdvanced};
  if (index >= 0 && index < kPageCount) pages[index]->show();
}

// Choices made in the two pages but not yet confirmed with OK are overwritten by the main window's
// values.
void CDlgOptMain::ReloadOptions() {
  m_pGeneral->LoadSettings();
  m_pAdvanced->LoadSettings();
}

// The tab control at (10, 35) 412x310: the tabs as high as their font needs, the frame below.
void CDlgOptMain::PlaceTabs() {
  const int tabHeight = m_tab->sizeHint().height();
  m_tab->setGeometry(10, 35, 412, tabHeight);
  // The frame starts one pixel up, under the tabs' lower edge. With tabs 24 high it begins at 58
  // and is 287 high, so it ends at 345, which is 35 + 310, whatever the tab height.
  m_tabFrame->setGeometry(10, 35 + tabHeight - 1, 412, 310 - tabHeight + 1);
}

void CDlgOptMain::UpdateTexts() {
  // The fonts in the language's face, made again as the pages' are.
  m_stTitle->setFont(SrvFont(17, 700));
  m_btnOk->setFont(SrvFont(13, 700));
  m_btnClose->setFont(SrvFont(13, 700));
  m_tab->setFont(SrvFont(13, 700));
  // The tabs' height comes from their font, so they are placed after it is set. Their texts are
  // not renewed here; InsertTabs does that.
  PlaceTabs();
  m_stTitle->SetWindowText(m_pOwner->Text(SrvText::T00015));
  if (m_nCurrentPage >= 0 && m_nCurrentPage < kPageCount) {
    const QSignalBlocker block(m_tab);
    m_tab->setCurrentIndex(m_nCurrentPage);
  }
  m_btnOk->setText(m_pOwner->Text(SrvText::T00001));
  m_btnClose->setText(m_pOwner->Text(SrvText::T00002));
  m_pGeneral->UpdateTexts();
  m_pNetwork->UpdateTexts();
  m_pAdvanced->UpdateTexts();
}

// Saving comes first so that the texts are fetched in the language just chosen. The new tabs have
// lost the selection, so the current page is selected again before the window is hidden; the next
// showing starts at the first page anyway.
void CDlgOptMain::OnOK() {
  m_pGeneral->SaveSettings();
  m_pAdvanced->SaveSettings();
  m_pOwner->UpdateLanguageTexts();
  InsertTabs();
  SelectPage(m_nCurrentPage);
  EndDialog();
}

// Nothing has to be undone: the choices are still only in the pages, and ShowOptionWindow loads
// the settings over them the next time.
void CDlgOptMain::OnCancel() { EndDialog(); }

void CDlgOptMain::EndDialog() {
  // The window is hidden and not destroyed; the same one is shown again later.
  hide();
  m_pOwner->OnOptionWindowEnded();
}

void CDlgOptMain::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.drawImage(QPoint(0, 0), m_bmpBackground);
}

// A press on an empty spot, the pages' included, drags the window.
void CDlgOptMain::mousePressEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton) m_drag.Start(event->position().toPoint());
  QWidget::mousePressEvent(event);
}

void CDlgOptMain::mouseMoveEvent(QMouseEvent* event) {
  if (!m_drag.Move(event)) QWidget::mouseMoveEvent(event);
}

void CDlgOptMain::mouseReleaseEvent(QMouseEvent* event) {
  m_drag.Release(event);
  QWidget::mouseReleaseEvent(event);
}

void CDlgOptMain::keyPressEvent(QKeyEvent* event) {
  switch (event->key()) {
    // OK is the default button; Esc is Close.
    case Qt::Key_Return:
    case Qt::Key_Enter:
      // Reached when the focus is outside the pages, since a page accepts Enter itself.
      OnOK();
      return;
    case Qt::Key_Escape:
      OnCancel();
      return;
    default:
      QWidget::keyPressEvent(event);
  }
}

// Alt+F4 or the window manager's close is Close.
void CDlgOptMain::closeEvent(QCloseEvent* event) {
  // The event is refused because OnCancel hides the window and tells the main window; Qt's own
  // closing would skip that notice. A window already hidden is not ended a second time.
  event->ignore();
  if (isVisible()) OnCancel();
}

// ---- The main window's side ----

void CVelmar_SrvDlg::ShowOptionWindow(BOOL extend2Offered) {
  if (!m_pDlgOptMain) return;
  m_pDlgOptMain->CenterOnParent();
  // Set before LoadSettings, whose Layout reads it to show or hide the extend row.
  m_pDlgOptMain->General()->m_bShowExtendOption = extend2Offered;
  m_pDlgOptMain->General()->LoadSettings();
  m_pDlgOptMain->Advanced()->LoadSettings();
  m_pDlgOptMain->SelectPage(0);
  // Modal for the main window only: a click there hands the keyboard back to the option window.
  zelnor::shell::SetOwnerWindow(m_pDlgOptMain, this);
  // Qt applies a new modality only when a window is shown, so it is set before show().
  m_pDlgOptMain->setWindowModality(Qt::WindowModal);
  m_pDlgOptMain->show();
  m_pDlgOptMain->raise();
  m_pDlgOptMain->activateWindow();
}

void CVelmar_SrvDlg::UpdateExtend2Controls() {
  if (m_pDlgOptMain) m_pDlgOptMain->General()->UpdateExtend2Controls(m_bConnected ? TRUE : FALSE);
}

void CVelmar_SrvDlg::ReloadOptionWindow() {
  if (m_pDlgOptMain) m_pDlgOptMain->ReloadOptions();
}

void CVelmar_SrvDlg::DisableAutoConnectControlsOnPage(BOOL disable) {
  // Kept even when there is no option window to apply it to.
  m_bAutoConnectControlsDisabled = disable ? TRUE : FALSE;
  if (m_pDlgOptMain) m_pDlgOptMain->General()->DisableAutoConnectControls(disable);
}

// Presses a button on the user's behalf, in the option window itself or, with `modal`, in the
// dialog open over it. Button 1 is OK and any other value is Close or Cancel. True means that
// there was something to answer and the click is queued, not that it has happened; false means
// that nothing suitable was open.
bool CVelmar_SrvDlg::AnswerOptionWindow(int button, bool modal) {
  if (!m_pDlgOptMain || !m_pDlgOptMain->isVisible()) return false;
  QPointer<CDlgOptMain> window(m_pDlgOptMain);
  if (!modal) {
    QTimer::singleShot(0, this, [window, button] {
      // The click comes in a later turn of the event loop, and the window may be gone by then.
      if (!window) return;
      (button == 1 ? window->OkButton() : window->CloseButton())->click();
    });
    return true;
  }
  QDialog* open = m_pDlgOptMain->OpenModal();
  if (!open) return false;
  QPointer<QDialog> dialog(open);
  // After the control socket's answer went: the modal window's end runs the rest.
  QTimer::singleShot(0, this, [dialog, button] {
    if (!dialog) return;
    if (auto* entry = qobject_cast<Velmar_srv_Opt_CodeEdit*>(dialog.data())) {
      // The empty-code popup lies over the entry and has only OK, so either answer closes it. The
      // entry stays open and needs another call.
      if (Velmar_Srv_PopupDlg_OK_X* popup = entry->OpenPopup()) {
        popup->OkButton()->click();
      } else {
        (button == 1 ? entry->OkButton() : entry->CancelButton())->click();
      }
    } else if (auto* popup = qobject_cast<CSrvModalPopup*>(dialog.data())) {
      // These popups are answered through OK alone, whatever `button` says.
      popup->OkButton()->click();
    } else if (auto* tip = qobject_cast<CDlgToolTip*>(dialog.data())) {
      tip->OkButton()->click();
    }
  });
  return true;
}
