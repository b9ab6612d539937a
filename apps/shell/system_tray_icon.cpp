#include "shell/tray_icon.h"

#include <QAbstractNativeEventFilter>
#include <QApplication>
#include <QCursor>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QDBusVariant>
#include <QGuiApplication>
#include <QImage>
#include <QMenu>
#include <QPointer>
#include <QScreen>
#include <QStyleHints>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QWindow>

#include <xcb/xcb.h>

#include "dbgout/dbgout.h"
#include "shell/window_place.h"

#include <memory>
#include <utility>

namespace {

constexpr char kWatcherService[] = "org.kde.StatusNotifierWatcher";
constexpr char kWatcherPath[] = "/StatusNotifierWatcher";
constexpr int kWatcherAnswerMs = 5000;
constexpr int kNotificationMapAllowanceMs = 100;
constexpr char kNotificationsService[] = "org.freedesktop.Notifications";
constexpr char kNotificationsPath[] = "/org/freedesktop/Notifications";
constexpr int kNotificationImagePx = 48;

// Qt offers the status-notifier road only with the Unix desktops' platform themes.
bool PlatformHasStatusNotifierRoad() {
  const QString platform = QGuiApplication::platformName();
  return platform == QLatin1String("xcb") || platform.startsWith(QLatin1String("wayland"));
}

// The desktop's tray through QSystemTrayIcon. Where the desktop has neither a status-notifier
// host nor an XEmbed tray, Add fails (logged) and the rest does nothing visible.
// On an XEmbed tray the menu is never handed to QSystemTrayIcon: Qt would open it before the
// program hears of the click, with the entries and the size of the click before. A
// status-notifier host shows only a menu exported to it, so there it is handed over.
class SystemTrayIcon : public TrayIcon {
 public:
  SystemTrayIcon()
      : statusNotifier_(PlatformHasStatusNotifierRoad() &&
                        StatusNotifierHostRegistered(QDBusConnection::sessionBus())) {
    DbgOut(DBG_UI, DBG_INFO, "SystemTrayIcon::SystemTrayIcon", __LINE__, 0, L"Tray road: %s",
           statusNotifier_ ? L"status notifier" : L"XEmbed");
    QObject::connect(&icon_, &QSystemTrayIcon::activated, [this](QSystemTrayIcon::ActivationReason reason) {
      switch (reason) {
        // A host's activation is all a click or a double click gives: it brings the window up.
        case QSystemTrayIcon::Trigger:
          Deliver(statusNotifier_ ? WM_LBUTTONDBLCLK : WM_LBUTTONDOWN, QCursor::pos());
          break;
        case QSystemTrayIcon::DoubleClick: Deliver(WM_LBUTTONDBLCLK, QCursor::pos()); break;
        case QSystemTrayIcon::Context: Deliver(WM_RBUTTONDOWN, QCursor::pos()); break;
        default: break;  // the middle button: Windows sent nothing we act on
      }
    });
  }

  ~SystemTrayIcon() override {
    if (QCoreApplication* app = QCoreApplication::instance()) app->removeNativeEventFilter(&blockedClicks_);
  }

  bool Add(const QIcon& icon, const QString& toolTip) override {
    if (!QSystemTrayIcon::isSystemTrayAvailable()) {
      DbgOut(DBG_UI, DBG_ERR, "SystemTrayIcon::Add", __LINE__, 0,
             L"The desktop has no system tray. The tray icon is not shown.");
      return false;
    }
    icon_.setIcon(icon);
    icon_.setToolTip(toolTip);
    icon_.show();
    added_ = true;
    if (!statusNotifier_) blockedClicks_.Watch(this);
    return true;
  }

  bool Delete() override {
    const bool was = added_;
    icon_.hide();
    added_ = false;
    return was;
  }

  bool SetIcon(const QIcon& icon, int) override {
    icon_.setIcon(icon);
    return added_;
  }

  bool SetToolTip(const QString& toolTip) override {
    icon_.setToolTip(toolTip);
    return added_;
  }

