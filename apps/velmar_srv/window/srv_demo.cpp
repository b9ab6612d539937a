// The server under the demo switch (ZELNOR_PC_DEMO, shell/demo_output.h): the tray's state
// printed as the program sets it, a picture of every window at its first show, and pictures of
// the main window in each language and once a tablet is connected.
#include <utility>

#include "shell/demo_output.h"
#include "shell/tray_icon.h"
#include "srv_dlg.h"

namespace {

// Prints what the program sets on the tray, then hands it to the desktop's tray. A display
// without a tray host (the Xorg dummy server) still gets the program's state printed: the
// icon counts as added, so the program goes on setting it.
class DemoTrayIcon : public TrayIcon {
 public:
  explicit DemoTrayIcon(std::unique_ptr<TrayIcon> tray) : tray_(std::move(tray)) {}

  bool Add(const QIcon& icon, const QString& toolTip) override {
    const bool shown = tray_->Add(icon, toolTip);
    toolTip_ = toolTip;
    DemoLine(QStringLiteral("tray: added (%1), the program icon, tip \"%2\"")
                 .arg(shown ? QStringLiteral("shown") : QStringLiteral("this display has no tray host"),
                      Escaped(toolTip)));
    return true;
  }
  bool Delete() override {
    DemoLine(QStringLiteral("tray: removed"));
    return tray_->Delete();
  }
  bool SetIcon(const QIcon& icon, int iconId) override {
    if (iconId != iconId_) DemoLine(QStringLiteral("tray: icon %1").arg(iconId));
    iconId_ = iconId;
    return tray_->SetIcon(icon, iconId);
  }
  bool SetToolTip(const QString& toolTip) override {
    if (toolTip != toolTip_) DemoLine(QStringLiteral("tray: tip \"%1\"").arg(Escaped(toolTip)));
    toolTip_ = toolTip;
    return tray_->SetToolTip(toolTip);
  }
  bool ShowBalloon(const QString& title, const QString& text, int timeoutMs) override {
    if (!text.isEmpty()) {
      DemoLine(QStringLiteral("tray: balloon \"%1\": \"%2\" (%3 ms)").arg(title, Escaped(text)).arg(timeoutMs));
    }
    return tray_->ShowBalloon(title, text, timeoutMs);
  }
  void SetContextMenu(QMenu* menu) override { tray_->SetContextMenu(menu); }
  void SetCallback(std::function<void(unsigned)> callback) override { tray_->SetCallback(std::move(callback)); }

 private:
  static QString Escaped(QString text) { return text.replace(QLatin1Char('\n'), QStringLiteral("\\n")); }

  std::unique_ptr<TrayIcon> tray_;
  int iconId_ = -1;
  QString toolTip_;
};

}  // namespace

void CVelmar_SrvDlg::StartDemo() {
  if (!DemoEnabled()) return;
  if (!m_pTray) m_pTray = CreateSystemTrayIcon();
  m_pTray = std::make_unique<DemoTrayIcon>(std::move(m_pTray));
  DemoPictureFirstShows(QStringLiteral("server-"));
}

void CVelmar_SrvDlg::DemoLanguagePictures() {
  if (!DemoEnabled()) return;
  const uint32_t user = m_Opt_Language;
  const std::pair<uint32_t, const char*> languages[] = {
      {VELMAR_LANGUAGE_ENGLISH, "en"}, {VELMAR_LANGUAGE_KOREAN, "ko"}, {VELMAR_LANGUAGE_JAPANESE, "ja"}};
  for (const auto& [code, iso] : languages) {
    m_Opt_Language = code;
    UpdateLanguageTexts();
    DemoScreenshot(this, QStringLiteral("server-main-") + QLatin1String(iso));
  }
  m_Opt_Language = user;
  UpdateLanguageTexts();
}

void CVelmar_SrvDlg::DemoConnectedPicture() {
  // Once the connection time counts.
  if (!DemoEnabled() || !m_bConnected || m_bDemoConnectedPictured) return;
  if (m_strElapsedTime.isEmpty() || m_strElapsedTime == QStringLiteral("00 : 00 : 00")) return;
  m_bDemoConnectedPictured = TRUE;
  DemoLine(QStringLiteral("main window: status \"%1\", connected %2, %3")
               .arg(StatusText(), m_strElapsedTime, m_strDataSize));
  DemoScreenshot(this, QStringLiteral("server-main-connected"));
}
