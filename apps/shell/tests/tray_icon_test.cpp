// The desktop's tray through QSystemTrayIcon, where there is none (offscreen).
#include "shell/tray_icon.h"

#include <QSystemTrayIcon>

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "log_capture.h"
#include "shell/icon_resource.h"

namespace {

// Where there is no tray, Add fails and says so.
TEST(SystemTrayIcon, WithoutADesktopTrayAddFailsAndIsLogged) {
  std::unique_ptr<TrayIcon> tray = CreateSystemTrayIcon();
  ASSERT_NE(tray, nullptr);
  if (QSystemTrayIcon::isSystemTrayAvailable()) GTEST_SKIP() << "this desktop has a tray";
  zelnor_test::LogCapture log;
  EXPECT_FALSE(tray->Add(LoadIconResource(128), "tip"));
  EXPECT_NE(log.Stop().find("The desktop has no system tray."), std::string::npos);
  EXPECT_FALSE(tray->ShowBalloon("t", "x", 500));
  EXPECT_FALSE(tray->SetIcon(LoadIconResource(128), 128));
  EXPECT_FALSE(tray->Delete());
}

}  // namespace
