// The plain message box: a handler takes the texts while set; without one the real box shows
// the text under the application's name with one OK button, and OK gives IDOK (1).
#include "shell/message_box.h"

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>

#include <gtest/gtest.h>

#include <vector>

namespace {

TEST(MessageBox, AHandlerTakesTheTextsUntilTheRealBoxIsBack) {
  std::vector<QString> texts;
  SetMessageBoxHandler([&texts](const QString& text) {
    texts.push_back(text);
    return 7;
  });
  EXPECT_EQ(AfxMessageBox("one"), 7);
  EXPECT_EQ(texts, std::vector<QString>{"one"});

  SetMessageBoxHandler({});
  QApplication::setApplicationName("shell_tests");
  bool seen = false;
  QTimer::singleShot(0, [&seen] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    ASSERT_NE(box, nullptr);
    seen = true;
    EXPECT_EQ(box->text(), "two");
    EXPECT_EQ(box->windowTitle(), "shell_tests");
    EXPECT_EQ(box->icon(), QMessageBox::Warning);
    EXPECT_EQ(box->buttons().size(), 1);
    box->button(QMessageBox::Ok)->click();
  });
  EXPECT_EQ(AfxMessageBox("two"), 1);
  EXPECT_TRUE(seen);
  EXPECT_EQ(texts.size(), 1u);
}

}  // namespace
