#include "shell/window_show.h"

#include <QApplication>
#include <QGuiApplication>
#include <QPointer>
#include <QScreen>
#include <QWidget>
#include <QWindow>
#include <QWindowStateChangeEvent>
#include <QtGui/qguiapplication_platform.h>

#include <xcb/xcb.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "shell/window_place.h"

namespace zelnor::shell {
namespace {

// ICCCM's WM_HINTS: nine words; flags first, the initial state third.
constexpr uint32_t kStateHint = 1u << 1;
constexpr uint32_t kNormalState = 1;
constexpr uint32_t kIconicState = 3;
constexpr int kHintWords = 9;

// The window manager's restore maps the window without touching its hints, and Qt only writes
// them when it changes the state itself: after a minimise and a restore by the window manager
// the hints still ask for an iconic start, and the next map comes up minimised.
void ResetIconicHint(const QWidget* window) {
  if (!window->testAttribute(Qt::WA_WState_Created)) return;
  auto* x11 = qApp ? qApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
  if (!x11 || !x11->connection()) return;
  xcb_connection_t* c = x11->connection();
  const auto id = static_cast<xcb_window_t>(window->internalWinId());
  if (!id) return;
  const xcb_get_property_cookie_t cookie =
      xcb_get_property(c, 0, id, XCB_ATOM_WM_HINTS, XCB_ATOM_WM_HINTS, 0, kHintWords);
  std::unique_ptr<xcb_get_property_reply_t, decltype(&std::free)> reply(xcb_get_property_reply(c, cookie, nullptr),
                                                                         &std::free);
  if (!reply || reply->format != 32) return;
  uint32_t hints[kHintWords] = {};
  const int words = std::min(xcb_get_property_value_length(reply.get()) / 4, kHintWords);
  std::memcpy(hints, xcb_get_property_value(reply.get()), static_cast<size_t>(words) * 4);
  if (!(hints[0] & kStateHint) || hints[2] != kIconicState) return;
  hints[2] = kNormalState;
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, id, XCB_ATOM_WM_HINTS, XCB_ATOM_WM_HINTS, 32, kHintWords, hints);
  xcb_flush(c);
}

bool IsOwnedKind(const QWidget* widget) {
  const Qt::WindowType type = widget->windowType();
  return type == Qt::Dialog || type == Qt::Tool || type == Qt::Sheet;
}

// A window that can own others: a real window, not a menu or a tip, not `popup` nor one of its own.
bool CanOwn(const QWidget* owner, const QWidget* popup) {
  if (!owner || owner == popup || popup->isAncestorOf(owner)) return false;
  const Qt::WindowType type = owner->windowType();
  if (type == Qt::Popup || type == Qt::ToolTip || type == Qt::SplashScreen) return false;
  for (const QWindow* w = owner->windowHandle(); w; w = w->transientParent()) {
    if (w == popup->windowHandle()) return false;
  }
  return true;
}

// Whether `modal` keeps the keyboard from `window`: an application modal one from every window
// but its own, one modal for its owner from the windows it belongs to.
bool Blocks(const QWindow* modal, const QWindow* window) {
  if (modal == window || !modal->isVisible() || modal->isAncestorOf(window)) return false;
  switch (modal->modality()) {
    case Qt::ApplicationModal:
      return true;
    case Qt::WindowModal:
      return window->isAncestorOf(modal);
    default:
      return false;
  }
}

// The modal window that takes the keyboard from `window`, innermost first: the one shown last
// when it blocks `window` (it is never blocked itself), else one the window does not block in turn.
QWindow* BlockerOf(QWindow* window) {
  QWindow* blocker = nullptr;
  const QWindowList windows = QGuiApplication::topLevelWindows();
  for (qsizetype hop = 0; window && hop < windows.size(); ++hop) {
    QWindow* top = QGuiApplication::modalWindow();
    if (window == top) break;
    QWindow* next = top && Blocks(top, window) ? top : nullptr;
    for (qsizetype i = 0; !next && i < windows.size(); ++i) {
      if (Blocks(windows[i], window) && !Blocks(window, windows[i])) next = windows[i];
    }
    if (!next) break;
    blocker = window = next;
  }
  return blocker;
}

// The keyboard of a window blocked by a modal one goes to that modal window, as on Windows, where
// the owner is disabled. Qt's own relay skips a window modal for its owner (it names the owner as
// the blocker), and Qt asks the window manager to activate any window clicked while another has
// the keyboard, blocked or not.
void HandKeyboardToBlocker(QWindow* focus) {
  if (!focus) return;
  while (focus->parent()) focus = focus->parent();
  const Qt::WindowType type = focus->type();
  if (type == Qt::Popup || type == Qt::ToolTip) return;
  if (QWindow* modal = BlockerOf(focus)) modal->requestActivate();
}

class DialogOwner : public QObject {
 public:
  explicit DialogOwner(QWidget* mainWindow) : QObject(qApp), main_(mainWindow) {
    connect(qApp, &QGuiApplication::focusWindowChanged, this, &HandKeyboardToBlocker);
  }
  void SetMainWindow(QWidget* mainWindow) { main_ = mainWindow; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    // The show event comes before the window maps: the owner is in place for the map.
    if (event->type() != QEvent::Show || !watched->isWidgetType()) return false;
    auto* popup = static_cast<QWidget*>(watched);
    if (!popup->isWindow() || popup == main_ || !IsOwnedKind(popup)) return false;
    const QWindow* handle = popup->windowHandle();
    if (handle && handle->transientParent()) return false;
    if (const QWidget* owner = OwnerFor(popup)) SetOwnerWindow(popup, owner);
    return false;
  }

