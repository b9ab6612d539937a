/*
 * Builds frameless, skinned dialogs from templates on top of QDialog. Create looks up the
 * template, makes plain Qt controls and runs OnInitDialog, whose DoDataExchange is the place to
 * swap plain controls for special ones through DDX_Control. Qt's events are translated into
 * Windows-style handlers such as OnSize, OnLButtonDown and OnEraseBkgnd, which do the work.
 * Scrolling rests on the height recorded in OnInitDialog and the client height from the last
 * OnSize; bar and wheel both move the content through ScrollBy. DestroyWindow undoes Create, so
 * one object can be created again.
 */
#include "skin/dialog_sk.h"

#include <QApplication>
#include <QComboBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QWheelEvent>
#include <QWindow>

#include <algorithm>

#include "dbgout/dbgout.h"
#include "skin/dialog_templates.h"

using zelnor::pc::FindDlgItem;
using zelnor::pc::SetDlgCtrlID;
using zelnor::pc::SetWindowStyle;
using zelnor::pc::SetWindowText;

namespace {

// Enter and Escape go no further than here for any window inside a skinned dialog, before
// the focused control or the dialog sees them (as the dialog's message pre-translation does).
class EnterEscapeFilter : public QObject {
 public:
  using QObject::QObject;

 protected:
  // True ends the key press here; false lets it go on to its target.
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() != QEvent::KeyPress) return false;
    int key = static_cast<QKeyEvent*>(event)->key();
    if (key != Qt::Key_Return && key != Qt::Key_Enter && key != Qt::Key_Escape) return false;
    // Up to the window the key goes to: a plain dialog owned by a skinned one keeps its keys.
    // A native window inside another (a web page's) is part of that one.
    for (auto* w = qobject_cast<QWidget*>(watched); w;) {
      if (qobject_cast<CDialogSK*>(w)) return true;
      if (!w->isWindow()) {
        w = w->parentWidget();
        continue;
      }
      // A plain top-level window ends the climb unless its native window sits inside another. Then
      // the nearest enclosing widget is found by window id and the climb goes on from there. A
      // dialog that is merely owned has no such parent, so it keeps its keys.
      const QWindow* inside = w->windowHandle() ? w->windowHandle()->parent() : nullptr;
      w = nullptr;
      for (; inside && !w; inside = inside->parent()) w = QWidget::find(inside->winId());
    }
    return false;
  }
};

// One filter serves the whole application, which owns it; later dialogs find it installed.
void InstallEnterEscapeFilter() {
  static QObject* filter = nullptr;
  if (filter || !qApp) return;
  filter = new EnterEscapeFilter(qApp);
  qApp->installEventFilter(filter);
}

// Integer division rounded toward minus infinity.
int FloorDiv(int a, int b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

}  // namespace

CDialogSK::CDialogSK(UINT templateId, QWidget* parent) : QDialog(parent), m_nTemplateId(templateId) {
  InstallEnterEscapeFilter();
  setWindowFlag(Qt::FramelessWindowHint);  // no caption: dragged by the band
}

// Without a template id here, one has to be passed to Create.
CDialogSK::CDialogSK(QWidget* parent) : CDialogSK(0, parent) {}

CDialogSK::~CDialogSK() { FreeBackground(); }

namespace {
int g_nModalLoops = 0;
}  // namespace

int CDialogSK::RunningModalLoops() { return g_nModalLoops; }

int CDialogSK::DoModal() {
  // -1 means that no window was made; the loop count is untouched then.
  if (!Create(m_nTemplateId)) return -1;
  ++g_nModalLoops;
  int result = exec();
  --g_nModalLoops;
  DestroyWindow();
  return result;
}