  bool ShowBalloon(const QString& title, const QString& text, int timeoutMs) override {
    if (title.isEmpty() && text.isEmpty()) {
      // A shown notification can't be taken back through QSystemTrayIcon; it times out.
      DbgOut(DBG_UI, DBG_INFO, "SystemTrayIcon::ShowBalloon", __LINE__, 0,
             L"Empty balloon: a shown balloon can't be retracted here.");
      return added_;
    }
    if (!added_) return false;
    const int shownMs = BalloonShowMs(timeoutMs);
    if (statusNotifier_) {
      // The notification daemon counts the time from before its window is on the screen.
      Notify(title, text, shownMs + kNotificationMapAllowanceMs);
    } else {
      // Qt's timer stays as a late fallback; the balloon goes once it was shown for its time.
      icon_.showMessage(title, text, QSystemTrayIcon::Information, 2 * shownMs);
      for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (qstrcmp(widget->metaObject()->className(), "QBalloonTip") == 0) CloseOnceShownFor(widget, shownMs);
      }
    }
    return QSystemTrayIcon::supportsMessages();
  }

  void SetContextMenu(QMenu* menu) override {
    menu_ = menu;
    if (!statusNotifier_) return;
    // Qt keeps the menu it was given once it has one: "no menu" is an empty one.
    if (!menu && !noMenu_) noMenu_ = std::make_unique<QMenu>();
    icon_.setContextMenu(menu ? menu : noMenu_.get());
  }

  void SetCallback(std::function<void(unsigned)> callback) override { callback_ = std::move(callback); }

 private:
  // Qt's notification on this road names an icon only for Unity's panel: elsewhere the daemon
  // drew the text alone. Sent here with an image, and with Qt's other values (low urgency: Qt's
  // for an icon of the program's own). The item keeps its own icon meanwhile, so the host shows
  // the state the program set before the notification.
  void Notify(const QString& title, const QString& text, int expireMs) {
    QVariantMap hints;
    hints.insert(QStringLiteral("urgency"), QVariant::fromValue(uchar{0}));
    // The program's own icon (its windows'), as the notification is the program's; the tray's
    // state icon where the program has none.
    const QIcon programIcon = QGuiApplication::windowIcon();
    const QImage image = (programIcon.isNull() ? icon_.icon() : programIcon)
                             .pixmap(QSize(kNotificationImagePx, kNotificationImagePx), 1.0)
                             .toImage()
                             .convertToFormat(QImage::Format_RGBA8888);
    if (!image.isNull()) {
      // (iiibiiay): width, height, row stride, alpha, bits per sample, channels, the pixels.
      QDBusArgument data;
      data.beginStructure();
      data << image.width() << image.height() << static_cast<int>(image.bytesPerLine()) << true << 8 << 4
           << QByteArray(reinterpret_cast<const char*>(image.constBits()), static_cast<int>(image.sizeInBytes()));
      data.endStructure();
      hints.insert(QStringLiteral("image-data"), QVariant::fromValue(data));
    }
    QDBusMessage notify = QDBusMessage::createMethodCall(
        QLatin1String(kNotificationsService), QLatin1String(kNotificationsPath), QLatin1String(kNotificationsService),
        QStringLiteral("Notify"));
    notify << QCoreApplication::applicationName() << 0u << QString() << title << text << QStringList() << hints
           << expireMs;
    QDBusConnection::sessionBus().asyncCall(notify);
  }

  // The program hears the click (it builds the menu for it), then a right click's menu opens
  // at the pointer.
  void Deliver(unsigned message, const QPoint& at) {
    if (callback_) callback_(message);
    if (message == WM_RBUTTONDOWN && menu_) OpenTrayMenu(menu_, at);
  }

