// The main window's look: the borderless 400 × 193 window on its background, the skinned
// buttons, the texts with their fonts and colours, the lamp and the option indicators.
#include "srv_dlg_layout.h"

#include <QFontMetrics>
#include <QGuiApplication>
#include <QMouseEvent>
#include <QScreen>

#include "process/process.h"
#include "shell/gdiplus_bitmap.h"
#include "srv_dlg.h"
#include "srv_google_dialog.h"
#include "srv_option_dialog.h"
#include "srv_skin_button.h"
#include "srv_statics.h"
#include "sysinfo/sysinfo.h"

// Builds the main window's controls from constant tables and dresses them according to language
// and connection state. LayoutControls creates the widgets once and files them in m_controls by
// id; the other methods reach them through GetDlgItem, so until it has run they find nothing to
// change. UpdateLanguageTexts loads the strings, remakes the fonts and then sets the captions, in
// that order because the status line is measured with its font. Button clicks leave as posted
// WM_COMMAND messages, while the lamp and the indicators only display state through their enabled
// flag.
SrvFontSpec SrvMainFontSpec(char letter, uint32_t language) {
  const bool japanese = language == VELMAR_LANGUAGE_JAPANESE;
  const bool english = language == VELMAR_LANGUAGE_ENGLISH;
  switch (letter) {
    case 'A': return {17, 700};
    case 'B': return {14, english ? 900 : 700};
    // The language value moves height and weight separately: C is {12, 700} for Japanese, {14,
    // 900} for English and {14, 700} otherwise.
    case 'C': return {japanese ? 12 : 14, english ? 900 : 700};
    case 'D': return {14, 700};
    case 'E': return {japanese ? 12 : 14, english ? 900 : 600};
    case 'F': return {japanese ? 14 : 15, 700};
    case 'G': return {japanese ? 12 : 13, 500};
    default: return {0, 400};
  }
}