BOOL CDialogSK::Create(UINT templateId) {
  if (templateId == 0) templateId = m_nTemplateId;
  // An open window is torn down before the template is looked up, so a call with an unknown id
  // also leaves the dialog without its old controls.
  if (m_bWindow) DestroyWindow();
  const DlgTemplate* t = FindDialogTemplate(templateId);
  if (!t) {
    DbgOut(DBG_UI, DBG_ERR, "CDialogSK::Create", __LINE__, 1,
           L"no dialog template %u", templateId);
    return FALSE;
  }
  // Set before OnInitDialog, because DDX_Control looks its entries up by this id.
  m_nTemplateId = templateId;
  resize(t->clientSize);
  for (const DlgControlTemplate& c : t->controls) {
    QWidget* w = nullptr;
    switch (c.kind) {
      case DlgCtrlKind::Button: {
        auto* button = new QPushButton(this);
        // Buttons in a QDialog are auto-default from the start, which would let Enter press them.
        button->setAutoDefault(false);
        w = button;
        break;
      }
      case DlgCtrlKind::Static:
      case DlgCtrlKind::Picture:
        w = new QLabel(this);
        break;
      case DlgCtrlKind::Edit:
        w = new QLineEdit(this);
        break;
      case DlgCtrlKind::Browser:
        w = new QWidget(this);
        break;
      case DlgCtrlKind::ComboBox:
        w = new QComboBox(this);
        break;
    }
    SetDlgCtrlID(w, c.id);
    SetWindowStyle(w, c.style);
    SetWindowText(w, c.text);
    w->setGeometry(c.rect);
    w->setVisible(c.visible);
    m_plainControls.push_back(w);
  }
  // Set before OnInitDialog, since DestroyWindow does nothing while it is false and a call from
  // there would be lost.
  m_bWindow = true;
  OnInitDialog();
  return TRUE;
}

void CDialogSK::DestroyWindow() {
  if (!m_bWindow) return;
  // Deletes the plain controls that are left from Create. Those attached by DDX_Control are not in
  // this list, so they live on and can be attached again.
  for (QWidget* w : m_plainControls) delete w;
  m_plainControls.clear();
  m_bWindow = false;
  hide();
  FreeBackground();
}

BOOL CDialogSK::OnInitDialog() {
  DoDataExchange();
  QRect frame = frameGeometry();
  // For a child, frameGeometry is relative to the parent, so its screen position comes from
  // mapToGlobal.
  QPoint origin = isWindow() ? frame.topLeft() : mapToGlobal(QPoint(0, 0));
  // right and bottom are one past the last pixel: top 100 and height 700 give bottom 800.
  // ScrollRange later takes this height as that of the content.
  m_rcWindow = {origin.x(), origin.y(), origin.x() + frame.width(), origin.y() + frame.height()};
  m_nScrollPos = 0;
  return TRUE;
}

void CDialogSK::DoDataExchange() {}

// Puts the caller's control in the place of the plain one that Create made for the same id, with
// style, text, rectangle and visibility from the template. An id the template lacks is logged and
// leaves the control as it was.
void CDialogSK::DDX_Control(int id, QWidget& control) {
  const DlgTemplate* t = FindDialogTemplate(m_nTemplateId);
  const DlgControlTemplate* entry = nullptr;
  if (t) {
    for (const DlgControlTemplate& c : t->controls) {
      if (c.id == id) entry = &c;
    }
  }
  if (!entry) {
    DbgOut(DBG_UI, DBG_ERR, "CDialogSK::DDX_Control", __LINE__, 1,
           L"dialog %u has no control %d", m_nTemplateId, id);
    return;
  }
  auto plain = std::find_if(m_plainControls.begin(), m_plainControls.end(),
                            [id](QWidget* w) { return zelnor::pc::GetDlgCtrlID(w) == id; });
  if (plain != m_plainControls.end()) {
    // Otherwise two children would carry the same id and a lookup by id would be ambiguous.
    // Nothing is found here if the control was swapped before.
    delete *plain;
    m_plainControls.erase(plain);
  }
  // setParent hides the widget, and positions count from the new parent, so geometry and
  // visibility are set after it.
  control.setParent(this);
  SetDlgCtrlID(&control, id);
  SetWindowStyle(&control, entry->style);
  SetWindowText(&control, entry->text);
  control.setGeometry(entry->rect);
  control.setVisible(entry->visible);
  if (auto* button = qobject_cast<QPushButton*>(&control)) button->setAutoDefault(false);
  // Last, so that PreSubclassWindow sees the id, style, text and place already set.
  if (auto* subclassed = dynamic_cast<ISubclassedControl*>(&control)) subclassed->PreSubclassWindow();
}

QWidget* CDialogSK::GetDlgItem(int id) const { return FindDlgItem(this, id); }

void CDialogSK::FreeBackground() {
  m_hBackground.reset();
  m_arrSkinImages.clear();
}

