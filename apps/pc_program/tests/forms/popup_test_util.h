// The popup's tests: a string table of their own, and popups answered from a timer.
#pragma once

#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QTimer>

#include <cstdlib>
#include <functional>

#include "forms/select_popup_dlg.h"
#include "text/string_table.h"

namespace popup_test {

// The captions' texts, in the default language (0).
inline const char* const kOk = "확인";
inline const char* const kCancel = "취소";
inline const char* const kYes = "예";
inline const char* const kNo = "아니요";

inline void LoadStringTable() {
  const char* sandbox = std::getenv("ZELNOR_TEST_SANDBOX");
  QString dir = QString::fromStdString(sandbox ? sandbox : ::testing::TempDir());
  QDir().mkpath(dir);
  QString path = dir + "/popup_string_table.xml";
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
  f.write(QStringLiteral(
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<data-set>\n"
              "<record><ID>T00001</ID><korean>%1</korean><english>OK</english></record>\n"
              "<record><ID>T00002</ID><korean>%2</korean><english>Cancel</english></record>\n"
              "<record><ID>T00003</ID><korean>%3</korean><english>Yes</english></record>\n"
              "<record><ID>T00004</ID><korean>%4</korean><english>No</english></record>\n"
              "</data-set>\n")
              .arg(kOk, kCancel, kYes, kNo)
              .toUtf8());
  f.close();
  ASSERT_TRUE(GetAppStringTable().InitStringTable(path));
}

// Runs `answer` on the open popup once the modal loop runs.
inline void WhenShown(std::function<void(CSelectPopupDlg&)> answer) {
  QTimer::singleShot(0, [answer] {
    auto* popup = qobject_cast<CSelectPopupDlg*>(QApplication::activeModalWidget());
    if (!popup) {
      ADD_FAILURE() << "no popup open";
      return;
    }
    answer(*popup);
  });
}

}  // namespace popup_test
