/*
 * Implements the on/off option pages and the screen-mode page, along with the drawing helpers they
 * share. COnOffOptionDlg does the common work: it binds the controls named in its Layout, styles
 * them and sets the switch from StoredOn, while each derived page supplies that reading and a
 * click handler that stores the new state. CScreenModeOptionDlg joins three toggle buttons into a
 * radio group, whose choice passes through SelectMode before it is stored. Pages read the settings
 * through Settings() and change them through the Update methods of theApp.m_UserSetting. On
 * UM_CHANGE_LANGUAGE a page fetches its texts again.
 */
#include "forms/option_pages.h"

#include <QMouseEvent>
#include <QPainterPath>
#include <QRegion>

#include "app/pc_program_app.h"
#include "dbgout/dbgout.h"
#include "text/string_table.h"

namespace {

constexpr UINT kPngTitleBand = 204;
constexpr UINT kPngOnOffBody = 205;
constexpr UINT kPngScreenModeBody = 210;
constexpr UINT kPngVirtualExtendBody = 218;
constexpr UINT kPngBullet = 180;
constexpr UINT kPngSmallBullet = 212;
constexpr UINT kPngRadioOn = 211;
constexpr UINT kPngRadioOff = 213;
constexpr UINT kPngSwitchOff = 198;
constexpr UINT kPngSwitchOn = 199;
constexpr UINT kPngSwitchOffDisabled = 215;
constexpr UINT kPngSwitchOnDisabled = 216;
// A COLORREF is laid out as 0x00BBGGRR, so this is red 0, green 100, blue 177: a blue, not the
// brown that an RGB reading would give. The greys below read the same either way.
constexpr COLORREF kTitleBack = 0xB16400;
constexpr COLORREF kBodyText = 0x262626;
constexpr COLORREF kNoteText = 0x636363;

// Returns a reference to the live settings, so each call sees the current values. The pages only
// read through it; a change goes through an Update method instead.
USER_SETTING_INFO& Settings() { return theApp.m_UserSetting.m_UserSetting; }

}  // namespace

// ---- the pages' look ----

namespace option_page {

// The caller owns the image. An id that cannot be loaded gives null, so a button image set from
// this may be null.
std::unique_ptr<CGdiPlusBitmapResource> Png(UINT id) {
  auto image = std::make_unique<CGdiPlusBitmapResource>();
  if (!image->Load(id)) return nullptr;
  return image;
}

// The mask is worked out from the page's size at the time of the call and does not follow a later
// resize. The corners have a radius of 2.5 pixels, and the curve is rounded to whole pixels on its
// way to a region. With extraHeight 1, a page 200 high gets a region 201 high.
void SetRoundRegion(QWidget& page, int extraHeight) {
  QPainterPath path;
  path.addRoundedRect(QRectF(0, 0, page.width(), page.height() + extraHeight), 2.5, 2.5);
  page.setMask(QRegion(path.toFillPolygon().toPolygon()));
}

void StyleTitle(CxStatic& title) {
  title.SetTextFont(AppFontFace(), 20, FW_SEMIBOLD);
  title.m_crCaption = 0xFFFFFF;
  title.SetBkColor(kTitleBack);
  // The title reaches 10 pixels below the 40-pixel band: written over the band's own pixels
  // (of its colour) it leaves no box of that colour on the white body.
  title.m_bSeeThrough = TRUE;
}

void StyleBody(CxStatic& text, int size, COLORREF color) {
  text.SetTextFont(AppFontFace(), size, FW_SEMIBOLD);
  text.m_crCaption = color;
  text.SetBkColor(0xFFFFFF);
  // Written over the white body: a text whose box reaches the page's edge (the screen-mode
  // description's does) leaves the frame's line standing.
  text.m_bSeeThrough = TRUE;
}

// Walks up the parent chain from the object, the window itself counting as inside. The walk ends
// at the first top-level window, so a popup or dialog does not count as inside the widget that
// owns it; the open list of a combo box is such a popup.
bool IsInside(const QObject* object, const QWidget* window) {
  // Event filters also see objects that are not widgets, for which the cast below would be
  // invalid.
  if (!object || !object->isWidgetType()) return false;
  for (auto* w = static_cast<const QWidget*>(object); w; w = w->parentWidget()) {
    if (w == window) return true;
    if (w->isWindow()) return false;
  }
  return false;
}

}  // namespace option_page

