// Shared by the forms' tests: a small string table (Korean and English columns), a parent
// window for sub-forms, a stand-in main window that records the messages posted to it, and
// the fake core reset around each test.
#pragma once

#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QTimer>

#include <cstdlib>
#include <functional>
#include <initializer_list>
#include <memory>
#include <utility>
#include <vector>

#include "app/pc_program_app.h"
#include "fake_zelnorlib/fake_zelnorlib.h"
#include "../forms/popup_test_util.h"
#include "forms/select_popup_dlg.h"
#include "main_dlg/main_dlg.h"
#include "text/string_table.h"
#include "um_messages.h"

namespace forms_test {

namespace fakecore = zelnor::testing::fakecore;

// Korean text of a key is "ko:<key>", English "en:<key>".
inline QString Ko(const char* key) { return QStringLiteral("ko:%1").arg(QLatin1String(key)); }
inline QString En(const char* key) { return QStringLiteral("en:%1").arg(QLatin1String(key)); }

// One record of the table: the key with its Korean and English texts.
inline QString TableRecord(const QString& key, const QString& korean, const QString& english) {
  return QStringLiteral("<record><ID>%1</ID><korean>%2</korean><english>%3</english></record>\n")
      .arg(key, korean, english);
}

// Writes a string table of the keys (Ko and En texts) and the extra records into the test's
// sandbox as `fileName`, loads it and selects Korean. Loading adds to what the process has
// loaded before; it never takes keys away.
inline void LoadKeyTable(const char* fileName, std::initializer_list<const char*> keys,
                         const QString& extraRecords = QString()) {
  const char* sandbox = std::getenv("ZELNOR_TEST_SANDBOX");
  const QString dir = QString::fromStdString(sandbox ? sandbox : ::testing::TempDir());
  QDir().mkpath(dir);
  const QString path = dir + "/" + QLatin1String(fileName);
  QString xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<data-set>\n";
  for (const char* key : keys) xml += TableRecord(QLatin1String(key), Ko(key), En(key));
  xml += extraRecords + "</data-set>\n";
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
  f.write(xml.toUtf8());
  f.close();
  ASSERT_TRUE(GetAppStringTable().InitStringTable(path));
  ASSERT_TRUE(GetAppStringTable().SetLanguage(0));
}

inline void LoadStringTable() {
  LoadKeyTable("forms_string_table.xml",
               {"T00001", "T00002", "T00003", "T00004", "T00006", "T00008", "T00012", "T00013", "T00018",
                "T00019", "T00087", "T00105", "T00106", "T00107", "T00126A", "T00126B", "T00185", "T00186",
                "T00190", "T00191", "T00192", "T00194", "T00195", "T00196", "T00202", "T00203", "T00204", "T00250",
                "T00251"});
}

// Records the UM_* messages that reach it, then lets the window handle them as usual.
class MessageRecorder : public QObject {
 public:
  std::vector<std::pair<UINT, LPARAM>> messages;

 protected:
  bool eventFilter(QObject*, QEvent* event) override {
    if (CUmEvent::Is(event)) {
      auto* um = static_cast<CUmEvent*>(event);
      messages.emplace_back(um->Message(), um->LParam());
    }
    return false;
  }
};

// A main window (no window of its own made) registered with the application object.
class FakeMainWindow {
 public:
  FakeMainWindow() : wnd_(std::make_unique<CZelnorPCProgramDlg>(nullptr)) {
    wnd_->installEventFilter(&recorder_);
    theApp.SetMainWnd(wnd_.get());
  }
  ~FakeMainWindow() { theApp.SetMainWnd(nullptr); }
  std::vector<std::pair<UINT, LPARAM>>& Messages() { return recorder_.messages; }
  CZelnorPCProgramDlg& Window() { return *wnd_; }

 private:
  MessageRecorder recorder_;
  std::unique_ptr<CZelnorPCProgramDlg> wnd_;
};

// The application object's tablet and Google state back to "nothing", the fake core fresh.
class FormsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fakecore::Reset();
    LoadStringTable();
    ResetApp();
  }
  void TearDown() override {
    ResetApp();
    fakecore::Reset();
  }
  static void ResetApp() {
    theApp.m_ConnectedDeviceInfo.m_bConnected = 0;
    theApp.m_ConnectedDeviceInfo.m_bOverUsb = 0;
    USER_SETTING_INFO& s = theApp.m_UserSetting.m_UserSetting;
    s.GoogleLoggedIn = 0;
    s.NetworkConnected = 0;
    s.GoogleAutoLogin = 0;
    s.GoogleEmail[0] = 0;
    s.GoogleAccessTokenInfo[0] = 0;
    theApp.m_arrLocalIPv4.clear();
  }
  static std::vector<fakecore::Call> Requests(int type) { return fakecore::CallsOf("ZelnorLibUIRequest", type); }
};

// Runs `answer` on the open popup once the modal loop runs.
using popup_test::WhenShown;

// Dark text of a web page (not the white page alone): the page has been drawn.
inline bool ShowsText(const QImage& image) {
  int dark = 0;
  for (int y = 0; y < image.height(); y += 2)
    for (int x = 0; x < image.width(); x += 2)
      if (qGray(image.pixel(x, y)) < 110) ++dark;
  return dark > 200;
}

}  // namespace forms_test