namespace {

constexpr int kWidth = 400;
constexpr int kHeight = 193;

// Bitmaps of the buttons: normal, pressed, hover, disabled (0: the normal one).
struct SkinRow {
  UINT id;
  QRect place;
  unsigned normal, pressed, hover, disabled;
  char font;  // 0: no caption
  bool whiteCaption;
};
// clang-format off
constexpr SkinRow kButtons[] = {
  {IDC_BNT_INFO,       {260,   5, 75, 18}, 144, 164, 165,   0, 'G', true},
  {IDC_BNT_LINK,       {341,   5, 16, 16}, 175, 177, 176,   0,  0,  false},
  {IDC_BNT_MINIMIZE,   {360,   5, 16, 16}, 178, 180, 179,   0,  0,  false},
  {IDC_BNT_HIDE,       {378,   5, 16, 16}, 181, 174, 182,   0,  0,  false},
  {IDC_BNT_OPTION,     {  7, 160, 88, 28}, 145, 160, 159,   0, 'E', false},
  {IDC_BNT_DISPLAY,    {100, 160, 98, 28}, 146, 162, 161,   0, 'E', false},
  {IDC_BNT_GOOGLE,     {203, 160, 98, 28}, 146, 162, 161,   0, 'E', false},
  {IDC_BNT_DISCONNECT, {306, 160, 88, 28}, 147, 158, 163, 153, 'E', true},
};

struct StaticRow {
  int id;
  QRect place;
  char font;
  // A COLORREF has red in its lowest byte: 0xCC6618 is red 0x18, green 0x66, blue 0xCC.
  COLORREF color;
};
constexpr StaticRow kStatics[] = {
  {IDC_ST_CAPTION,   { 29,   4, 200, 20}, 'A', 0xFFFFFF},
  {IDC_ST_STATUS,    { 60,  40, 205, 15}, 'F', 0x000000},
  {IDC_ST_PC_LABEL,  { 18,  73,  55, 20}, 'B', 0xCC6618},
  {IDC_ST_TIME_LABEL,{ 18,  91,  55, 20}, 'B', 0xCC6618},
  {IDC_ST_DATA_LABEL,{ 18, 109,  55, 20}, 'B', 0xCC6618},
  {IDC_ST_PC_INFO,   { 85,  73, 180, 20}, 'D', 0x787878},
  {IDC_ST_TIME,      { 85,  92, 155, 20}, 'D', 0x787878},
  {IDC_ST_DATA,      { 85, 110, 155, 20}, 'D', 0x787878},
};
// clang-format on

// The option labels and their indicators, top to bottom.
constexpr int kOptionLabels[] = {IDC_ST_OPT_AUTOSTART, IDC_ST_OPT_TILT,      IDC_ST_OPT_AUTOUPDATE,
                                 IDC_ST_OPT_AUTOCONN,  IDC_ST_OPT_EXTEND,    IDC_ST_OPT_GOOGLE};
// Index i ties together kOptionLabels, kIndicators and kIndicatorIds, and the loops in
// LayoutControls count to a literal 6. A new option needs an entry in all three arrays and both
// loops changed.
constexpr QPoint kIndicators[] = {{368, 41}, {368, 60}, {368, 77}, {368, 95}, {368, 113}, {368, 131}};
constexpr int kIndicatorIds[] = {IDC_IND_AUTOSTART, IDC_IND_TILT,   IDC_IND_AUTOUPDATE,
                                 IDC_IND_AUTOCONN,  IDC_IND_EXTEND, IDC_IND_GOOGLE};
constexpr unsigned kIndicatorOff = 142;
constexpr unsigned kIndicatorOn = 143;
constexpr unsigned kLampIdle = 155;
constexpr unsigned kLampConnected = 154;
constexpr unsigned kBackground = 1036;

// A plain bitmap button: its enabled and disabled images tell the state; it carries no command.
CxSkinButton* BitmapButton(QWidget* parent, QPoint at, unsigned enabled, unsigned disabled) {
  auto* button = new CxSkinButton(parent);
  // One image serves normal, pressed and hover, so the pointer never changes the picture; only
  // setEnabled does.
  button->SetSkin(enabled, enabled, enabled, disabled);
  button->setFocusPolicy(Qt::NoFocus);
  // The enabled image alone sets the size, so the disabled one should have the same dimensions.
  button->setGeometry(QRect(at, LoadBitmapResource(enabled).size()));
  return button;
}

void SetStaticText(QWidget* control, const QString& text) {
  // The cast yields null for a missing control as well as for one of another class, so both are
  // passed over silently.
  if (auto* label = qobject_cast<CTransparentStatic*>(control)) {
    if (label->text() != text) label->SetWindowText(text);
  }
}

// A tablet's name longer than the status line ends in an ellipsis rather than at the edge.
void SetStatusText(QWidget* control, const QString& text) {
  if (!control) return;
  // The label keeps the shortened text, so callers must pass the full text again whenever the font
  // or the text changes.
  SetStaticText(control, QFontMetrics(control->font()).elidedText(text, Qt::ElideRight, control->width()));
}

}  // namespace

// Looks up with find rather than operator[], so an unknown id gives null and adds no empty entry
// that would make m_controls look filled.
QWidget* CVelmar_SrvDlg::GetDlgItem(int id) const {
  const auto found = m_controls.find(id);
  return found == m_controls.end() ? nullptr : found->second;
}

void CVelmar_SrvDlg::LayoutControls() {
  // A second call would stack a duplicate set of widgets over the first; a filled map means the
  // work is done.
  if (!m_controls.empty()) return;
  setWindowFlags(Qt::Window | Qt::FramelessWindowHint);
  setFixedSize(kWidth, kHeight);
  if (const QScreen* screen = QGuiApplication::primaryScreen()) {
    const QRect area = screen->geometry();
    // Centres on the whole screen, offset included: on 1920 × 1080 at the origin the window lands
    // at x 760, y 443.
    move(area.x() + (area.width() - kWidth) / 2, area.y() + (area.height() - kHeight) / 2);
  }

  // Siblings are stacked in order of creation, so the background has to come first or it would
  // cover the other controls.
  auto* background = new CTransparentStatic(this);
  background->SetBitmap(kBackground);
  background->setGeometry(0, 0, kWidth, kHeight);
  m_controls[IDC_ST_BACKGROUND] = background;

  for (const StaticRow& row : kStatics) {
    auto* label = new CTransparentStatic(this);
    label->setGeometry(row.place);
    label->SetTextColor(row.color);
    label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    m_controls[row.id] = label;
  }
  for (int i = 0; i < 6; ++i) {
    auto* label = new CTransparentStatic(this);
    // Rows start 18 pixels apart, from y 38 to y 128, but are 20 high, so neighbouring labels
    // overlap by two pixels.
    label->setGeometry(277, 38 + 18 * i, 90, 20);
    label->SetTextColor(0x6E6E6E);
    label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    m_controls[kOptionLabels[i]] = label;
  }

  for (const SkinRow& row : kButtons) {
    auto* button = new CxSkinButton(this);
    button->SetSkin(row.normal, row.pressed, row.hover, row.disabled);
    button->setGeometry(row.place);
    if (row.whiteCaption) button->SetTextColor(0xFFFFFF);
    // The id is copied into the lambda, which outlives this loop pass.
    const UINT id = row.id;
    // Posting lets the button finish its click handling before the command runs.
    connect(button, &QAbstractButton::clicked, this, [this, id] { PostMessage(WM_COMMAND, id, 0); });
    m_controls[static_cast<int>(row.id)] = button;
  }

  m_controls[IDC_LAMP] = BitmapButton(this, {20, 39}, kLampIdle, kLampConnected);
  for (int i = 0; i < 6; ++i) {
    m_controls[kIndicatorIds[i]] = BitmapButton(this, kIndicators[i], kIndicatorOff, kIndicatorOn);
  }
}

