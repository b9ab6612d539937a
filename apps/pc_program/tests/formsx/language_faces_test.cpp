// The Home and Option forms in each language of the shipped string table: every text they draw
// is in that language's face, and a picture of each is saved for a person to look at.
#include <QComboBox>
#include <QCoreApplication>
#include <QFontInfo>
#include <QScrollBar>
#include <QTest>

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include "controls/gdip_button.h"
#include "controls/xstatic.h"
#include "forms/home_form_dlg.h"
#include "forms/option_form_dlg.h"
#include "forms_test_util.h"
#include "screenshot.h"
#include "skin/dialog_templates.h"
#include "win_ui.h"

namespace {

using namespace forms_test;

// Runs two form tests once for each language case, against the string table that lies beside the
// test program. The fixture loads the table and writes the case's code into the program's shared
// state, which is why the forms are built only afterwards, and teardown puts that state back to
// language 0. Each test builds a form, grabs it as a picture with a checklist, and then walks its
// child widgets comparing the font family Qt really resolved with the names the case accepts.
struct LanguageCase {
  unsigned code;
  const char* tag;
  // The names the face's family goes by (fontconfig gives the Latin or the native one).
  std::vector<QString> families;
  const char* look;  // what a person should see of the script
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// LanguageCase. With it, a failing case is reported as "ja" and not as a dump of the struct's
// bytes.
void PrintTo(const LanguageCase& c, std::ostream* os) { *os << c.tag; }

class LanguageFaces : public FormsTest, public ::testing::WithParamInterface<LanguageCase> {
 protected:
  // A failed ASSERT here keeps the test body from running, so no form is built on a table that did
  // not load. The base set-up runs first, and the language is selected only once the table is in
  // memory.
  void SetUp() override {
    FormsTest::SetUp();
    ASSERT_TRUE(GetAppStringTable().InitStringTable(QCoreApplication::applicationDirPath() +
                                                    "/string/string_table.xml"));
    ASSERT_TRUE(GetAppStringTable().SetLanguage(GetParam().code));
    // The first field of each entry is the same code that the cases carry (0, 1, 2), so whichever
    // case runs, its language is in this list.
    theApp.m_arrLanguageCode = {{0, QString::fromUtf8("한국어"), QString::fromUtf8("대한민국"), "korean", "ko"},
                                {1, "English", "USA", "english", "en"},
                                {2, QString::fromUtf8("日本語"), QString::fromUtf8("日本"), "japanese", "ja"}};
    theApp.m_UserSetting.m_UserSetting.Language = static_cast<uint8_t>(GetParam().code);
  }
  // The table and theApp outlive a single test, so the language goes back to 0 and the list is
  // emptied before the base class tears down. Otherwise a later test in the same process would
  // start in this case's language.
  void TearDown() override {
    GetAppStringTable().SetLanguage(0);
    theApp.m_UserSetting.m_UserSetting.Language = 0;
    theApp.m_arrLanguageCode.clear();
    FormsTest::TearDown();
  }

  // Every label, caption and list of the form that shows a text uses the language's face.
  void ExpectLanguageFace(QWidget& form) {
    // Counts the texts checked. Without the minimum at the end, a form that drew nothing would
    // pass, because the loops would have nothing to compare.
    int seen = 0;
    auto expect = [&](const QFont& font, const QString& text) {
      // QFontInfo reports the family that was matched on this machine, whereas QFont would only
      // repeat the family asked for. A missing font that got substituted therefore shows up here.
      const QString family = QFontInfo(font).family();
      const auto& want = GetParam().families;
      EXPECT_TRUE(std::find(want.begin(), want.end(), family) != want.end())
          << "\"" << text.toStdString() << "\" is drawn in " << family.toStdString();
      ++seen;
    };
    // findChildren searches the whole tree below the form, so labels on nested pages are included.
    // The font compared is the label's own caption font, not the widget's font().
    for (CxStatic* label : form.findChildren<CxStatic*>()) {
      if (!label->m_sCaption.isEmpty()) expect(label->m_fontCaption, label->m_sCaption);
    }
    for (CGdipButton* button : form.findChildren<CGdipButton*>()) {
      const QString caption = zelnor::pc::GetWindowText(button);
      if (!caption.isEmpty()) expect(button->font(), caption);
    }
    for (QComboBox* list : form.findChildren<QComboBox*>()) expect(list->font(), list->currentText());
    EXPECT_GE(seen, 3) << "the form shows texts";
  }

  // The size check counts device pixels, so it holds only at a device pixel ratio of 1; at a ratio
  // of 2 the same form would grab as 1084 x 718. The checks are non-fatal, so the checklist is
  // still written after a failure.
  static void Save(const QImage& image, const std::string& name, const std::string& checklist) {
    EXPECT_EQ(image.size(), QSize(542, 359));
    const std::string path = zelnor_test::ScreenshotPath(name + ".png");
    EXPECT_TRUE(image.save(QString::fromStdString(path)));
    zelnor_test::WriteChecklist(path, checklist);
  }
};

TEST_P(LanguageFaces, HomeForm) {
  auto form = std::make_unique<CHomeFormDlg>(nullptr);
  ASSERT_TRUE(form->CreateForm(0, nullptr, QRect(0, 0, 542, 359)));
  form->show();
  // The picture is taken before the faces are checked, so it is there to look at when that check
  // fails. The tag keeps the cases apart, as in home_form_ko.png.
  Save(form->grab().toImage(), std::string("home_form_") + GetParam().tag,
       std::string("The home form with no tablet, texts of the shipped table in ") + GetParam().tag + ": " +
           GetParam().look + "\n");
  ExpectLanguageFace(*form);
}

TEST_P(LanguageFaces, OptionForm) {
  auto form = std::make_unique<COptionFormDlg>(nullptr);
  ASSERT_TRUE(form->CreateForm(IDD_OPTION_FORM, nullptr, QRect(0, 0, 542, 359)));
  form->LayoutForm();
  form->show();
  const std::string look = std::string("texts of the shipped table in ") + GetParam().tag + ": " + GetParam().look + "\n";
  Save(form->grab().toImage(), std::string("option_form_") + GetParam().tag, "The option form at its top, " + look);
  // Calls the scroll handler directly with the bar's maximum as the thumb position, as if the
  // thumb had been dragged to the bottom.
  form->OnVScroll(SB_THUMBTRACK, form->VerticalScrollBar()->maximum());
  Save(form->grab().toImage(), std::string("option_form_end_") + GetParam().tag,
       "The option form scrolled to its end (the language list last), " + look);
  ExpectLanguageFace(*form);
}

const QString kNanum[] = {"NanumGothic", QString::fromUtf8("나눔고딕")};

// The last argument names each case by its tag, giving for example
// Shipped/LanguageFaces.HomeForm/ko. Tags must therefore be unique and contain only letters,
// digits and underscores; they also become part of the picture file names.
INSTANTIATE_TEST_SUITE_P(
    Shipped, LanguageFaces,
    ::testing::Values(
        LanguageCase{0, "ko", {kNanum[0], kNanum[1]}, "Hangul in Nanum Gothic, no box in place of a character"},
        LanguageCase{1, "en", {kNanum[0], kNanum[1]}, "Latin letters in Nanum Gothic"},
        LanguageCase{2, "ja",
                     {"VL PGothic", QString::fromUtf8("VL Pゴシック")},
                     "kanji and kana in VL PGothic, no box in place of a character, kana set close as "
                     "Japanese text is (not spread out)"}),
    [](const auto& info) { return std::string(info.param.tag); });

}  // namespace
