#include "shell/tray_icon.h"

#include <QCursor>
#include <QGuiApplication>
#include <QMenu>
#include <QPointer>
#include <QScreen>
#include <QSystemTrayIcon>

#include "dbgout/dbgout.h"
#include "shell/window_place.h"

namespace {

// The desktop's tray through QSystemTrayIcon. Where the desktop has neither a status-notifier
// host nor an XEmbed tray, Add fails (logged) and the rest does nothing visible.
// The menu is never handed to QSystemTrayIcon: on an XEmbed tray Qt opens it before the
// program hears of the click, with the entries and the size of the click before.
class SystemTrayIcon : public TrayIcon {
 public:
  SystemTrayIcon() {
    QObject::connect(&icon_, &QSystemTrayIcon::activated, [this](QSystemTrayIcon::ActivationReason reason) {
      unsigned message = 0;
      switch (reason) {
        case QSystemTrayIcon::Trigger: message = WM_LBUTTONDOWN; break;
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
    icon_.showMessage(title, text, QSystemTrayIcon::Information, BalloonShowMs(timeoutMs));
    return QSystemTrayIcon::supportsMessages();
  }

  void SetContextMenu(QMenu* menu) override { menu_ = menu; }

  void SetCallback(std::function<void(unsigned)> callback) override { callback_ = std::move(callback); }

 private:
  QSystemTrayIcon icon_;
  QPointer<QMenu> menu_;
  bool added_ = false;
  std::function<void(unsigned)> callback_;
};

}  // namespace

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
