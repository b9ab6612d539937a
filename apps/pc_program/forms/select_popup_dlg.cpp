/*
 * Runs a modal message popup whose height follows the number of message lines, and supplies the
 * look and placement helpers that popups share. ShowPopup only stores the message, captions,
 * button set and topmost flag; DoModal then leads to OnInitDialog, which reads those members to
 * size the window, place the buttons and put the pictures beneath the controls. The click handlers
 * end the modal loop with done(), and that code becomes ShowPopup's result.
 */
#include "forms/select_popup_dlg.h"

#include <QFontMetrics>
#include <QPainter>
#include <QPainterPath>
#include <QRegion>

#include <algorithm>
#include <memory>

#include "app/pc_program_app.h"
#include "dbgout/dbgout.h"
#include "main_dlg/main_dlg.h"
#include "shell/window_place.h"
#include "skin/dialog_templates.h"
#include "text/string_table.h"

namespace {

constexpr UINT kPngTitle = 176;        // 421 x 38
constexpr int kTitleLeft = 40;         // right of the band's tile
constexpr UINT kPngButton = 172;       // 183 x 36
constexpr UINT kPngButtonDown = 171;   // 183 x 36
constexpr UINT kPngBody = 173;         // 421 x 284
constexpr UINT kPngBottom = 177;       // 421 x 6
constexpr COLORREF kCaption = 0x333333;
constexpr COLORREF kCaptionDisabled = 0x707070;

}  // namespace

// A mask works in whole pixels, so the curve is flattened to a polygon and its points are rounded
// to integers.
QRegion PopupWindowRegion(int right, int bottom) {
  QPainterPath path;
  path.addRoundedRect(QRectF(0, 0, right, bottom), 4.5, 4.5);
  return QRegion(path.toFillPolygon().toPolygon());
}

void SetUpPopupButton(CGdipButton& button, const QString& caption) {
  button.setText(caption);
  button.m_crCaption = kCaption;
  button.m_crCaptionChecked = kCaption;
  button.m_crCaptionDisabled = kCaptionDisabled;
  button.SetImages(kPngButton);
  auto pressed = std::make_unique<CGdiPlusBitmapResource>();
  // Taken over only when it loads; otherwise the button keeps what SetImages left for the pressed
  // state.
  if (pressed->Load(kPngButtonDown)) button.m_pImgPressed = std::move(pressed);
  button.SetButtonFont(22, FALSE);
  button.m_nCaptionFormat = DT_CENTER;
  button.update();
}

void DrawPopupTitle(QPainter& p, const QString& title, int right) {
  QFont font(AppFontFace());
  font.setPixelSize(15);
  font.setWeight(QFont::DemiBold);
  p.save();
  p.setFont(font);
  p.setPen(Qt::white);
  // A right edge of 422 leaves 382 pixels for the text; below 40 the width is held at 0 instead of
  // going negative.
  const QRect band(kTitleLeft, 0, std::max(0, right - kTitleLeft), 38);
  p.drawText(band, Qt::AlignLeft | Qt::AlignVCenter,
             QFontMetrics(font).elidedText(title, Qt::ElideRight, band.width()));
  p.restore();
}

void PlacePopup(QWidget& popup) {
  const QWidget* owner = popup.parentWidget() ? popup.parentWidget()->window() : theApp.GetMainWnd();
  const QRect area = AvailableAreaOf(owner);
  // A hidden or minimised owner has no frame worth centring on, so the available area takes its
  // place. The null test must come first, since the main window may not exist yet.
  const QRect over = owner && owner->isVisible() && !owner->isMinimized() ? WindowFrame(owner) : area;
  // The popup's own frame size enters the sum, so it must have its final size before this call.
  popup.move(CentredInArea(over, WindowFrame(&popup).size(), area).topLeft());
}

CSelectPopupDlg::CSelectPopupDlg(QWidget* parent) : CDialogSK(IDD_SELECT_POPUP, parent) {
  connect(&m_btnOk, &QAbstractButton::clicked, this, [this] { OnBnClickedButtonOk(); });
  connect(&m_btnCancel, &QAbstractButton::clicked, this, [this] { OnBnClickedButtonCancel(); });
}

CSelectPopupDlg::~CSelectPopupDlg() = default;