void CVelmar_SrvDlg::CreateFonts() {
  // Slots 0 to 6 hold the letters A to G, the order MainFont relies on. All are remade because
  // sizes and weights depend on the language.
  for (int i = 0; i < 7; ++i) {
    const SrvFontSpec spec = SrvMainFontSpec(static_cast<char>('A' + i), m_Opt_Language);
    m_Fonts[i] = SrvFont(spec.height, spec.weight);
  }
  auto give = [this](int id, char letter) {
    if (QWidget* control = GetDlgItem(id)) control->setFont(MainFont(letter));
  };
  for (const StaticRow& row : kStatics) give(row.id, row.font);
  for (int id : kOptionLabels) give(id, 'C');
  for (const SkinRow& row : kButtons) {
    // Buttons without a caption are skipped; their letter 0 would otherwise be clamped by MainFont
    // to font A.
    if (row.font) give(static_cast<int>(row.id), row.font);
  }
}

// Letters outside A to G are clamped to the nearest end: 'D' gives slot 3, 'Z' gives slot 6.
const QFont& CVelmar_SrvDlg::MainFont(char letter) const {
  return m_Fonts.at(static_cast<size_t>(qBound(0, letter - 'A', 6)));
}

QString CVelmar_SrvDlg::StatusText() const {
  return m_bConnected ? m_strDeviceName : Text(SrvText::T00008);
}

void CVelmar_SrvDlg::UpdateLanguageTexts() {
  const std::string exe = zelnor::platform::process::SelfExePath();
  // Keeps the path up to and including the last slash. With no slash, rfind returns npos, adding 1
  // wraps to 0 and the directory is empty.
  m_Texts = LoadStringTable(exe.substr(0, exe.rfind('/') + 1), m_Opt_Language);
  SetSrvFontLanguage(m_Opt_Language);
  CreateFonts();
  resize(kWidth, kHeight);

  UpdateTrayIcon();

  // The PC line: the computer name (15 characters at most) and the address.
  const QString name = QString::fromStdString(zelnor::platform::GetSysInfo().ComputerName()).left(15);
  m_strIPAddress = GetPCInfo_IP();
  m_strPCInfo = name + QLatin1Char('(') + m_strIPAddress + QLatin1Char(')');

  Get_FileVer();

  // Built only after m_strPCInfo is composed, since the last row copies its present value.
  const std::pair<int, QString> texts[] = {
      {IDC_ST_CAPTION, Text(SrvText::T00020)},
      {IDC_BNT_DISCONNECT, QStringLiteral("   ") + Text(SrvText::T00012)},
      {IDC_BNT_OPTION, Text(SrvText::T00015)},
      {IDC_BNT_DISPLAY, Text(SrvText::T00016)},
      {IDC_BNT_GOOGLE, Text(SrvText::T00187)},
      {IDC_BNT_INFO, Text(SrvText::T00017)},
      {IDC_ST_PC_LABEL, Text(SrvText::T00018)},
      {IDC_ST_TIME_LABEL, Text(SrvText::T00019)},
      {IDC_ST_DATA_LABEL, Text(SrvText::T00006)},
      {IDC_ST_OPT_AUTOSTART, Text(SrvText::T00009)},
      {IDC_ST_OPT_TILT, Text(SrvText::T00010)},
      {IDC_ST_OPT_AUTOUPDATE, Text(SrvText::T00021)},
      {IDC_ST_OPT_AUTOCONN, Text(SrvText::T00011)},
      {IDC_ST_OPT_EXTEND, Text(SrvText::T00201)},
      {IDC_ST_OPT_GOOGLE, Text(SrvText::T00187)},
      {IDC_ST_PC_INFO, m_strPCInfo},
  };
  // A control that does not exist falls to the else branch, where SetStaticText ignores it.
  for (const auto& [id, text] : texts) {
    QWidget* control = GetDlgItem(id);
    if (auto* button = qobject_cast<CxSkinButton*>(control)) {
      button->setText(text);
    } else {
      SetStaticText(control, text);
    }
  }
  // Kept out of the table because this text must be shortened to fit, using the font CreateFonts
  // has just set.
  SetStatusText(GetDlgItem(IDC_ST_STATUS), StatusText());
  if (m_pDlgGoogle) m_pDlgGoogle->UpdateTexts();
  if (m_pDlgOptMain) m_pDlgOptMain->UpdateTexts();
  PostMessage(UM_SRV_UPDATE_STATUS, 0, 0);
}