BOOL CDialogSK::AddSkinImage(UINT id) {
  auto image = std::make_unique<CGdiPlusBitmapResource>();
  if (!image->Load(id)) return FALSE;
  // Sizes are worked out afresh over the whole list: images of 300x40 and 280x200 give a dialog of
  // 280x240. A failed load has returned before this, leaving list and size alone.
  m_nBackgroundWidth = 0;
  m_nBackgroundHeight = 0;
  m_arrSkinImages.push_back(std::move(image));
  for (const auto& each : m_arrSkinImages) {
    m_nBackgroundWidth = each->GetWidth();  // the last image's width, not the widest
    m_nBackgroundHeight += each->GetHeight();
  }
  resize(m_nBackgroundWidth, m_nBackgroundHeight);
  return TRUE;
}

BOOL CDialogSK::SetBackgroundBitmap(std::unique_ptr<QImage> bitmap) {
  FreeBackground();
  // A null pointer just removes the background and counts as success, while a QImage without
  // content gives FALSE.
  if (bitmap) {
    m_hBackground = std::move(bitmap);
    if (m_hBackground->isNull()) {
      FreeBackground();
      return FALSE;
    }
    m_nBackgroundWidth = m_hBackground->width();
    m_nBackgroundHeight = m_hBackground->height();
  }
  update();
  return TRUE;
}

BOOL CDialogSK::SetBackgroundBitmap(UINT id) {
  return SetBackgroundBitmap(std::make_unique<QImage>(LoadBitmapResource(id)));
}

void CDialogSK::MoveDlgItemRelative(int itemId, int anchorId, int hMode, int vMode, int dx, int dy) {
  QWidget* item = GetDlgItem(itemId);
  if (!item) return;
  // The anchor in the dialog's own coordinates, where the item is placed too.
  QRect a = rect();
  if (QWidget* anchor = GetDlgItem(anchorId)) a = QRect(anchor->mapTo(this, QPoint(0, 0)), anchor->size());
  // Edges are x plus width, as QRect::right() would be one less.
  const int left = a.x(), top = a.y(), right = a.x() + a.width(), bottom = a.y() + a.height();
  const int w = item->width(), h = item->height();
  // Mode 0 aligns the left edges, 1 the right edges, and 2 puts the item beyond the anchor. With
  // an anchor at 100 that is 50 wide, an item 20 wide and dx 5, x is 105, 125 or 155. Other modes
  // give 0.
  int x = hMode == 0 ? left + dx : hMode == 1 ? right - w - dx : hMode == 2 ? right + dx : 0;
  int y = vMode == 0 ? top + dy : vMode == 1 ? bottom - h - dy : vMode == 2 ? bottom + dy : 0;
  QPoint at(x, y);
  // move() counts from the item's own parent, which may be a widget nested in the dialog.
  if (item->parentWidget() != this) at = item->parentWidget()->mapFrom(this, at);
  item->move(at);
  item->update();
}

void CDialogSK::LayoutForm() {}
void CDialogSK::OnFormActivate() {}
void CDialogSK::OnFormDeactivate() {}

void CDialogSK::FocusFirstControl() {
  // The focus chain runs through the whole window: its part inside this dialog, in order.
  for (QWidget* w = nextInFocusChain(); w != this; w = w->nextInFocusChain()) {
    // isVisibleTo(this) can hold while the dialog itself is still hidden, so a first control is
    // found before it shows.
    if (isAncestorOf(w) && (w->focusPolicy() & Qt::TabFocus) && w->isEnabled() && w->isVisibleTo(this)) {
      w->setFocus(Qt::TabFocusReason);
      return;
    }
  }
  setFocus(Qt::OtherFocusReason);
}

BOOL CDialogSK::CreateForm(UINT templateId, QWidget* parent, QRect rc) {
  m_rcForm = rc;
  // Qt::Widget drops the window flags, the constructor's frameless one included, and makes the
  // dialog an embedded child.
  setParent(parent, Qt::Widget);
  // A form's template has no WS_VISIBLE: it shows when its owner shows it, not with the parent.
  hide();
  return Create(templateId);
}

void CDialogSK::OnLButtonDown(QPoint point) {
  if (m_bDragByBand && point.y() < m_nDragBandHeight) m_drag.Start(point);
  if (QWidget* parent = parentWidget()) parent->setFocus(Qt::MouseFocusReason);
}