using namespace option_page;

// ---- the on/off family ----

COnOffOptionDlg::COnOffOptionDlg(UINT dialogId, const Layout& layout)
    : CDialogSK(dialogId, nullptr), m_layout(layout) {
  connect(&m_btnOnOff, &QAbstractButton::clicked, this, [this] { OnClickedOnOff(); });
}

// Members are destroyed after this body, so the controls still exist while DestroyWindow runs.
COnOffOptionDlg::~COnOffOptionDlg() { DestroyWindow(); }

// The ids come from the derived page's Layout, which lets one class bind the controls of different
// dialogs. An id needs to be unique only within its own page: 1059 is used by three of them.
void COnOffOptionDlg::DoDataExchange() {
  CDialogSK::DoDataExchange();
  DDX_Control(m_layout.titleId, m_stcTitle);
  DDX_Control(m_layout.descriptionId, m_stcDescription);
  DDX_Control(m_layout.buttonId, m_btnOnOff);
}

BOOL COnOffOptionDlg::OnInitDialog() {
  CDialogSK::OnInitDialog();
  AddSkinImage(kPngTitleBand);
  AddSkinImage(m_layout.bodyPng);
  SetRoundRegion(*this);

  m_imgBullet.Create(QRect(25, 56, 0, 0), this);
  m_imgBullet.SetImage(kPngBullet);
  StyleTitle(m_stcTitle);
  StyleBody(m_stcDescription, 13, kBodyText);
  // The switch is one toggle button with two pictures: the normal image shows off and the
  // alternate shows on.
  m_btnOnOff.m_bToggle = TRUE;
  m_btnOnOff.SetImages(kPngSwitchOff);
  m_btnOnOff.m_pImgAlternate = Png(kPngSwitchOn);

  UpdateTexts();
  m_btnOnOff.move(377, 10);
  // StoredOn is answered by the derived page, so it is asked here and not in the constructor,
  // where a virtual call would not yet reach that class.
  SetSwitchState(StoredOn() ? 1 : 0);
  return TRUE;
}

// The language message is answered here and not passed on to the base class; everything else is.
// The string table must already hold the new language when the message arrives, because the texts
// are read at once.
LRESULT COnOffOptionDlg::OnUserMessage(CUmEvent& message) {
  if (message.Message() == UM_CHANGE_LANGUAGE) {
    UpdateTexts();
    return 0;
  }
  return CDialogSK::OnUserMessage(message);
}

void COnOffOptionDlg::UpdateTexts() {
  m_stcTitle.SetText(AppString(m_layout.titleKey));
  m_stcDescription.SetText(AppString(m_layout.descriptionKey));
}

// Only the button's enabled state changes; the on/off state and the stored setting stay as they
// are. repaint draws the new look immediately instead of waiting for the next paint event.
void COnOffOptionDlg::EnableSwitch(bool enable) {
  m_btnOnOff.setEnabled(enable);
  m_btnOnOff.repaint();
}

// Auto tilt.

CAutoTiltOptionDlg::CAutoTiltOptionDlg(QWidget*)
    : COnOffOptionDlg(IDD_OPTION_AUTOTILT, {1060, 1061, 1062, kPngOnOffBody, "T00010", "T00028"}) {}

bool CAutoTiltOptionDlg::StoredOn() const { return Settings().Core.AutoTilt != 0; }

