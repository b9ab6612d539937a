#include "shell/tray_icon.h"

#include <QCursor>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QGuiApplication>
#include <QMenu>
#include <QPointer>
#include <QScreen>
#include <QSystemTrayIcon>

#include "dbgout/dbgout.h"
#include "shell/window_place.h"

#include <memory>
#include <utility>

namespace {

constexpr char kWatcherService[] = "org.kde.StatusNotifierWatcher";
constexpr char kWatcherPath[] = "/StatusNotifierWatcher";
constexpr int kWatcherAnswerMs = 5000;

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
      : statusNotifier_(PlatformHasStatusNotifierRoad() && StatusNotifierHostRegistered(QDBusConnection::sessionBus())) {
    DbgOut(DBG_UI, DBG_INFO, "SystemTrayIcon::SystemTrayIcon", __LINE__, 0, L"Tray road: %s",
           statusNotifier_ ? L"status notifier" : L"XEmbed");
    QObject::connect(&icon_, &QSystemTrayIcon::activated, [this](QSystemTrayIcon::ActivationReason reason) {
      unsigned message = 0;
      switch (reason) {
        // A host's activation is all a click or a double click gives: it shows the window.
        case QSystemTrayIcon::Trigger: message = statusNotifier_ ? WM_LBUTTONDBLCLK : WM_LBUTTONDOWN; break;
        case QSystemTrayIcon::DoubleClick: message = WM_LBUTTONDBLCLK; break;
        case QSystemTrayIcon::Context: message = WM_RBUTTONDOWN; break;
        default: return;  // the middle button: Windows sent nothing we act on
      }
      const QPoint at = QCursor::pos();
      if (callback_) callback_(message);
      if (message == WM_RBUTTONDOWN && menu_) OpenTrayMenu(menu_, at);
    });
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
      // The host shows the balloon's icon in place of the item's for the balloon's time: the
      // icon shown already, not Qt's information bulb. The daemon times it as asked.
      icon_.showMessage(title, text, icon_.icon(), shownMs);
    } else {
      icon_.showMessage(title, text, QSystemTrayIcon::Information, CoarseTimerMsFor(shownMs));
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
  QSystemTrayIcon icon_;  // first: Qt chooses its road as it is made
  const bool statusNotifier_;
  QPointer<QMenu> menu_;
  std::unique_ptr<QMenu> noMenu_;
  bool added_ = false;
  std::function<void(unsigned)> callback_;
};

}  // namespace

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