BOOL CDialogSK::OnEraseBkgnd(QPainter* pDC) {
  if (!pDC) {
    DbgOut(DBG_UI, DBG_TRACE, "CDialogSK::OnEraseBkgnd", __LINE__, 1, L"OnEraseBkgnd pDC param is NULL.");
    return FALSE;
  }
  const int cw = width(), ch = height();
  pDC->fillRect(rect(), palette().window());
  if (m_hBackground) {
    const QImage& bmp = *m_hBackground;
    const int bw = bmp.width(), bh = bmp.height();
    pDC->save();
    // Source copies the bitmap's pixels, alpha included, in place of blending them; restore()
    // below brings the former mode back.
    pDC->setCompositionMode(QPainter::CompositionMode_Source);
    switch (m_nBackgroundStyle) {
      case 0:
      case 4:
        pDC->drawImage(QPoint(0, 0), bmp, QRect(0, 0, cw, ch));
        break;
      case 1:
        // SetBackgroundBitmap refuses a null image, so bw and bh are above zero and the loops
        // advance: a width of 250 with a bitmap of 100 draws at 0, 100 and 200.
        for (int y = 0; y < ch; y += bh) {
          for (int x = 0; x < cw; x += bw) pDC->drawImage(QPoint(x, y), bmp, QRect(0, 0, cw, ch));
        }
        break;
      case 2:
        // The offset is negative when the bitmap is larger than the client area. FloorDiv then
        // rounds down: widths 100 and 103 give -2, where plain division gives -1.
        pDC->drawImage(QPoint(FloorDiv(cw - bw, 2), FloorDiv(ch - bh, 2)), bmp, QRect(0, 0, cw, ch));
        break;
      case 3:
        pDC->drawImage(QRect(0, 0, cw, ch), bmp);
        break;
      default:
        break;
    }
    pDC->restore();
  } else {
    int y = 0;
    for (const auto& image : m_arrSkinImages) {
      if (image->m_pBitmap) pDC->drawImage(QPoint(0, y), *image->m_pBitmap);
      y += image->GetHeight();
    }
  }
  return TRUE;
}

// Content height less client height: 700 and 500 give 200. Zero or less means that everything
// fits.
int CDialogSK::ScrollRange() const { return (m_rcWindow.bottom - m_rcWindow.top) - m_nClientHeight; }

// Called after each scroll as well, because scrolling moves the children and the bar is one of
// them; raise() keeps it above the controls.
void CDialogSK::PlaceScrollBar() {
  if (!m_pScrollBar) return;
  int extent = m_pScrollBar->sizeHint().width();
  m_pScrollBar->setGeometry(width() - extent, 0, extent, height());
  m_pScrollBar->raise();
}

void CDialogSK::OnSize(UINT /*nType*/, int /*cx*/, int cy) {
  m_nClientHeight = cy;
  if (m_bVScroll) {
    if (!m_pScrollBar) {
      m_pScrollBar = new QScrollBar(Qt::Vertical, this);
      // actionTriggered comes after the slider position has changed but before the value follows.
      // OnVScroll does the move, and setting the slider to m_nScrollPos afterwards keeps Qt from
      // adding a step of its own.
      connect(m_pScrollBar, &QAbstractSlider::actionTriggered, this, [this](int action) {
        switch (action) {
          case QAbstractSlider::SliderSingleStepSub: OnVScroll(SB_LINEUP, 0); break;
          case QAbstractSlider::SliderSingleStepAdd: OnVScroll(SB_LINEDOWN, 0); break;
          case QAbstractSlider::SliderPageStepSub: OnVScroll(SB_PAGEUP, 0); break;
          case QAbstractSlider::SliderPageStepAdd: OnVScroll(SB_PAGEDOWN, 0); break;
          case QAbstractSlider::SliderMove: OnVScroll(SB_THUMBTRACK, m_pScrollBar->sliderPosition()); break;
          default: break;
        }
        m_pScrollBar->setSliderPosition(m_nScrollPos);
      });
    }
    // The bar is disabled rather than hidden when the content fits.
    int height = m_rcWindow.bottom - m_rcWindow.top;
    QSignalBlocker block(m_pScrollBar);
    m_pScrollBar->setRange(0, std::max(0, height - cy));
    m_pScrollBar->setPageStep(std::max(cy, 1));
    m_pScrollBar->setValue(0);
    m_pScrollBar->setEnabled(height > cy);
    PlaceScrollBar();
    m_pScrollBar->show();
  }
  if (m_hBackground) update();
}