void CAutoTiltOptionDlg::OnBnClickedButtonAutotiltOnoff() {
  DbgOut(DBG_UI, DBG_TRACE, "CAutoTiltOptionDlg::OnBnClickedButtonAutotiltOnoff", __LINE__, 1,
         L"Clicked tilt onoff button");
  theApp.m_UserSetting.UpdateAutoTilt(static_cast<uint8_t>(SwitchState()));
}

// Cursor fix.

CCursorOptionDlg::CCursorOptionDlg(QWidget*)
    : COnOffOptionDlg(IDD_OPTION_CURSOR, {1057, 1058, 1059, kPngOnOffBody, "T00223", "T00228"}) {}

bool CCursorOptionDlg::StoredOn() const { return Settings().Core.CursorOption != 0; }

void CCursorOptionDlg::OnBnClickedButtonCursorOnoff() {
  DbgOut(DBG_UI, DBG_TRACE, "CCursorOptionDlg::OnBnClickedButtonCursorOnoff", __LINE__, 1,
         L"Clicked fix cursor blinking button");
  theApp.m_UserSetting.UpdateCursorOption(static_cast<uint8_t>(SwitchState()));
}

// Start with Windows.

CAutoStartOptionDlg::CAutoStartOptionDlg(QWidget*)
    : COnOffOptionDlg(IDD_OPTION_AUTOSTART, {1068, 1069, 1059, kPngOnOffBody, "T00009", "T00029"}) {}

// Only a stored 1 counts as on here, whereas the other on/off pages take any nonzero value as on.
bool CAutoStartOptionDlg::StoredOn() const { return Settings().AutoStart == 1; }

void CAutoStartOptionDlg::OnBnClickedButtonOptionAutostartOnoff() {
  DbgOut(DBG_UI, DBG_TRACE, "CAutoStartOptionDlg::OnBnClickedButtonOptionAutostartOnoff", __LINE__, 1,
         L"Clicked auto start onoff button");
  const int state = SwitchState();
  // A switch state other than 0 or 1 leaves the stored setting unchanged.
  if (state == 0 || state == 1) theApp.m_UserSetting.UpdateAutoStart(static_cast<uint8_t>(state));
}

// Automatic update.

CAutoUpdateOptionDlg::CAutoUpdateOptionDlg(QWidget*)
    : COnOffOptionDlg(IDD_OPTION_AUTOUPDATE, {1062, 1063, 1059, kPngOnOffBody, "T00021", "T00022"}) {}

bool CAutoUpdateOptionDlg::StoredOn() const { return Settings().AutoUpdate != 0; }

void CAutoUpdateOptionDlg::OnBnClickedButtonAutoupdateOnoff() {
  DbgOut(DBG_UI, DBG_TRACE, "CAutoUpdateOptionDlg::OnBnClickedButtonAutoupdateOnoff", __LINE__, 1,
         L"Clicked auto update onoff button");
  // Any nonzero switch state is stored as 1, so the setting receives only 0 or 1 from this page.
  theApp.m_UserSetting.UpdateAutoUpdate(SwitchState() != 0 ? 1 : 0);
}

// Virtual extend.

CVirtualExtendOptionDlg::CVirtualExtendOptionDlg(QWidget*)
    : COnOffOptionDlg(IDD_OPTION_VIRTUAL_EXTEND,
                      {1060, 1061, IDC_BUTTON_OPTION_VIRTUALEXTEND_ONOFF, kPngVirtualExtendBody, "T00185", "T00186"}) {}

CVirtualExtendOptionDlg::~CVirtualExtendOptionDlg() = default;

// The base sets the normal and alternate images; this page adds one disabled picture for each, so
// a switch turned off with EnableSwitch can still show whether it is on or off.
BOOL CVirtualExtendOptionDlg::OnInitDialog() {
  COnOffOptionDlg::OnInitDialog();
  m_btnOnOff.m_pImgDisabled = Png(kPngSwitchOffDisabled);
  m_btnOnOff.m_pImgAltDisabled = Png(kPngSwitchOnDisabled);
  return TRUE;
}

