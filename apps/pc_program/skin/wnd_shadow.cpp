/*
 * Draws a soft shadow around a top-level window by means of a second, translucent window that
 * follows it. Initialize must succeed before Create does anything; Create then attaches the shadow
 * window and an event filter to the owner. The filter turns the owner's move, resize, state,
 * paint, show and hide events into changes of the state bits, which decide whether the shadow is
 * shown, and into calls of UpdateShadow. UpdateShadow sizes a picture from the owner's frame, has
 * RenderShadow paint it and gives it to the shadow window.
 */
#include "skin/wnd_shadow.h"

#include <QEvent>
#include <QGuiApplication>
#include <QPainter>
#include <QResizeEvent>
#include <QtGui/qguiapplication_platform.h>

#include <X11/Xlib.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "dbgout/dbgout.h"

namespace {

bool g_bInitialized = false;  // stands for the resolved UpdateLayeredWindow
void* g_hInstance = nullptr;
// Owners that have a shadow now. The event filter ignores a widget that is not in here, so an
// entry has to go when either the owner or its shadow object goes.
std::map<QWidget*, CWndShadow*>& WindowMap() {
  static std::map<QWidget*, CWndShadow*> map;
  return map;
}

// Whether a compositing manager owns _NET_WM_CM_S<screen> on Qt's own X connection.
bool CompositingManagerRunning() {
  // On a platform other than X11 the answer is no, and the program then runs without shadows. The
  // same holds without a compositing manager, where a translucent window would have nothing to
  // blend it with the screen.
  if (QGuiApplication::platformName() != QLatin1String("xcb")) return false;
  auto* x11 = qApp->nativeInterface<QNativeInterface::QX11Application>();
  if (!x11 || !x11->connection() || !x11->display()) return false;
  xcb_connection_t* c = x11->connection();
  std::string name = "_NET_WM_CM_S" + std::to_string(DefaultScreen(x11->display()));
  // The 1 asks for the atom only if it already exists, so the question itself does not create the
  // name. Replies of xcb are allocated for the caller, who frees them; a failed request gives
  // null.
  xcb_intern_atom_reply_t* atom =
      xcb_intern_atom_reply(c, xcb_intern_atom(c, 1, name.size(), name.c_str()), nullptr);
  if (!atom) return false;
  xcb_atom_t selection = atom->atom;
  free(atom);
  if (selection == XCB_ATOM_NONE) return false;  // nobody ever took it
  xcb_get_selection_owner_reply_t* owner =
      xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, selection), nullptr);
  if (!owner) return false;
  bool owned = owner->owner != XCB_WINDOW_NONE;
  free(owner);
  return owned;
}

// The layered window: shows its picture with the picture's alpha, takes no input.
class ShadowWidget : public QWidget {
 public:
  // The owner is the Qt parent, so it deletes this window with its other children. Qt keeps a tool
  // window above its parent, which is why the picture needs a transparent hole where the owner
  // lies.
  explicit ShadowWidget(QWidget* owner)
      : QWidget(owner, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowTransparentForInput |
                           Qt::WindowDoesNotAcceptFocus | Qt::NoDropShadowWindowHint) {
    setAttribute(Qt::WA_TranslucentBackground);
    setAttribute(Qt::WA_ShowWithoutActivating);
    setAttribute(Qt::WA_NoSystemBackground);
    setAttribute(Qt::WA_TransparentForMouseEvents);
  }
  void SetPicture(QImage image) {
    picture_ = std::move(image);
    update();
  }
  const QImage& Picture() const { return picture_; }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    // Source mode replaces the pixels together with their alpha; blending would leave the previous
    // picture showing through.
    p.setCompositionMode(QPainter::CompositionMode_Source);
    p.fillRect(rect(), Qt::transparent);
    p.drawImage(0, 0, picture_);
  }

 private:
  QImage picture_;
};

// Columns from start up to but not including end; a row with start >= end is empty.
struct Extent {
  int start;
  int end;
};

// COLORREF has red in its lowest byte, the result has it in bits 16 to 23. Pure red, 0x0000FF,
// with alpha 128 gives 0x80800000.
uint32_t Premultiplied(COLORREF color, uint32_t alpha) {
  uint32_t r = (color & 0xFF) * alpha / 255;
  uint32_t g = ((color >> 8) & 0xFF) * alpha / 255;
  uint32_t b = ((color >> 16) & 0xFF) * alpha / 255;
  return (alpha << 24) | (r << 16) | (g << 8) | b;
}

}  // namespace