  // A button's press or release as the X server reports it: the core event, or XInput 2's
  // (which Qt selects where the server has it).
  struct Press {
    xcb_window_t window = 0;
    unsigned button = 0;
    xcb_timestamp_t time = 0;
  };
  // XInput 2's device event (XI_ButtonPress) as xcb hands it over, with xcb's full sequence
  // number after the first 32 bytes; the fields up to the window are all that is read.
  struct XiDeviceEvent {
    uint8_t response_type;
    uint8_t extension;
    uint16_t sequence;
    uint32_t length;
    uint16_t event_type;
    uint16_t deviceid;
    xcb_timestamp_t time;
    uint32_t detail;
    xcb_window_t root;
    xcb_window_t event;
  };
  static constexpr uint16_t kXiButtonPress = 4;
  static constexpr uint16_t kXiButtonRelease = 5;

  static bool ReadButton(const void* message, Press* press, bool* release) {
    const auto* event = static_cast<const xcb_generic_event_t*>(message);
    const uint8_t type = event->response_type & 0x7f;
    if (type == XCB_BUTTON_PRESS || type == XCB_BUTTON_RELEASE) {
      const auto* core = static_cast<const xcb_button_press_event_t*>(message);
      *press = {core->event, core->detail, core->time};
      *release = type == XCB_BUTTON_RELEASE;
      return true;
    }
    if (type != XCB_GE_GENERIC) return false;
    const auto* xi = static_cast<const XiDeviceEvent*>(message);
    if (xi->event_type != kXiButtonPress && xi->event_type != kXiButtonRelease) return false;
    *press = {xi->event, xi->detail, xi->time};
    *release = xi->event_type == kXiButtonRelease;
    return true;
  }

  // Qt's icon in an XEmbed tray is a window of its own, which Qt blocks, as every window of the
  // program, while a modal dialog is open: its clicks never arrive. Windows hands the tray's
  // clicks to the program whatever dialog is open, so while Qt blocks the icon they are taken
  // from the X events themselves.
  class BlockedClicks : public QObject, public QAbstractNativeEventFilter {
   public:
    void Watch(SystemTrayIcon* tray) {
      tray_ = tray;
      if (icon_) return;
      for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (qstrcmp(widget->metaObject()->className(), "QSystemTrayIconSys") != 0) continue;
        icon_ = widget;
        if (QWindow* window = widget->windowHandle()) window->installEventFilter(this);
        blocked_ = QGuiApplication::modalWindow() != nullptr;
        QCoreApplication::instance()->installNativeEventFilter(this);
        return;
      }
    }

    bool eventFilter(QObject* watched, QEvent* event) override {
      if (event->type() == QEvent::WindowBlocked) blocked_ = true;
      if (event->type() == QEvent::WindowUnblocked) blocked_ = false;
      return QObject::eventFilter(watched, event);
    }

    bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr*) override {
      if (!blocked_ || !icon_ || eventType != "xcb_generic_event_t") return false;
      Press press;
      bool release = false;
      if (!ReadButton(message, &press, &release) || press.window != static_cast<xcb_window_t>(icon_->internalWinId())) {
        return false;
      }
      // A click taken here stays away from Qt: its press (reported twice by XInput 2, for the
      // master pointer and for the device) and its release would close the menu it opened.
      if (release) return lastPress_.time != 0 && press.button == lastPress_.button;
      if (press.time == lastPress_.time && press.button == lastPress_.button) return true;
      if (QApplication::activePopupWidget()) return false;  // Qt gives this click to the popup
      lastPress_ = press;
      if (press.button == 3) {
        lastLeftPress_ = 0;
        tray_->Deliver(WM_RBUTTONDOWN, QCursor::pos());
      } else if (press.button == 1) {
        // The second press within the double-click time is the double click, as Qt reports it.
        const auto interval =
            static_cast<xcb_timestamp_t>(QGuiApplication::styleHints()->mouseDoubleClickInterval());
        const bool second = lastLeftPress_ != 0 && press.time - lastLeftPress_ <= interval;
        lastLeftPress_ = second ? 0 : press.time;
        tray_->Deliver(second ? WM_LBUTTONDBLCLK : WM_LBUTTONDOWN, QCursor::pos());
      }
      return true;
    }

   private:
    SystemTrayIcon* tray_ = nullptr;
    QPointer<QWidget> icon_;
    bool blocked_ = false;
    xcb_timestamp_t lastLeftPress_ = 0;
    Press lastPress_;
  };

  QSystemTrayIcon icon_;  // first: Qt chooses its road as it is made
  const bool statusNotifier_;
  QPointer<QMenu> menu_;
  std::unique_ptr<QMenu> noMenu_;
  bool added_ = false;
  std::function<void(unsigned)> callback_;
  BlockedClicks blockedClicks_;
};

