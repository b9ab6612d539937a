#include "shell/tray_icon.h"

#include <QMenu>
#include <QSystemTrayIcon>

#include "dbgout/dbgout.h"

namespace {

// The desktop's tray through QSystemTrayIcon. Where the desktop has neither a status-notifier
// host nor an XEmbed tray, Add fails (logged) and the rest does nothing visible.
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
      if (callback_) callback_(message);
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
    icon_.showMessage(title, text, QSystemTrayIcon::Information, timeoutMs);
    return QSystemTrayIcon::supportsMessages();
  }

  void SetContextMenu(QMenu* menu) override { icon_.setContextMenu(menu); }

  void SetCallback(std::function<void(unsigned)> callback) override { callback_ = std::move(callback); }

 private:
  QSystemTrayIcon icon_;
  bool added_ = false;
  std::function<void(unsigned)> callback_;
};

}  // namespace

std::unique_ptr<TrayIcon> CreateSystemTrayIcon() { return std::make_unique<SystemTrayIcon>(); }