 private:
  const QWidget* OwnerFor(const QWidget* popup) const {
    QWidget* modal = QApplication::activeModalWidget();
    if (modal && CanOwn(modal->window(), popup)) return modal->window();
    QWidget* active = QApplication::activeWindow();
    if (active && CanOwn(active->window(), popup)) return active->window();
    return CanOwn(main_, popup) ? main_.data() : nullptr;
  }

  QPointer<QWidget> main_;
};

// Qt drops the minimised state when the window manager restores a window, but leaves the hints.
class RestoreWatch : public QObject {
 public:
  using QObject::QObject;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() != QEvent::WindowStateChange || !watched->isWidgetType()) return false;
    auto* window = static_cast<QWidget*>(watched);
    const auto* change = static_cast<QWindowStateChangeEvent*>(event);
    if (window->isWindow() && (change->oldState() & Qt::WindowMinimized) && !window->isMinimized()) {
      ResetIconicHint(window);
    }
    return false;
  }
};

}  // namespace

void KeepRestoredWindowsNormal(bool keep) {
  static QPointer<RestoreWatch> watch;
  if (!keep) {
    delete watch.data();
    return;
  }
  if (watch || !qApp) return;
  watch = new RestoreWatch(qApp);
  qApp->installEventFilter(watch);
}

void WindowReturn::Hiding(const QWidget* window) {
  if (!window || !window->isVisible()) return;
  frame_ = WindowFrame(window);
}

void WindowReturn::Showing(QWidget* window) {
  if (!window || window->isVisible()) return;
  ClearMinimised(window);
  if (!frame_) return;
  QRect frame = *frame_;
  // Its screen is gone: onto the one Qt moved the window to.
  if (!QGuiApplication::screenAt(frame.center())) frame = FitInArea(frame, AvailableAreaOf(window));
  // An explicit place: a dialog shows there instead of centred again (a move by the window
  // manager does not count as one for Qt).
  window->move(frame.topLeft());
  // And one the window manager keeps: Qt asks for it only for a window the program placed,
  // and a move to where the window already is places nothing.
  if (QWindow* handle = window->windowHandle()) handle->setPosition(window->geometry().topLeft());
}

void ClearMinimised(QWidget* window) {
  if (!window || window->isVisible()) return;
  // The hints first: clearing the state maps a window Qt still thinks minimised.
  ResetIconicHint(window);
  if (window->windowState() & Qt::WindowMinimized) {
    window->setWindowState(window->windowState() & ~Qt::WindowMinimized);
  }
}

void SetOwnerWindow(QWidget* popup, const QWidget* owner) {
  if (!popup || !owner) return;
  QWidget* ownerWindow = owner->window();
  if (!CanOwn(ownerWindow, popup)) return;
  ownerWindow->winId();
  popup->winId();
  if (!popup->windowHandle() || !ownerWindow->windowHandle()) return;
  popup->windowHandle()->setTransientParent(ownerWindow->windowHandle());
  // Listed on its own only while its owner is hidden: then with the program's icon.
  if (!popup->testAttribute(Qt::WA_SetWindowIcon) && !ownerWindow->windowIcon().isNull()) {
    popup->setWindowIcon(ownerWindow->windowIcon());
  }
}

void OwnDialogsBy(QWidget* mainWindow) {
  static QPointer<DialogOwner> filter;
  if (!qApp) return;
  if (filter) {
    filter->SetMainWindow(mainWindow);
    return;
  }
  filter = new DialogOwner(mainWindow);
  qApp->installEventFilter(filter);
}

}  // namespace zelnor::shell
