/*
 * Draws a push button from state images, with the standard image as the fallback, and lays a
 * caption over them. A press reaches OnPressed, which flips a toggle's m_bChecked, so a clicked()
 * handler already sees the new state. The next paint chooses its image by that new state.
 * SetImages gives the button its size, and the caption is laid out in the standard image's
 * rectangle, so no caption appears until that image is usable.
 */
#include "controls/gdip_button.h"

#include <QEnterEvent>
#include <QMouseEvent>
#include <QPainter>

#include "controls/line_wrap.h"
#include "dbgout/dbgout.h"
#include "text/string_table.h"

using namespace zelnor::pc;

namespace {

// Treats a missing image object and an empty one alike, as null, so the fallbacks in paintEvent
// need one test.
const CGdiPlusBitmapResource* Usable(const std::unique_ptr<CGdiPlusBitmapResource>& image) {
  return image && !image->Empty() ? image.get() : nullptr;
}

}  // namespace

CGdipButton::CGdipButton(QWidget* parent) : QAbstractButton(parent) {
  // Pressed by mouse, keyboard or click(): always before clicked() is emitted.
  connect(this, &QAbstractButton::pressed, this, &CGdipButton::OnPressed);
}

CGdipButton::~CGdipButton() = default;

void CGdipButton::PreSubclassWindow() {
  SetWindowStyle(this, GetWindowStyle(this) | BS_OWNERDRAW);
}

BOOL CGdipButton::SetImages(UINT id) {
  // The previous image goes before the load is tried, so a failed load does not bring it back; the
  // button then keeps its old size.
  m_pImgNormal = std::make_unique<CGdiPlusBitmapResource>();
  if (!m_pImgNormal->Load(id)) {
    DbgOut(DBG_UI, DBG_ERR, "CGdipButton::SetImages", __LINE__, 0, L"PNG %u not loaded", id);
    update();
    return FALSE;
  }
  resize(m_pImgNormal->GetWidth(), m_pImgNormal->GetHeight());
  update();
  return TRUE;
}

void CGdipButton::SetButtonFont(int size, BOOL bShadow) {
  m_lfCaption = LOGFONT{};
  m_lfCaption.lfHeight = size;
  m_lfCaption.lfWeight = FW_SEMIBOLD;
  SetLogFontFace(m_lfCaption, AppFontFace());
  m_bCaptionShadow = bShadow;
  m_fontCaption = FontFromLogFont(m_lfCaption);
  // paintEvent draws with the widget's font(), not with m_fontCaption, so both have to be set.
  setFont(m_fontCaption);
  update();
}

void CGdipButton::OnPressed() {
  if (!m_bToggle) return;
  // Two presses can come before a paint. Only the first saves the old state: unchecked, pressed
  // twice, leaves m_bCheckedBeforeFlip at FALSE and m_bChecked back at FALSE.
  if (!m_bFlipPending) m_bCheckedBeforeFlip = m_bChecked;
  m_bFlipPending = true;
  m_bChecked = !m_bChecked;
}

void CGdipButton::enterEvent(QEnterEvent* event) {
  m_bTrackingMouse = TRUE;
  m_bHovering = TRUE;
  update();
  QAbstractButton::enterEvent(event);
}

void CGdipButton::leaveEvent(QEvent* event) {
  m_bTrackingMouse = FALSE;
  m_bHovering = FALSE;
  update();
  QAbstractButton::leaveEvent(event);
}

void CGdipButton::mouseDoubleClickEvent(QMouseEvent* event) {
  // The second click of a quick pair is a click of its own.
  mousePressEvent(event);
}

void CGdipButton::paintEvent(QPaintEvent*) {
  const bool disabled = !isEnabled();
  const bool pressed = isDown();
  // The first pressed paint after a flip is where the flip used to happen: its caption still
  // shows the state before.
  const BOOL captionChecked = (m_bFlipPending && pressed) ? m_bCheckedBeforeFlip : m_bChecked;
  // Cleared by whichever paint comes first, even one drawn after the button was released; that one
  // uses the new state's colours.
  m_bFlipPending = false;

  COLORREF caption;
  COLORREF shadow;
  if (disabled) {
    caption = m_crCaptionDisabled;
    shadow = m_crShadowDisabled;
  } else if (captionChecked) {
    caption = m_crCaptionChecked;
    shadow = m_crShadowChecked;
  } else {
    caption = m_crCaption;
    shadow = m_crShadow;
  }

  const CGdiPlusBitmapResource* image = nullptr;
  QPoint captionShift(0, 0);
  if (disabled) {
    // The image follows m_bChecked, not captionChecked, so in the first pressed paint only the
    // caption colours lag behind.
    if (m_bChecked) {
      image = Usable(m_pImgAltDisabled);
      if (!image) image = Usable(m_pImgAlternate);
      if (!image) image = Usable(m_pImgNormal);
    } else {
      image = Usable(m_pImgDisabled);
      if (!image) image = Usable(m_pImgNormal);
    }
  } else if (pressed) {
    image = Usable(m_pImgPressed);
    if (!image) image = Usable(m_pImgNormal);
    captionShift = QPoint(1, 1);
  } else if (m_bHovering && Usable(m_pImgHover)) {
    // Hover comes before checked: a checked button under the mouse shows the hover image if it has
    // one, and the alternate image otherwise.
    image = Usable(m_pImgHover);
  } else if (m_bChecked && Usable(m_pImgAlternate)) {
    image = Usable(m_pImgAlternate);
  } else {
    image = Usable(m_pImgNormal);
  }
  m_pLastImage = image;
  m_crLastCaption = caption;

  QPainter painter(this);
  if (image) painter.drawImage(QPoint(0, 0), *image->m_pBitmap);

  const QString text = this->text();
  if (text.isEmpty() || !Usable(m_pImgNormal)) return;
  // QRect's corner points are inclusive, hence the -1: an image 80 wide ends at x = 79. The
  // caption offsets move only the top-left corner, so they also shrink the rectangle.
  const QRect rc = QRect(QPoint(m_nCaptionX, m_nCaptionY),
                         QPoint(m_pImgNormal->GetWidth() - 1, m_pImgNormal->GetHeight() - 1))
                       .translated(captionShift);
  const uint32_t flags = m_nCaptionFormat | DT_VCENTER | DT_SINGLELINE;
  painter.setFont(font());
  painter.setBackgroundMode(Qt::TransparentMode);
  if (m_bCaptionShadow) {
    painter.setPen(ColorFromRef(shadow));
    // Drawn first so that the caption covers it. Only the top edge moves by 2, which puts the
    // rectangle's vertical centre 1 pixel lower.
    DrawTextDT(painter, text, rc.adjusted(0, 2, 0, 0), flags);
  }
  painter.setPen(ColorFromRef(caption));
  DrawTextDT(painter, text, rc, flags);
}