CWndShadow::CWndShadow() {
  m_exitSizeMove.setSingleShot(true);
  // Each move or resize restarts the timer, so it fires once, 150 ms after the last of them, and
  // stands for the end of the drag.
  m_exitSizeMove.setInterval(150);
  connect(&m_exitSizeMove, &QTimer::timeout, this, [this] { OnExitSizeMove(); });
}

// The filter and the map entry go first, so that no event of a living owner reaches a
// half-destroyed shadow.
CWndShadow::~CWndShadow() {
  if (m_pOwner) {
    m_pOwner->removeEventFilter(this);
    WindowMap().erase(m_pOwner.data());
  }
  delete m_hShadow.data();
}

// True only for the call that switches shadows on; a repeated call gives false. A failed call
// changes nothing and may be tried again. It needs the application object, whose platform is
// queried.
bool CWndShadow::Initialize(void* hInstance) {
  if (g_bInitialized) return false;
  if (!CompositingManagerRunning()) return false;
  g_hInstance = hInstance;
  g_bInitialized = true;
  return true;
}

bool CWndShadow::IsInitialized() { return g_bInitialized; }

// An object serves one owner: a further call while the shadow window exists does nothing. The
// shadow stays hidden until the owner's next show, resize or restore event.
void CWndShadow::Create(QWidget* parent) {
  if (!g_bInitialized || !parent || m_hShadow) return;
  WindowMap()[parent] = this;
  m_hShadow = new ShadowWidget(parent);
  m_nState = kCreated;
  m_pOwner = parent;
  parent->installEventFilter(this);
  // The raw pointer serves only as the map key here, since the widget is already being destroyed.
  connect(parent, &QObject::destroyed, this, [this, parent] {
    WindowMap().erase(parent);
    m_exitSizeMove.stop();
  });
}

ShadowParams CWndShadow::Params() const {
  ShadowParams p;
  p.alpha = m_nShadowAlpha;
  p.blurWidth = m_nBlurWidth;
  p.spread = m_nSpread;
  p.shiftX = m_nShiftX;
  p.shiftY = m_nShiftY;
  p.color = m_crShadow;
  return p;
}

void CWndShadow::Hide() {
  if (m_hShadow) m_hShadow->hide();
}

// Returns false on every path, so the owner still handles each event itself.
bool CWndShadow::eventFilter(QObject* watched, QEvent* event) {
  auto* parent = qobject_cast<QWidget*>(watched);
  if (!parent || parent != m_pOwner || !WindowMap().count(parent)) return false;
  switch (event->type()) {
    case QEvent::Move:
      if (m_nState & kShown) {
        // A move keeps the picture and only shifts it. With spread 5 and shift 2 the shadow's
        // corner lies 3 pixels left of and above the frame's.
        QPoint at = parent->frameGeometry().topLeft() +
                    QPoint(m_nShiftX - m_nSpread, m_nShiftY - m_nSpread);
        m_hShadow->move(at);
      }
      m_exitSizeMove.start();
      break;
    case QEvent::Resize: {
      Qt::WindowStates state = parent->windowState();
      OnSize(parent, state & (Qt::WindowMinimized | Qt::WindowMaximized),
             static_cast<QResizeEvent*>(event)->size());
      m_exitSizeMove.start();
      break;
    }
    case QEvent::WindowStateChange: {
      Qt::WindowStates state = parent->windowState();
      if (state & (Qt::WindowMinimized | Qt::WindowMaximized))
        OnSize(parent, true, parent->size());
      else if (!(m_nState & kShown) && parent->isVisible())
        OnSize(parent, false, parent->size());  // restored
      break;
    }
    case QEvent::Paint:
      if (m_bRepaintPending) {
        UpdateShadow(parent);
        m_bRepaintPending = false;
      }
      break;
    case QEvent::Show:
      if (m_nState & kCreated) {
        m_bRepaintPending = true;
        SyncVisibility(parent);
      }
      break;
    case QEvent::Hide:
      if (m_nState & kCreated) {
        Hide();
        m_nState &= static_cast<uint8_t>(~(kShown | kParentVisible));
      }
      break;
    default:
      break;
  }
  return false;
}

