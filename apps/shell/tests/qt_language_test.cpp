// Qt's own texts follow the program's language: its standard dialogs, open or opened later,
// speak the language last chosen, and English brings back Qt's own texts.
#include "shell/qt_language.h"

#include <QCoreApplication>
#include <QFileDialog>
#include <QLabel>

#include <gtest/gtest.h>

namespace {

QString SaveAs() { return QCoreApplication::translate("QFileDialog", "Save As"); }

// The file dialog's name label, as the user reads it.
QString NameLabel(const QFileDialog& dialog) {
  for (const QLabel* label : dialog.findChildren<QLabel*>()) {
    if (label->objectName() == QLatin1String("fileNameLabel")) return label->text();
  }
  return {};
}

TEST(QtLanguage, StandardDialogsSpeakTheLanguageLastChosen) {
  QFileDialog open;
  open.setOption(QFileDialog::DontUseNativeDialog);
  open.setAcceptMode(QFileDialog::AcceptSave);
  // Each language after another: nothing of the one before stays.
  const struct {
    UiLanguage language;
    const char* saveAs;
    const char* nameLabel;
  } cases[] = {
      {UiLanguage::kKorean, "다른 이름으로 저장", "파일 이름(&N):"},
      {UiLanguage::kJapanese, "名前を付けて保存", "ファイル名(&N):"},
      {UiLanguage::kEnglish, "Save As", "File &name:"},
      {UiLanguage::kJapanese, "名前を付けて保存", "ファイル名(&N):"},
      {UiLanguage::kKorean, "다른 이름으로 저장", "파일 이름(&N):"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.saveAs);
    ASSERT_TRUE(UseQtLanguage(c.language)) << "Qt's translations are installed (install-deps)";
    EXPECT_EQ(SaveAs(), QString::fromUtf8(c.saveAs));
    // An open dialog is told of the change.
    QCoreApplication::processEvents();
    EXPECT_EQ(NameLabel(open), QString::fromUtf8(c.nameLabel));
    QFileDialog later;
    later.setOption(QFileDialog::DontUseNativeDialog);
    EXPECT_EQ(NameLabel(later), QString::fromUtf8(c.nameLabel));
  }
  EXPECT_TRUE(UseQtLanguage(UiLanguage::kEnglish));
  EXPECT_EQ(SaveAs(), QStringLiteral("Save As"));
}

}  // namespace
