#include "forms/option_pages.h"

#include <QMouseEvent>
#include <QPainterPath>
#include <QRegion>

#include <memory>

#include "app/pc_program_app.h"
#include "dbgout/dbgout.h"
#include "registry/registry.h"
#include "skin/dialog_templates.h"
#include "text/string_table.h"

namespace {

constexpr UINT kPngTitleBand = 204;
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
constexpr COLORREF kTitleBack = 0xB16400;
constexpr COLORREF kBodyText = 0x262626;
constexpr COLORREF kNoteText = 0x636363;

QString Face() { return QStringLiteral(u"나눔고딕"); }


std::unique_ptr<CGdiPlusBitmapResource> Png(UINT id) {
  auto image = std::make_unique<CGdiPlusBitmapResource>();
  if (!image->Load(id)) return nullptr;
  return image;
}

// The pages' rounded corners (ellipses of 5 x 5).
void SetRoundRegion(QWidget& page, int extraHeight = 0) {
  QPainterPath path;
  path.addRoundedRect(QRectF(0, 0, page.width(), page.height() + extraHeight), 2.5, 2.5);
  page.setMask(QRegion(path.toFillPolygon().toPolygon()));
}

void StyleTitle(CxStatic& title) {
  title.SetTextFont(Face(), 20, FW_SEMIBOLD);
  title.m_crCaption = 0xFFFFFF;
  title.SetBkColor(kTitleBack);
}

void StyleBody(CxStatic& text, int size, COLORREF color) {
  text.SetTextFont(Face(), size, FW_SEMIBOLD);
  text.m_crCaption = color;
  text.SetBkColor(0xFFFFFF);
}

}  // namespace

// ---- screen mode ----