// Width and height are packed into 16 bits each, so 742 x 445 becomes 0x01BD02E6. Growth in either
// direction counts as growing, even if the other side shrinks; an equal or smaller size is redrawn
// at once.
void CWndShadow::OnSize(QWidget* parent, bool minimisedOrMaximised, QSize size) {
  uint32_t lParam = (static_cast<uint32_t>(size.width()) & 0xFFFF) |
                    ((static_cast<uint32_t>(size.height()) & 0xFFFF) << 16);
  if (m_nState & kCreated) {
    if (minimisedOrMaximised) {
      Hide();
      m_nState &= static_cast<uint8_t>(~kShown);
    } else if (parent->isVisible()) {
      m_nState |= kParentVisible;
      if (!(m_nState & kShown)) {
        m_nState |= kShown;
        UpdateShadow(parent);
        m_hShadow->show();
        m_bRepaintPending = true;
      } else if ((lParam & 0xFFFF) > (m_lLastSize & 0xFFFF) ||
                 (lParam >> 16) > (m_lLastSize >> 16)) {
        m_bRepaintPending = true;  // a growing window gets its shadow at the next paint
      } else {
        UpdateShadow(parent);
      }
    }
  }
  m_lLastSize = lParam;
}

void CWndShadow::OnExitSizeMove() {
  if (m_pOwner && (m_nState & kShown)) UpdateShadow(m_pOwner);
}

// Rebuilds the state from the owner's window state, keeping only the created bit; a minimised or
// maximised owner gets no shadow.
void CWndShadow::SyncVisibility(QWidget* parent) {
  m_nState &= kCreated;
  if (m_nState & kCreated) {
    m_nState |= kParentVisible;
    if (!(parent->windowState() & (Qt::WindowMinimized | Qt::WindowMaximized))) m_nState |= kShown;
  }
  if (m_nState & kShown) {
    m_hShadow->show();
    UpdateShadow(parent);
  } else {
    Hide();
  }
}

void CWndShadow::UpdateShadow(QWidget* parent) {
  if (!m_hShadow) return;
  QRect p = parent->frameGeometry();
  int W = p.width() + 2 * m_nSpread;
  int H = p.height() + 2 * m_nSpread;
  if (W <= 0 || H <= 0) return;
  QImage image(W, H, QImage::Format_ARGB32_Premultiplied);
  if (image.isNull()) {
    DbgOut(DBG_UI, DBG_ERR, "CWndShadow::UpdateShadow", __LINE__, 1,
           L"shadow picture of %d x %d not made", W, H);
    return;  // the shadow keeps its last picture and place
  }
  // A new QImage has undefined pixels, and stamping keeps the larger of old and new values, so it
  // must start from zero.
  image.fill(0);
  QRegion shape = parent->mask();
  if (shape.isEmpty()) shape = QRegion(0, 0, p.width(), p.height());
  RenderShadow(image, shape, p.size(), Params());
  m_hShadow->setGeometry(p.left() + m_nShiftX - m_nSpread, p.top() + m_nShiftY - m_nSpread, W, H);
  static_cast<ShadowWidget*>(m_hShadow.data())->SetPicture(std::move(image));
}