// Call after m_bConnected or m_strDeviceName changes: StatusText reads both.
void CVelmar_SrvDlg::ShowDeviceName() {
  SetStatusText(GetDlgItem(IDC_ST_STATUS), StatusText());
  UpdateTrayIcon();
}

void CVelmar_SrvDlg::ShowStatusTexts() {
  SetStaticText(GetDlgItem(IDC_ST_TIME), m_strElapsedTime);
  SetStaticText(GetDlgItem(IDC_ST_DATA), m_strDataSize);
  DemoConnectedPicture();
}

// The sense is inverted throughout: an enabled indicator shows the off picture, a disabled one the
// on picture. With m_Opt_Tilt at 1 the tilt indicator is disabled and so appears lit.
void CVelmar_SrvDlg::UpdateOptionButtons() {
  auto enable = [this](int id, bool on) {
    if (QWidget* control = GetDlgItem(id)) control->setEnabled(on);
  };
  enable(IDC_IND_AUTOSTART, m_Opt_AutoStart == 0);
  enable(IDC_IND_TILT, m_Opt_Tilt == 0);
  enable(IDC_IND_AUTOUPDATE, m_Opt_AutoUpdate == 0);
  enable(IDC_IND_AUTOCONN, m_Opt_CertType == 0);
  if (m_bConnected) {
    // While connected, the indicator is lit only if m_fExtend2Enabled is not 1 and the display
    // driver is available. Without a connection the stored option decides, and the value 0 is the
    // lit one.
    enable(IDC_IND_EXTEND, m_fExtend2Enabled == 1 || m_fDisplayDriverAvailable != 1);
  } else {
    enable(IDC_IND_EXTEND, m_Opt_UseExtend2 != 0);
  }
  // The lamp follows the same rule: disabled means the connected picture.
  enable(IDC_LAMP, !m_bConnected);
}

// This button has a disabled image of its own in kButtons, so switching it off also changes its
// look.
void CVelmar_SrvDlg::EnableDisconnectButton(BOOL enable) {
  if (QWidget* button = GetDlgItem(IDC_BNT_DISCONNECT)) button->setEnabled(enable != FALSE);
}

// Any free spot drags the window: the statics let the mouse through to it.
void CVelmar_SrvDlg::mousePressEvent(QMouseEvent* e) {
  // Only the left button starts a drag; the base class receives every press regardless.
  if (e->button() == Qt::LeftButton) m_drag.Start(e->position().toPoint());
  QWidget::mousePressEvent(e);
}

void CVelmar_SrvDlg::mouseMoveEvent(QMouseEvent* e) {
  // The base class sees the move only when m_drag did not take it.
  if (!m_drag.Move(e)) QWidget::mouseMoveEvent(e);
}

void CVelmar_SrvDlg::mouseReleaseEvent(QMouseEvent* e) {
  m_drag.Release(e);
  QWidget::mouseReleaseEvent(e);
}
