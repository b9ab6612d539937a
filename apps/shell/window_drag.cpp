#include "shell/window_drag.h"

#include <QApplication>
#include <QMouseEvent>
#include <QWidget>
#include <QWindow>
#include <QtGui/qguiapplication_platform.h>

#include <xcb/xcb.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

template <class T>
using Reply = std::unique_ptr<T, decltype(&std::free)>;

constexpr uint32_t kMoveResizeMove = 8;  // _NET_WM_MOVERESIZE_MOVE
constexpr uint32_t kFromApplication = 1;

// Asks the X11 window manager to move `window` while the left button stays down, by the
// pointer's offset from the press at `grab` (the window's coordinates). Qt's startSystemMove
// names the last pointer event's place, mapped through where Qt believes the window is: a step
// behind once the pointer has moved on, and off until the window manager's first answer has
// come. Here the X server says where the window is. False when the window manager does not move
// windows so.
bool AskX11WindowManagerToMove(xcb_connection_t* c, const QWindow* window, QPoint grab) {
  const auto id = static_cast<xcb_window_t>(window->winId());
  const auto intern = [c](const char* name) {
    return xcb_intern_atom(c, 0, static_cast<uint16_t>(std::strlen(name)), name);
  };
  const xcb_intern_atom_cookie_t supportedCookie = intern("_NET_SUPPORTED");
  const xcb_intern_atom_cookie_t moveCookie = intern("_NET_WM_MOVERESIZE");
  const xcb_get_geometry_cookie_t geometryCookie = xcb_get_geometry(c, id);
  const Reply<xcb_intern_atom_reply_t> supported(xcb_intern_atom_reply(c, supportedCookie, nullptr), &std::free);
  const Reply<xcb_intern_atom_reply_t> move(xcb_intern_atom_reply(c, moveCookie, nullptr), &std::free);
  const Reply<xcb_get_geometry_reply_t> geometry(xcb_get_geometry_reply(c, geometryCookie, nullptr), &std::free);
  if (!supported || !move || !geometry) return false;
  const xcb_window_t root = geometry->root;
  const xcb_translate_coordinates_cookie_t placeCookie = xcb_translate_coordinates(c, id, root, 0, 0);
  const xcb_get_property_cookie_t listCookie = xcb_get_property(c, 0, root, supported->atom, XCB_ATOM_ATOM, 0, 1024);
  const Reply<xcb_translate_coordinates_reply_t> place(xcb_translate_coordinates_reply(c, placeCookie, nullptr),
                                                       &std::free);
  const Reply<xcb_get_property_reply_t> list(xcb_get_property_reply(c, listCookie, nullptr), &std::free);
  if (!place || !list || list->format != 32) return false;
  // The window manager lists on the root what it does.
  const auto* atoms = static_cast<const xcb_atom_t*>(xcb_get_property_value(list.get()));
  const auto* end = atoms + xcb_get_property_value_length(list.get()) / 4;
  if (std::find(atoms, end, move->atom) == end) return false;
  // The press gave this program the pointer: the window manager takes it now.
  xcb_ungrab_pointer(c, XCB_CURRENT_TIME);
  const qreal ratio = window->devicePixelRatio();  // X counts device pixels
  xcb_client_message_event_t message{};
  message.response_type = XCB_CLIENT_MESSAGE;
  message.format = 32;
  message.window = id;
  message.type = move->atom;
  message.data.data32[0] = static_cast<uint32_t>(place->dst_x + qRound(grab.x() * ratio));
  message.data.data32[1] = static_cast<uint32_t>(place->dst_y + qRound(grab.y() * ratio));
  message.data.data32[2] = kMoveResizeMove;
  message.data.data32[3] = XCB_BUTTON_INDEX_1;
  message.data.data32[4] = kFromApplication;
  xcb_send_event(c, 0, root, XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                 reinterpret_cast<const char*>(&message));
  xcb_flush(c);
  return true;
}

// The window manager moves `window` from the press at `grab` on; false when there is none to
// do it.
bool MoveByWindowManager(QWindow* window, QPoint grab) {
  auto* x11 = qApp ? qApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
  if (x11 && x11->connection()) return AskX11WindowManagerToMove(x11->connection(), window, grab);
  return window->startSystemMove();
}

}  // namespace

void WindowDrag::Start(QPoint point) {
  state_ = State::Pressed;
  press_ = point;
}

bool WindowDrag::Move(const QMouseEvent* event) {
  if (state_ == State::Idle) return false;
  if (!(event->buttons() & Qt::LeftButton)) {  // its release went elsewhere
    state_ = State::Idle;
    return false;
  }
  const QPoint at = event->position().toPoint();
  if (state_ == State::Pressed) {
    if ((at - press_).manhattanLength() < QApplication::startDragDistance()) return false;
    QWindow* handle = widget_->isWindow() ? widget_->windowHandle() : nullptr;
    state_ = handle && MoveByWindowManager(handle, press_) ? State::ByWindowManager : State::ByHand;
  }
  if (state_ == State::ByHand) widget_->move(widget_->pos() + at - press_);
  return true;
}

void WindowDrag::Release(const QMouseEvent* event) {
  if (event->button() == Qt::LeftButton) state_ = State::Idle;
}