// Uses its arguments only and leaves the image untouched unless it measures exactly the parent
// size plus twice the spread. Each row is one run, so a gap inside a row of the shape counts as
// filled.
void CWndShadow::RenderShadow(QImage& image, const QRegion& shape, QSize parentSize,
                              const ShadowParams& params) {
  const int w = parentSize.width();
  const int h = parentSize.height();
  const int s = params.spread;
  const int b = params.blurWidth;
  const uint32_t a = params.alpha;
  const int dx = params.shiftX;
  const int dy = params.shiftY;
  const int W = w + 2 * s;
  const int H = h + 2 * s;
  if (w <= 0 || h <= 0 || W <= 0 || H <= 0 || image.width() != W || image.height() != H) return;
  const Extent empty{w, 0};

  // 1. The extent of each parent row inside the shape.
  std::vector<Extent> parentRows(h, empty);
  for (const QRect& r : shape) {
    int left = std::max(r.left(), 0);
    int right = std::min(r.right() + 1, w);
    if (left >= right) continue;
    for (int y = std::max(r.top(), 0); y <= std::min(r.bottom(), h - 1); ++y) {
      Extent& e = parentRows[y];
      if (e.start >= e.end) {
        e = {left, right};
      } else {
        e.start = std::min(e.start, left);
        e.end = std::max(e.end, right);
      }
    }
  }

  // 2. The working table: parent rows moved down by max(s, 0) + 1 and right by s.
  const int N = std::max(h, H);
  std::vector<Extent> work(N + 2, empty);
  for (int y = 0; y < h; ++y) {
    const Extent& e = parentRows[y];
    work[y + 1 + std::max(s, 0)] = e.start < e.end ? Extent{e.start + s, e.end + s} : empty;
  }

  // 3. Erosion, one pixel on every side per pass.
  for (int pass = 0; pass < b - s; ++pass) {
    std::vector<Extent> next(N + 2, empty);
    for (int j = 1; j <= N; ++j) {
      next[j].start = std::max({work[j - 1].start, work[j].start, work[j + 1].start}) + 1;
      next[j].end = std::min({work[j - 1].end, work[j].end, work[j + 1].end}) - 1;
    }
    work.swap(next);
  }

  // 4. Image row i uses working row i + 1 + max(-s, 0).
  const int rowShift = 1 + std::max(-s, 0);
  auto E = [&](int i) -> const Extent& { return work[i + rowShift]; };

  // 5. The round, soft-edged kernel.
  const int K = std::max(s, b);
  const int C = s > b ? s - b : 0;
  const int side = 2 * K + 1;
  std::vector<uint32_t> kernel(static_cast<size_t>(side) * side, 0);
  for (int ky = 0; ky < side; ++ky) {
    for (int kx = 0; kx < side; ++kx) {
      double d = std::sqrt(static_cast<double>((ky - K) * (ky - K) + (kx - K) * (kx - K)));
      uint32_t value = 0;
      if (d < C) {
        value = Premultiplied(params.color, a);
      } else if (d <= K) {
        auto f = static_cast<uint32_t>((1.0 - (d - C) / (b + 1)) * a);
        value = Premultiplied(params.color, f);
      }
      kernel[static_cast<size_t>(ky) * side + kx] = value;
    }
  }

  auto pixel = [&](int row, int col) -> uint32_t* {
    return reinterpret_cast<uint32_t*>(image.scanLine(row)) + col;
  };
  auto stamp = [&](int x, int i) {
    for (int ky = 0; ky < side; ++ky) {
      int row = i - K + ky;
      if (row < 0 || row >= H) continue;
      for (int kx = 0; kx < side; ++kx) {
        int col = x - K + kx;
        if (col < 0 || col >= W) continue;
        uint32_t entry = kernel[static_cast<size_t>(ky) * side + kx];
        uint32_t* p = pixel(row, col);
        // Alpha is the top byte and the colour is the same throughout, so the larger number is the
        // denser pixel; overlapping stamps do not add up.
        if (entry > *p) *p = entry;
      }
    }
  };

  // 6. The soft border: the kernel along the left and right runs of each row's edge.
  for (int i = K; i <= H - K - 1; ++i) {
    const Extent& e = E(i);
    if (e.start >= e.end) continue;
    const Extent& above = E(i - 1);
    const Extent& below = E(i + 1);
    int x = e.start;
    // Only pixels that a neighbouring row leaves exposed are stamped, and at least one per side.
    // Starts of 4 here and 8 above give columns 4 to 8.
    int leftEnd = std::min(std::max(above.start, below.start) + 1, e.end);
    for (; x < leftEnd; ++x) stamp(x, i);
    for (x = std::max(x, std::min(above.end, below.end) - 1); x < e.end; ++x) stamp(x, i);
  }

  // 7. The solid core, with the part under the window cut away.
  const uint32_t Z = Premultiplied(params.color, a);
  auto fill = [&](int row, int from, int to, uint32_t value) {
    from = std::max(from, 0);
    to = std::min(to, W);
    for (int c = from; c < to; ++c) *pixel(row, c) = value;
  };
  // Image row s - dy is the window's top row, so the range widens beyond the core where needed to
  // clear the whole window area.
  const int first = std::min(K, std::max(s - dy, 0));
  const int last = std::max(H - K, std::min(h + s - dy, h + 2 * s));
  for (int i = first; i < last && i < H; ++i) {
    const Extent& e = E(i);
    int r = i - s + dy;
    if (r < 0 || r >= h) {
      fill(i, e.start, e.end, Z);
    } else {
      const Extent& o = parentRows[r];
      int u = s - dx;
      fill(i, e.start, std::min(o.start + u, e.end), Z);
      // Runs after the soft border because it must also erase stamps that fell under the window.
      fill(i, std::max(o.start + u, 0), std::min(o.end + u, W), 0);
      fill(i, std::max(o.end + u, e.start), e.end, Z);
    }
  }
}