bool CVirtualExtendOptionDlg::StoredOn() const { return Settings().Core.ZelnorVirtualExtend != 0; }

// Stores the switch's present state, but does nothing while the switch is disabled, so the stored
// value survives that time. Only state 1 is stored as 1; any other becomes 0.
void CVirtualExtendOptionDlg::ApplyVirtualExtend() {
  if (!IsSwitchEnabled()) return;
  theApp.m_UserSetting.UpdateVirtualExtend(SwitchState() == 1 ? 1 : 0);
}

void CVirtualExtendOptionDlg::OnBnClickedButtonOptionVirtualextendOnoff() {
  DbgOut(DBG_UI, DBG_TRACE, "CVirtualExtendOptionDlg::OnBnClickedButtonOptionVirtualextendOnoff", __LINE__, 1,
         L"Clicked virtual extend onoff button");
  ApplyVirtualExtend();
}

// ---- screen mode ----

CScreenModeOptionDlg::CScreenModeOptionDlg(QWidget*) : CDialogSK(IDD_OPTION_SCREENMODE, nullptr) {
  connect(&m_btnMode[0], &QAbstractButton::clicked, this, [this] { OnBnClickedButtonOptionScreenmodeLow(); });
  connect(&m_btnMode[1], &QAbstractButton::clicked, this, [this] { OnBnClickedButtonOptionScreenmodeNormal(); });
  connect(&m_btnMode[2], &QAbstractButton::clicked, this, [this] { OnBnClickedButtonOptionScreenmodeHigh(); });
  // The labels are watched through the event filter, so that their clicks can choose a mode too.
  // Button and label share an index, and index i stands for mode i + 1.
  for (CxStatic& label : m_stcMode) label.installEventFilter(this);
}

CScreenModeOptionDlg::~CScreenModeOptionDlg() { DestroyWindow(); }

void CScreenModeOptionDlg::DoDataExchange() {
  CDialogSK::DoDataExchange();
  DDX_Control(1067, m_stcTitle);
  DDX_Control(IDC_BUTTON_OPTION_SCREENMODE_LOW, m_btnMode[0]);
  DDX_Control(IDC_BUTTON_OPTION_SCREENMODE_NORMAL, m_btnMode[1]);
  DDX_Control(IDC_BUTTON_OPTION_SCREENMODE_HIGH, m_btnMode[2]);
  DDX_Control(1070, m_stcMode[0]);
  DDX_Control(1071, m_stcMode[1]);
  DDX_Control(1072, m_stcMode[2]);
  DDX_Control(1073, m_stcDescription);
  DDX_Control(1074, m_stcNote);
}

BOOL CScreenModeOptionDlg::OnInitDialog() {
  CDialogSK::OnInitDialog();
  AddSkinImage(kPngTitleBand);
  AddSkinImage(kPngScreenModeBody);
  SetRoundRegion(*this, 1);  // the region covers one more pixel of height

  m_imgBullet.Create(QRect(25, 110, 0, 0), this);
  m_imgBullet.SetImage(kPngBullet);
  const int smallY[3] = {140, 155, 170};
  for (int i = 0; i < 3; ++i) {
    m_imgSmallBullet[i].Create(QRect(28, smallY[i], 0, 0), this);
    m_imgSmallBullet[i].SetImage(kPngSmallBullet);
  }
  // The radios are ordinary toggle buttons with radio pictures; nothing in the buttons themselves
  // keeps the choice to one. SelectMode does that.
  for (CGdipButton& radio : m_btnMode) {
    radio.m_bToggle = TRUE;
    radio.SetImages(kPngRadioOff);
    radio.m_pImgAlternate = Png(kPngRadioOn);
  }
  StyleTitle(m_stcTitle);
  for (CxStatic& label : m_stcMode) StyleBody(label, 15, kBodyText);
  StyleBody(m_stcDescription, 13, kBodyText);
  StyleBody(m_stcNote, 13, kNoteText);
  UpdateTexts();

  // The stored mode is shown by running its click handler, so opening the page also writes the
  // click trace and stores the same mode again. A value outside 1 to 3 checks no radio and stores
  // nothing.
  switch (Settings().Core.ScreenMode) {
    case 1: OnBnClickedButtonOptionScreenmodeLow(); break;
    case 2: OnBnClickedButtonOptionScreenmodeNormal(); break;
    case 3: OnBnClickedButtonOptionScreenmodeHigh(); break;
    default: break;
  }
  return TRUE;
}