int CSelectPopupDlg::ShowPopup(const QString& message, int type, BOOL topMost) {
  m_sMessage = message;
  CStringTable& table = GetAppStringTable();
  // Types 0 and 1 take the first pair of captions and the others the second. With one button the
  // second caption is still set, but that button stays hidden.
  const bool firstSet = type == POPUP_TYPE_ONE_BUTTON || type == POPUP_TYPE_OK_CANCEL;
  m_sOkCaption = table.GetString(firstSet ? "T00001" : "T00003");
  m_sCancelCaption = table.GetString(type == POPUP_TYPE_OK_CANCEL ? "T00002" : "T00004");
  m_nPopupType = type;
  m_bTopMost = topMost;
  return DoModal();
}

void CSelectPopupDlg::DoDataExchange() {
  CDialogSK::DoDataExchange();
  DDX_Control(IDC_BUTTON_OK, m_btnOk);
  DDX_Control(IDC_BUTTON_CANCEL, m_btnCancel);
  DDX_Control(IDC_STATIC_MESSAGE, m_stcMessage);
}

BOOL CSelectPopupDlg::OnInitDialog() {
  CDialogSK::OnInitDialog();
  raise();
  activateWindow();

  m_stcMessage.SetText(m_sMessage);
  // Extra height, 16 pixels a line, read once the text is set. Two lines give E = 32: the window
  // is 249 high, the message ends at y = 181 and the buttons start at 197.
  const int E = 16 * m_stcMessage.m_nLineCount;

  m_bDragByBand = TRUE;
  m_nDragBandHeight = 37;
  AddSkinImage(kPngTitle);
  resize(m_nBackgroundWidth, E + 217);
  setMask(PopupWindowRegion(422, E + 216));

  SetUpPopupButton(m_btnOk, m_sOkCaption);
  SetUpPopupButton(m_btnCancel, m_sCancelCaption);
  switch (m_nPopupType) {
    case POPUP_TYPE_ONE_BUTTON:
      m_btnOk.setGeometry(120, E + 165, 183, 36);
      m_btnCancel.hide();
      break;
    case POPUP_TYPE_OK_CANCEL:
    case POPUP_TYPE_YES_NO:
      // The buttons cover x = 25 to 208 and 215 to 398, which leaves a gap of 7 pixels.
      m_btnOk.setGeometry(25, E + 165, 183, 36);
      m_btnCancel.setGeometry(215, E + 165, 183, 36);
      m_btnOk.show();
      m_btnCancel.show();
      break;
    case POPUP_TYPE_NO_BUTTONS:
      m_btnOk.hide();
      m_btnCancel.hide();
      break;
    default:
      break;  // where the template puts them
  }

  m_stcMessage.SetTextFont(AppFontFace(), 16, FW_SEMIBOLD);
  m_stcMessage.m_crCaption = kCaption;
  m_stcMessage.setGeometry(26, 56, 377, E + 93);
  m_stcMessage.m_bSeeThrough = TRUE;
  // The flag is added to the current extended style so that the label's other style bits survive.
  zelnor::pc::SetWindowExStyle(&m_stcMessage, zelnor::pc::GetWindowExStyle(&m_stcMessage) | WS_EX_TRANSPARENT);
  m_stcMessage.update();

  m_imgBottom.Create(QRect(0, height() - 8, 0, 0), this);
  m_imgBottom.SetImage(kPngBottom);
  m_imgBody.Create(QRect(0, 38, 0, 0), this);
  m_imgBody.SetImage(kPngBody);
  // The pictures lie under the controls.
  m_imgBody.lower();
  m_imgBottom.lower();

  // Qt hides a visible widget when its window flags change, so this belongs here, before the popup
  // is shown.
  setWindowFlag(Qt::WindowStaysOnTopHint, m_bTopMost != FALSE);
  PlacePopup(*this);
  return TRUE;
}

void CSelectPopupDlg::OnBnClickedButtonOk() {
  DbgOut(DBG_UI, DBG_TRACE, "CSelectPopupDlg::OnBnClickedButtonOk", __LINE__, 1, L"Clicked OK");
  done(IDOK);
}

void CSelectPopupDlg::OnBnClickedButtonCancel() {
  DbgOut(DBG_UI, DBG_TRACE, "CSelectPopupDlg::OnBnClickedButtonCancel", __LINE__, 1, L"Clicked Cancel");
  done(IDCANCEL);
}
