// main of the GUI tests (zelnor_add_gtest's QT option): one QApplication for the whole
// binary, made after GoogleTest has read its flags.
//   default                        QT_QPA_PLATFORM=offscreen
//   ZELNOR_QT_DISPLAY=xorg         a private Xorg with the dummy driver, through xcb
//   ZELNOR_QT_DISPLAY=inherit      the X display in $DISPLAY (a parent test's), through xcb
//   ZELNOR_QT_SCREENS=<file>       offscreen, with the screens that file lists (Qt's offscreen
//                                  configuration: {"screens": [{"name", "x", "y", "width", "height"}]})
// Qt's runtime folder is the test's own ($ZELNOR_RUNTIME_DIR).
#include <QApplication>
#include <QTest>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "xorg_dummy.h"

namespace {

// Qt Test's checks (QCOMPARE, QVERIFY, QTRY_...) outside QTest::qExec only set a flag and return
// from the function: the test would pass. The first test that sets it fails here; wait with
// qt_wait.h instead.
class QtTestChecks : public ::testing::EmptyTestEventListener {
  void OnTestEnd(const ::testing::TestInfo&) override {
    if (reported_ || !QTest::currentTestFailed()) return;
    reported_ = true;
    ADD_FAILURE() << "a Qt Test check (QCOMPARE, QVERIFY, QTRY_...) failed in this test; GoogleTest "
                     "tests check with GoogleTest's assertions and wait with qt_wait.h";
  }
  bool reported_ = false;
};

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (const char* run = std::getenv("ZELNOR_RUNTIME_DIR")) {
    ::chmod(run, 0700);  // Qt refuses a runtime folder others may read
    ::setenv("XDG_RUNTIME_DIR", run, 1);
  }
  const char* display = std::getenv("ZELNOR_QT_DISPLAY");
  if (display && std::string(display) == "xorg") {
    if (zelnor::testing::XorgDummy::Start() < 0) {
      std::fprintf(stderr, "qt_test_main: the Xorg dummy server did not start\n");
      return 1;
    }
    ::setenv("QT_QPA_PLATFORM", "xcb", 1);
  } else if (display && std::string(display) == "inherit") {
    ::setenv("QT_QPA_PLATFORM", "xcb", 1);
  } else if (const char* screens = std::getenv("ZELNOR_QT_SCREENS"); screens && *screens) {
    ::setenv("QT_QPA_PLATFORM", (std::string("offscreen:configfile=") + screens).c_str(), 1);
  } else {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  }
  // The web engine refuses to run as root inside its sandbox.
  if (::geteuid() == 0) {
    ::setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 1);
    std::fprintf(stderr, "qt_test_main: running as root, web engine sandbox off\n");
  }
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  QApplication app(argc, argv);
  ::testing::UnitTest::GetInstance()->listeners().Append(new QtTestChecks);  // gtest owns it
  return RUN_ALL_TESTS();
}