CScreenModeOptionDlg::CScreenModeOptionDlg(QWidget*) : CDialogSK(IDD_OPTION_SCREENMODE, nullptr) {
  connect(&m_btnMode[0], &QAbstractButton::clicked, this, [this] { OnBnClickedButtonOptionScreenmodeLow(); });
  connect(&m_btnMode[1], &QAbstractButton::clicked, this, [this] { OnBnClickedButtonOptionScreenmodeNormal(); });
  connect(&m_btnMode[2], &QAbstractButton::clicked, this, [this] { OnBnClickedButtonOptionScreenmodeHigh(); });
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

  // Show the stored mode. The record is pushed to the core by the program's start-up, which
  // builds this page before the core runs, so nothing is stored or pushed from here.
  const int stored = theApp.m_UserSetting.m_UserSetting.Core.ScreenMode;
  if (stored >= 1 && stored <= 3) SelectMode(stored);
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

void CScreenModeOptionDlg::SelectMode(int mode) {
  for (int i = 0; i < 3; ++i) m_btnMode[i].m_bChecked = (i + 1 == mode) ? TRUE : FALSE;
  for (CGdipButton& radio : m_btnMode) radio.repaint();
  m_nSelectedMode = mode;
}

namespace {

// What CUserSetting::UpdateScreenMode stores, without its own log line.
void StoreScreenMode(uint8_t mode) {
  CUserSetting& setting = theApp.m_UserSetting;
  setting.m_UserSetting.Core.ScreenMode = mode;
  using zelnor::platform::RegRoot;
  using zelnor::platform::RegStatus;
  const RegStatus rc = zelnor::platform::GetRegistry().SetDword(RegRoot::CurrentUser, kUserSettingKey, "screen_mode", mode);
  if (rc != RegStatus::Ok) {
    DbgOut(DBG_UI, DBG_ERR, "CScreenModeOptionDlg::StoreScreenMode", __LINE__, 1,
           L"[UpdateScreenMode] RegSetValueLey, keyname_screen_mode, value: %d, ulRet: %d", mode,
           static_cast<int>(rc));
  }
  setting.SendNotiToCore();
}

}  // namespace

void CScreenModeOptionDlg::OnBnClickedButtonOptionScreenmodeLow() {
  DbgOut(DBG_UI, DBG_TRACE, "CScreenModeOptionDlg::OnBnClickedButtonOptionScreenmodeLow", __LINE__, 1,
         L"Clicked screen mode low frame, high quality radio buttion");
  SelectMode(1);
  StoreScreenMode(1);
}

void CScreenModeOptionDlg::OnBnClickedButtonOptionScreenmodeNormal() {
  DbgOut(DBG_UI, DBG_TRACE, "CScreenModeOptionDlg::OnBnClickedButtonOptionScreenmodeNormal", __LINE__, 1,
         L"Clicked screen mode medium frame, medium quality radio buttion");
  SelectMode(2);
  StoreScreenMode(2);
}

void CScreenModeOptionDlg::OnBnClickedButtonOptionScreenmodeHigh() {
  DbgOut(DBG_UI, DBG_TRACE, "CScreenModeOptionDlg::OnBnClickedButtonOptionScreenmodeHigh", __LINE__, 1,
         L"Clicked screen mode high frame, low quality radio buttion");
  SelectMode(3);
  theApp.m_UserSetting.UpdateScreenMode(3);
}

// ---- virtual extend ----

CVirtualExtendOptionDlg::CVirtualExtendOptionDlg(QWidget*) : CDialogSK(IDD_OPTION_VIRTUAL_EXTEND, nullptr) {
  connect(&m_btnOnOff, &QAbstractButton::clicked, this, [this] { OnBnClickedButtonOptionVirtualextendOnoff(); });
}

CVirtualExtendOptionDlg::~CVirtualExtendOptionDlg() { DestroyWindow(); }

void CVirtualExtendOptionDlg::DoDataExchange() {
  CDialogSK::DoDataExchange();
  DDX_Control(1060, m_stcTitle);
  DDX_Control(1061, m_stcDescription);
  DDX_Control(IDC_BUTTON_OPTION_VIRTUALEXTEND_ONOFF, m_btnOnOff);
}

BOOL CVirtualExtendOptionDlg::OnInitDialog() {
  CDialogSK::OnInitDialog();
  AddSkinImage(kPngTitleBand);
  AddSkinImage(kPngVirtualExtendBody);
  SetRoundRegion(*this);

  m_imgBullet.Create(QRect(25, 56, 0, 0), this);
  m_imgBullet.SetImage(kPngBullet);
  StyleTitle(m_stcTitle);
  StyleBody(m_stcDescription, 13, kBodyText);
  m_btnOnOff.m_bToggle = TRUE;
  m_btnOnOff.SetImages(kPngSwitchOff);
  m_btnOnOff.m_pImgAlternate = Png(kPngSwitchOn);
  m_btnOnOff.m_pImgDisabled = Png(kPngSwitchOffDisabled);
  m_btnOnOff.m_pImgAltDisabled = Png(kPngSwitchOnDisabled);
  UpdateTexts();
  m_btnOnOff.move(377, 10);
  SetSwitchState(theApp.m_UserSetting.m_UserSetting.Core.ZelnorVirtualExtend != 0);
  return TRUE;
}

LRESULT CVirtualExtendOptionDlg::OnUserMessage(CUmEvent& message) {
  if (message.Message() == UM_CHANGE_LANGUAGE) {
    UpdateTexts();
    return 0;
  }
  return CDialogSK::OnUserMessage(message);
}

void CVirtualExtendOptionDlg::UpdateTexts() {
  m_stcTitle.SetText(AppString("T00185"));
  m_stcDescription.SetText(AppString("T00186"));
}

void CVirtualExtendOptionDlg::ApplyVirtualExtend() {
  if (!IsSwitchEnabled()) return;
  theApp.m_UserSetting.UpdateVirtualExtend(SwitchState() == 1 ? 1 : 0);
}

void CVirtualExtendOptionDlg::OnBnClickedButtonOptionVirtualextendOnoff() {
  DbgOut(DBG_UI, DBG_TRACE, "CVirtualExtendOptionDlg::OnBnClickedButtonOptionVirtualextendOnoff", __LINE__, 1,
         L"Clicked virtual extend onoff button");
  ApplyVirtualExtend();
}

void CVirtualExtendOptionDlg::EnableSwitch(bool enable) {
  m_btnOnOff.setEnabled(enable);
  m_btnOnOff.repaint();
}