LRESULT CScreenModeOptionDlg::OnUserMessage(CUmEvent& message) {
  if (message.Message() == UM_CHANGE_LANGUAGE) {
    UpdateTexts();
    return 0;
  }
  return CDialogSK::OnUserMessage(message);
}

void CScreenModeOptionDlg::UpdateTexts() {
  m_stcTitle.SetText(AppString("T00087"));
  m_stcMode[0].SetText(AppString("T00105"));
  m_stcMode[1].SetText(AppString("T00106"));
  m_stcMode[2].SetText(AppString("T00107"));
  m_stcDescription.SetText(AppString("T00126A"));
  m_stcNote.SetText(AppString("T00126B"));
}

bool CScreenModeOptionDlg::eventFilter(QObject* watched, QEvent* event) {
  // A click on a label acts as a click on its radio.
  if (event->type() == QEvent::MouseButtonRelease &&
      static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton) {
    if (watched == &m_stcMode[0]) OnBnClickedButtonOptionScreenmodeLow();
    if (watched == &m_stcMode[1]) OnBnClickedButtonOptionScreenmodeNormal();
    if (watched == &m_stcMode[2]) OnBnClickedButtonOptionScreenmodeHigh();
  }
  return CDialogSK::eventFilter(watched, event);
}

// Sets all three flags outright instead of relying on the buttons' own toggling, so a click on the
// radio already chosen leaves it checked. Example: mode 2 checks index 1, since 1 + 1 == 2, and
// clears 0 and 2. It does not store the mode; the click handlers do that afterwards.
void CScreenModeOptionDlg::SelectMode(int mode) {
  for (int i = 0; i < 3; ++i) m_btnMode[i].m_bChecked = (i + 1 == mode) ? TRUE : FALSE;
  for (CGdipButton& radio : m_btnMode) radio.repaint();
  m_nSelectedMode = mode;
}

// Low, normal and high refer to the frame rate, as the trace texts show, and not to the picture
// quality, which runs the other way: mode 1 has the lowest frame rate and the highest quality.
// This handler serves the radio, its label and the initial selection alike.
void CScreenModeOptionDlg::OnBnClickedButtonOptionScreenmodeLow() {
  DbgOut(DBG_UI, DBG_TRACE, "CScreenModeOptionDlg::OnBnClickedButtonOptionScreenmodeLow", __LINE__, 1,
         L"Clicked screen mode low frame, high quality radio buttion");
  SelectMode(1);
  theApp.m_UserSetting.UpdateScreenMode(1);
}

void CScreenModeOptionDlg::OnBnClickedButtonOptionScreenmodeNormal() {
  DbgOut(DBG_UI, DBG_TRACE, "CScreenModeOptionDlg::OnBnClickedButtonOptionScreenmodeNormal", __LINE__, 1,
         L"Clicked screen mode medium frame, medium quality radio buttion");
  SelectMode(2);
  theApp.m_UserSetting.UpdateScreenMode(2);
}

void CScreenModeOptionDlg::OnBnClickedButtonOptionScreenmodeHigh() {
  DbgOut(DBG_UI, DBG_TRACE, "CScreenModeOptionDlg::OnBnClickedButtonOptionScreenmodeHigh", __LINE__, 1,
         L"Clicked screen mode high frame, low quality radio buttion");
  SelectMode(3);
  theApp.m_UserSetting.UpdateScreenMode(3);
}