// Closes its window once it has been exposed for the time.
class ShownTimer : public QObject {
 public:
  ShownTimer(QWidget* window, int shownMs) : QObject(window), window_(window), shownMs_(shownMs) {
    timer_.setSingleShot(true);
    timer_.setTimerType(Qt::PreciseTimer);
    QObject::connect(&timer_, &QTimer::timeout, this, [this] {
      if (window_->underMouse()) {
        timer_.start(kUnderPointerRetryMs);
        return;
      }
      window_->close();
    });
    window_->createWinId();
    QWindow* handle = window_->windowHandle();
    if (handle && handle->isExposed()) {
      timer_.start(shownMs_);
    } else if (handle) {
      handle->installEventFilter(this);
    }
  }

  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Expose && !timer_.isActive() && window_->windowHandle()->isExposed()) {
      timer_.start(shownMs_);
    }
    return QObject::eventFilter(watched, event);
  }

 private:
  static constexpr int kUnderPointerRetryMs = 250;
  QWidget* window_;  // the parent
  const int shownMs_;
  QTimer timer_;
};

}  // namespace

void CloseOnceShownFor(QWidget* window, int shownMs) {
  if (window) new ShownTimer(window, shownMs);  // owned by the window
}

bool StatusNotifierHostRegistered(const QDBusConnection& bus) {
  if (!bus.isConnected()) return false;
  QDBusMessage get = QDBusMessage::createMethodCall(QLatin1String(kWatcherService), QLatin1String(kWatcherPath),
                                                    QStringLiteral("org.freedesktop.DBus.Properties"),
                                                    QStringLiteral("Get"));
  get << QString::fromLatin1(kWatcherService) << QStringLiteral("IsStatusNotifierHostRegistered");
  const QDBusMessage reply = bus.call(get, QDBus::Block, kWatcherAnswerMs);
  if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return false;
  return qvariant_cast<QDBusVariant>(reply.arguments().constFirst()).variant().toBool();
}

std::unique_ptr<TrayIcon> CreateSystemTrayIcon() { return std::make_unique<SystemTrayIcon>(); }

QRect TrayMenuRect(const QPoint& at, const QSize& size, const QRect& area) {
  // Windows' right-aligned menu ends just left of the pointer, and one opened upwards just
  // above it; here one that turns to the right starts just right of it too, so the button's
  // release never lands on the menu.
  QRect menu(QPoint(0, 0), size);
  menu.moveRight(at.x() - 1);
  if (menu.left() < area.left()) menu.moveLeft(at.x() + 1);
  menu.moveTop(at.y());
  if (menu.bottom() > area.bottom()) menu.moveBottom(at.y() - 1);
  return FitInArea(menu, area);
}

void OpenTrayMenu(QMenu* menu, const QPoint& at) {
  if (!menu) return;
  QScreen* screen = QGuiApplication::screenAt(at);
  if (!screen) screen = QGuiApplication::primaryScreen();
  if (!screen) return;
  const QRect area = screen->availableGeometry();
  menu->ensurePolished();
  const QSize size = menu->sizeHint();
  menu->popup(TrayMenuRect(at, size, area).topLeft());
  // A menu that changed its entries as it opened (aboutToShow) goes where its new size fits.
  if (menu->isVisible() && menu->size() != size) menu->move(TrayMenuRect(at, menu->size(), area).topLeft());
}