// A positive d goes down the content, so the children move up by the same amount.
void CDialogSK::ScrollBy(int d) {
  m_nScrollPos += d;
  if (m_pScrollBar) {
    QSignalBlocker block(m_pScrollBar);
    m_pScrollBar->setValue(m_nScrollPos);
  }
  if (isVisible()) {
    scroll(0, -d);
  } else {
    // Qt scrolls nothing while hidden; the children move all the same.
    for (QObject* child : children()) {
      auto* w = qobject_cast<QWidget*>(child);
      if (w && w != m_pScrollBar && !w->isWindow()) w->move(w->pos() + QPoint(0, -d));
    }
  }
  PlaceScrollBar();
}

void CDialogSK::OnVScroll(int nSBCode, int nPos) {
  if (!m_bVScroll) return;
  const int R = ScrollRange();
  // Steps are 5 and 10 percent of the range, but at least 5 pixels: a range of 200 gives 10 and
  // 20, one of 60 gives 5 and 6. The min() calls below stop at the ends, so from 195 of 200 a line
  // step moves 5.
  const int L = std::max(R / 20, 5);
  const int P = std::max(R / 10, 5);
  int d = 0;
  switch (nSBCode) {
    case SB_LINEUP:
      if (m_nScrollPos <= 0) return;
      d = -std::min(L, m_nScrollPos);
      break;
    case SB_LINEDOWN:
      if (m_nScrollPos >= R) return;
      d = std::min(L, R - m_nScrollPos);
      break;
    case SB_PAGEUP:
      if (m_nScrollPos <= 0) return;
      d = -std::min(P, m_nScrollPos);
      break;
    case SB_PAGEDOWN:
      if (m_nScrollPos >= R) return;
      d = std::min(P, R - m_nScrollPos);
      break;
    case SB_THUMBPOSITION:
    case SB_THUMBTRACK:
      // The thumb gives a position, not a step: from 40 to 70 scrolls by 30.
      d = nPos - m_nScrollPos;
      break;
    default:
      return;
  }
  ScrollBy(d);
}

BOOL CDialogSK::OnMouseWheel(UINT /*nFlags*/, short zDelta, QPoint /*pt*/) {
  if (!m_bVScroll) return TRUE;
  const int R = ScrollRange();
  const int L = std::max(R / 20, 5);
  // One line step per message, however far the wheel turned.
  if (zDelta < 0) {
    // A negative zDelta, the wheel turned towards the user, goes down; its size plays no part.
    if (m_nScrollPos < R) ScrollBy(std::min(L, R - m_nScrollPos));
  } else if (m_nScrollPos > 0) {
    ScrollBy(-std::min(L, m_nScrollPos));
  }
  return TRUE;
}

void CDialogSK::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  OnEraseBkgnd(&painter);
}

void CDialogSK::resizeEvent(QResizeEvent* event) {
  QDialog::resizeEvent(event);
  OnSize(0, width(), height());
}

void CDialogSK::mousePressEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton) OnLButtonDown(event->position().toPoint());
  QDialog::mousePressEvent(event);
}

void CDialogSK::mouseMoveEvent(QMouseEvent* event) {
  // While a drag takes the moves, QDialog does not see them.
  if (m_drag.Move(event)) return;
  QDialog::mouseMoveEvent(event);
}

void CDialogSK::mouseReleaseEvent(QMouseEvent* event) {
  m_drag.Release(event);
  QDialog::mouseReleaseEvent(event);
}

void CDialogSK::wheelEvent(QWheelEvent* event) {
  OnMouseWheel(0, static_cast<short>(event->angleDelta().y()), event->position().toPoint());
  // Accepted even when nothing scrolls, so the wheel does not go on to a parent.
  event->accept();
}

// QDialog would treat Escape as reject() and let Enter press a default button; other keys still
// reach it.
void CDialogSK::keyPressEvent(QKeyEvent* event) {
  int key = event->key();
  if (key == Qt::Key_Return || key == Qt::Key_Enter || key == Qt::Key_Escape) {
    event->accept();  // a skinned window never closes on these
    return;
  }
  QDialog::keyPressEvent(event);
}

LRESULT CDialogSK::OnUserMessage(CUmEvent&) { return 0; }

void CDialogSK::customEvent(QEvent* event) {
  // The type test makes the cast valid. OnUserMessage's result goes no further, as customEvent
  // returns nothing.
  if (CUmEvent::Is(event)) {
    OnUserMessage(*static_cast<CUmEvent*>(event));
    return;
  }
  QDialog::customEvent(event);
}
