// The tray and USB check tests: a string table whose texts name their keys, popups answered
// as they open, and the connected tablet set and cleared.
#pragma once

#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QTimer>

#include <cstdlib>
#include <functional>
#include <ostream>
#include <vector>

#include "app/pc_program_app.h"
#include "forms/select_popup_dlg.h"
#include "text/string_table.h"

// Failures show texts as texts.
inline void PrintTo(const QString& text, std::ostream* os) { *os << '"' << text.toStdString() << '"'; }

namespace tray_test {

// Each key's text (default language).
struct Entry {
  const char* key;
  const char* text;
};
inline const Entry kTexts[] = {
    {"T00001", "OK"},
    {"T00002", "Cancel"},
    {"T00003", "Yes"},
    {"T00004", "No"},
    {"T00008", "No device connected"},
    {"T00012", "Disconnect"},
    {"T00015", "Option"},
    {"T00016", "Display Setting"},
    {"T00017", "Information"},
    {"T00020", "[PC PROGRAM]"},
    {"T00048", "Exit"},
    {"T00049", "Exit the program?"},
    {"T00051", "Running ([CLIENT_NAME]) in the tray"},
    {"T00187", "Google Account"},
    {"T00318", "Android USB driver missing"},
    {"T00319", "Apple USB driver missing"},
};

inline QString SandboxDir() {
  const char* sandbox = std::getenv("ZELNOR_TEST_SANDBOX");
  QString dir = QString::fromStdString(sandbox ? sandbox : ::testing::TempDir());
  QDir().mkpath(dir);
  return dir;
}

inline void LoadStringTable() {
  QString xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<data-set>\n";
  for (const Entry& e : kTexts) {
    xml += QStringLiteral("<record><ID>%1</ID><korean>%2</korean><english>%2</english></record>\n")
               .arg(e.key, e.text);
  }
  xml += "</data-set>\n";
  const QString path = SandboxDir() + "/tray_string_table.xml";
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
  f.write(xml.toUtf8());
  f.close();
  ASSERT_TRUE(GetAppStringTable().InitStringTable(path));
}

inline QString T(const char* key) { return GetAppStringTable().GetString(QString::fromLatin1(key)); }

inline void SetConnected(const QString& name, bool overUsb = false) {
  theApp.m_ConnectedDeviceInfo.m_bConnected = 1;
  theApp.m_ConnectedDeviceInfo.m_bOverUsb = overUsb ? 1 : 0;
  theApp.m_ConnectedDeviceInfo.m_strDeviceName = name;
}

inline void SetDisconnected() {
  theApp.m_ConnectedDeviceInfo.m_bConnected = 0;
  theApp.m_ConnectedDeviceInfo.m_bOverUsb = 0;
  theApp.m_ConnectedDeviceInfo.m_strDeviceName.clear();
}

// Answers every CSelectPopupDlg that opens while it lives, recording its message; `answer`
// (may be null) runs on each before it is closed with the given button.
class PopupAnswerer {
 public:
  explicit PopupAnswerer(bool ok = true, std::function<void(int index)> answer = nullptr)
      : ok_(ok), answer_(std::move(answer)) {
    timer_.setInterval(0);
    QObject::connect(&timer_, &QTimer::timeout, [this] {
      auto* popup = qobject_cast<CSelectPopupDlg*>(QApplication::activeModalWidget());
      if (!popup || !popup->isVisible()) return;
      messages.push_back(popup->m_sMessage);
      if (answer_) answer_(static_cast<int>(messages.size()) - 1);
      if (ok_) popup->OnBnClickedButtonOk();
      else popup->OnBnClickedButtonCancel();
    });
    timer_.start();
  }

  std::vector<QString> messages;

 private:
  bool ok_;
  std::function<void(int)> answer_;
  QTimer timer_;
};

}  // namespace tray_test
