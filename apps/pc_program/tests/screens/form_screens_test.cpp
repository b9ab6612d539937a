// Every form of the main window in English, Korean and Japanese, offscreen, as a new user sees
// it: one picture per form and language (the option form also with all its pages), the
// captions checked for what a missing text shows instead (nothing, the key, "ERROR" or the
// template's "Static"), and the drawing checked where a fault is cheap to see: frames drawn on
// all four sides, the home form's bullets level with their labels, the information form's
// buttons in one row and its card without an empty band.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QComboBox>
#include <QCoreApplication>
#include <QLabel>
#include <QPainter>
#include <QRegularExpression>
#include <QtTest/QTest>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "app/pc_program_app.h"
#include "controls/gdip_button.h"
#include "controls/image_wnd.h"
#include "controls/xstatic.h"
#include "fake_tray_icon.h"
#include "fake_zelnorlib/fake_zelnorlib.h"
#include "forms/agreement_form_dlg.h"
#include "forms/display_setting_form_dlg.h"
#include "forms/google_form_dlg.h"
#include "forms/home_form_dlg.h"
#include "forms/information_form_dlg.h"
#include "forms/option_form_dlg.h"
#include "main_dlg/main_dlg.h"
#include "screenshot.h"
#include "text/language_list.h"

namespace {

namespace fakecore = zelnor::testing::fakecore;
using zelnor::pc::GetDlgCtrlID;
using zelnor::pc::GetWindowText;

struct Language {
  unsigned code;  // index in the string table
  const char* tag;
};
void PrintTo(const Language& language, std::ostream* out) { *out << language.tag; }

// A form of the main window; its controls that show no caption on a fresh start by design;
// what a person should see in its picture.
struct FormRow {
  const char* name;
  const QMetaObject* type;
  std::vector<int> silentTexts;     // values and status lines, empty until there is something to say
  std::vector<int> pictureButtons;  // switches, radios, check boxes
  const char* look;
};

const FormRow kForms[] = {
    {"home", &CHomeFormDlg::staticMetaObject, {1047, 1048}, {},
     "A card framed on four sides: the grey not-connected tile and the no-device text, three rows\n"
     "(PC, time, data) each with its bullet level with its label, a line between labels and values\n"
     "that no value touches, the PC's name and address, a disabled Disconnect button.\n"},
    {"option", &COptionFormDlg::staticMetaObject, {}, {1052, 1059, 1062, 1068, 1069},
     "The first pages at the top of the form; the pages' picture has them all: each a blue title band\n"
     "over a white body framed left, right and at the bottom, no line broken behind a text.\n"},
    {"display_setting", &CDisplaySettingFormDlg::staticMetaObject, {}, {1059},
     "A card framed on four sides with the text (its bullet beside the first line) and the display\n"
     "settings button, below it the virtual extended display page with its band and a frame closed at the bottom.\n"},
    {"google", &CGoogleFormDlg::staticMetaObject, {1075}, {1078},
     "A panel framed on four sides: the sign-in text, the automatic sign-in choice, two buttons.\n"},
    {"information", &CInformationFormDlg::staticMetaObject, {1050}, {},
     "A card framed on four sides, the program's tile left of its name and version; a panel below\n"
     "with three buttons of one height in one row, evenly spaced.\n"},
    {"agreement", &CAgreementFormDlg::staticMetaObject, {}, {},
     "The licence page fills the form.\n"},
};

// What a text shows when the string table has none for its key: the key itself ("T" and five
// digits, some with a letter), "ERROR" (the table's answer for a missing text) or the
// template's placeholder of a label never filled.
bool IsRawKey(const QString& text) {
  static const QRegularExpression key(QStringLiteral("\\bT\\d{5}[A-Z]?\\b|\\bERROR\\b"));
  return key.match(text).hasMatch() || text == QLatin1String("Static");
}

bool Contains(const std::vector<int>& ids, int id) { return std::find(ids.begin(), ids.end(), id) != ids.end(); }

// The window's captions: labels and buttons below `root`, not inside another window nor inside
// `skip` (the main window's forms, checked one by one).
void EachCaption(QWidget* root, const std::function<void(QWidget*, const QString&)>& visit,
                 const std::function<bool(QWidget*)>& skip = {}) {
  for (QObject* child : root->children()) {
    auto* w = qobject_cast<QWidget*>(child);
    if (!w || w->isWindow() || (skip && skip(w))) continue;
    if (qobject_cast<CxStatic*>(w) || qobject_cast<QAbstractButton*>(w) || qobject_cast<QLabel*>(w)) {
      visit(w, GetWindowText(w));
    }
    if (auto* list = qobject_cast<QComboBox*>(w)) {
      for (int i = 0; i < list->count(); ++i) visit(w, list->itemText(i));
      continue;
    }
    EachCaption(w, visit, skip);
  }
}

// Checks one window's captions: none shows a raw key; every visible one has a text unless the
// row lets it be empty.
void CheckCaptions(QWidget* root, const FormRow& row, const std::function<bool(QWidget*)>& skip = {}) {
  int captions = 0;
  EachCaption(
      root,
      [&](QWidget* w, const QString& text) {
        const int id = GetDlgCtrlID(w);
        SCOPED_TRACE(::testing::Message() << w->metaObject()->className() << " " << id);
        EXPECT_FALSE(IsRawKey(text)) << text.toStdString();
        if (!w->isVisibleTo(root)) return;
        const bool silent = qobject_cast<QAbstractButton*>(w) ? Contains(row.pictureButtons, id)
                                                              : Contains(row.silentTexts, id);
        if (silent) return;
        EXPECT_FALSE(text.trimmed().isEmpty());
        ++captions;
      },
      skip);
  if (row.type != &CAgreementFormDlg::staticMetaObject) EXPECT_GT(captions, 0);
}

// A frame in a picture: its outer rectangle, whether a title band makes its top, and the
// height of that band.
struct Frame {
  QRect rect;
  int band = 0;  // 0: the top is a line like the others
};

// Every pixel of the frame's sides is the colour of its left side's middle, and that colour is
// not the inside's. The corners (rounded on pages) are left out.
void CheckFrame(const QImage& image, const Frame& f, const std::string& what) {
  SCOPED_TRACE(what);
  const QRect r = f.rect;
  ASSERT_TRUE(image.rect().contains(r)) << r.x() << "," << r.y() << " " << r.width() << "x" << r.height();
  const int sidesFrom = f.band ? r.top() + f.band : r.top() + 3;
  const QRgb line = image.pixel(r.left(), (sidesFrom + r.bottom()) / 2);
  const QRgb inside = image.pixel(r.left() + 2, r.bottom() - 2);
  ASSERT_NE(line, inside) << "no line at the left side";
  struct Side {
    const char* name;
    QPoint from;
    QPoint step;
    int count;
    QRgb colour;
  };
  std::vector<Side> sides = {
      {"left", {r.left(), sidesFrom}, {0, 1}, r.bottom() - 2 - sidesFrom, line},
      {"right", {r.right(), sidesFrom}, {0, 1}, r.bottom() - 2 - sidesFrom, line},
      {"bottom", {r.left() + 3, r.bottom()}, {1, 0}, r.width() - 6, line},
  };
  if (f.band) {
    const QRgb band = image.pixel(r.center().x(), r.top());
    EXPECT_NE(band, inside) << "no title band";
    sides.push_back({"band", {r.left() + 3, r.top()}, {1, 0}, r.width() - 6, band});
  } else {
    sides.push_back({"top", {r.left() + 3, r.top()}, {1, 0}, r.width() - 6, line});
  }
  for (const Side& side : sides) {
    int wrong = 0;
    QPoint first;
    for (int i = 0; i < side.count; ++i) {
      const QPoint at = side.from + side.step * i;
      if (image.pixel(at) != side.colour && wrong++ == 0) first = at;
    }
    EXPECT_EQ(wrong, 0) << side.name << " side: " << wrong << " of " << side.count << " pixels off, first at "
                        << first.x() << "," << first.y();
  }
}

constexpr QRgb kWhite = 0xFFFFFFFF;  // the forms' cards and pages inside their frames

// The option pages' title band (PNG 204) is 40 pixels high.
constexpr int kTitleBand = 40;

// The frames of a form: its wide pictures (cards and panels) and its pages, in the form's
// coordinates. A page's frame is its skin, the width of its region.
std::vector<Frame> FramesOf(CDialogSK* form) {
  std::vector<Frame> frames;
  for (QObject* child : form->children()) {
    if (auto* picture = qobject_cast<CImageWnd*>(child); picture && picture->isVisible() && picture->width() > 300) {
      frames.push_back({picture->geometry()});
    }
    if (auto* page = qobject_cast<CDialogSK*>(child); page && page->isVisible()) {
      const QRect skin = page->mask().isEmpty() ? page->rect() : page->mask().boundingRect() & page->rect();
      frames.push_back({skin.translated(page->pos()), kTitleBand});
    }
  }
  return frames;
}

QImage Grab(QWidget* w) {
  QCoreApplication::sendPostedEvents();
  QImage image = w->grab().toImage().convertToFormat(QImage::Format_RGB32);
  // The licence page lies in a window of its own over its form.
  auto* agreement = qobject_cast<CAgreementFormDlg*>(w);
  if (agreement && agreement->m_pLicenseWindow) {
    QPainter painter(&image);
    painter.drawImage(0, 0, agreement->m_pLicenseWindow->grab().toImage());
  }
  return image;
}

void Save(const QImage& image, const std::string& name) {
  EXPECT_TRUE(image.save(QString::fromStdString(zelnor_test::ScreenshotPath(name + ".png")))) << name;
}

// The option form's pages, stacked as the form lays them out, in one picture as high as all of
// them: each page as it draws itself, however far down the form would have to scroll.
QImage AllPages(COptionFormDlg* form) {
  int bottom = 0;
  std::vector<CDialogSK*> pages;
  for (QObject* child : form->children()) {
    if (auto* page = qobject_cast<CDialogSK*>(child)) {
      pages.push_back(page);
      bottom = std::max(bottom, page->geometry().bottom() + 1);
    }
  }
  QImage all(form->width(), bottom + 22, QImage::Format_RGB32);
  all.fill(Qt::white);
  QPainter p(&all);
  for (CDialogSK* page : pages) p.drawImage(page->pos(), Grab(page));
  return all;
}

// Bounding box of the pixels inside `area` that `counts`.
QRect BoxOf(const QImage& image, const QRect& area, const std::function<bool(QRgb)>& counts) {
  QRect box;
  for (int y = area.top(); y <= area.bottom(); ++y) {
    for (int x = area.left(); x <= area.right(); ++x) {
      if (counts(image.pixel(x, y))) box |= QRect(x, y, 1, 1);
    }
  }
  return box;
}
QRect InkBox(const QImage& image, const QRect& area, QRgb back) {
  return BoxOf(image, area, [back](QRgb c) { return c != back; });
}
// The dark pixels: text.
QRect TextBox(const QImage& image, const QRect& area) {
  return BoxOf(image, area, [](QRgb c) { return qGray(c) < 128; });
}

// The rightmost column of `left`..`right` drawn over most of the rows `top`..`bottom` in
// something other than `back`: a vertical line. -1 when there is none.
int VerticalLine(const QImage& image, int left, int right, int top, int bottom, QRgb back) {
  for (int c = right; c >= std::max(0, left); --c) {
    int drawn = 0;
    for (int y = top; y <= bottom; ++y) drawn += image.pixel(c, y) != back;
    if (drawn * 10 >= (bottom - top + 1) * 6) return c;
  }
  return -1;
}

// The centre line of a label's first drawn line of text, in the form's coordinates.
double TextMiddle(const CxStatic& label) {
  const auto& lines = label.LastDrawnLines();
  if (lines.isEmpty()) return -1;
  return label.y() + lines.front().rect.top() + QFontMetrics(label.m_fontCaption).height() / 2.0;
}

class FormScreens : public ::testing::TestWithParam<Language> {
 protected:
  void SetUp() override {
    fakecore::Reset();
    const char* bin = std::getenv("ZELNOR_BIN_DIR");
    theApp.m_strModulePath = QString::fromLocal8Bit(bin ? bin : ".") + "/";
    ASSERT_TRUE(GetAppStringTable().InitStringTable(theApp.m_strModulePath + "string/string_table.xml"));
    ASSERT_TRUE(GetAppStringTable().SetLanguage(GetParam().code));
    theApp.GatherBinaryVersion();
    theApp.m_arrLanguageCode.clear();
    ASSERT_TRUE(GatherLanguageCodeXML(theApp.m_arrLanguageCode, theApp.m_strModulePath));
    theApp.m_UserSetting.m_UserSetting.Language = static_cast<uint8_t>(GetParam().code);
    dlg_ = std::make_unique<CZelnorPCProgramDlg>();
    dlg_->SetTrayIcon(std::make_unique<zelnor_test::FakeTrayIcon>());
    theApp.SetMainWnd(dlg_.get());
    ASSERT_TRUE(dlg_->Create());
  }
  void TearDown() override {
    if (dlg_) dlg_->ExitProgram(TRUE);
    theApp.SetMainWnd(nullptr);
    dlg_.reset();
    fakecore::Reset();
  }
  std::string Name(const char* what) const { return std::string("form_") + what + "_" + GetParam().tag; }

  // The form's own checks beyond captions and frames.
  void CheckLayout(CDialogSK* form, const QImage& shot) {
    if (auto* home = qobject_cast<CHomeFormDlg*>(form)) {
      const CxStatic* labels[] = {&home->m_stcLabelPc, &home->m_stcLabelTime, &home->m_stcLabelData};
      const CxStatic* values[] = {&home->m_stcPcInfo, &home->m_stcConnectedTime, &home->m_stcDataUse};
      for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const QRect bullet = home->m_imgBullet[i].geometry();
        EXPECT_NEAR(bullet.top() + bullet.height() / 2.0, TextMiddle(*labels[i]), 2.0) << "bullet beside its label";
        // The value's text keeps clear of the line at the left of its column.
        if (values[i]->WindowText().isEmpty()) continue;
        const QRect value = values[i]->geometry();
        const QRect text = TextBox(shot, value);
        ASSERT_FALSE(text.isEmpty());
        // A line under the first letters counts too.
        const int line = VerticalLine(shot, value.left() - 30, text.left() + 3, value.top() + 2, value.bottom() - 2, kWhite);
        if (line >= 0) EXPECT_GE(text.left() - line - 1, 4) << "value text against the column line at x " << line;
      }
    }
    if (auto* display = qobject_cast<CDisplaySettingFormDlg*>(form)) {
      // The title's lines sit in the middle of its box, the bullet beside the first of them
      // (not beside the second, with the first against the card's top line).
      const QRect bullet = display->m_imgBullet.geometry();
      EXPECT_NEAR(bullet.top() + bullet.height() / 2.0, TextMiddle(display->m_stcTitle), 3.0)
          << "bullet beside the title's first line";
    }
    if (auto* info = qobject_cast<CInformationFormDlg*>(form)) {
      // The three buttons' plates: one top, one height, even gaps.
      std::vector<QRect> plates;
      for (const CGdipButton* b : {&info->m_btnSwUpdate, &info->m_btnCreateLog, &info->m_btnCustomerCenter}) {
        plates.push_back(InkBox(shot, b->geometry(), kWhite));
        ASSERT_FALSE(plates.back().isEmpty());
      }
      EXPECT_EQ(plates[0].top(), plates[1].top());
      EXPECT_EQ(plates[1].top(), plates[2].top());
      EXPECT_EQ(plates[0].height(), plates[1].height());
      EXPECT_EQ(plates[1].left() - plates[0].right(), plates[2].left() - plates[1].right()) << "uneven gaps";
      // The card left of the program's name is not empty.
      const QRect card = info->m_imgCard.geometry().adjusted(2, 2, -2, -2);
      const QRect band(card.left(), card.top(), info->m_stcProgram.x() - card.left(), card.height());
      const QRect drawn = InkBox(shot, band, kWhite);
      EXPECT_GT(drawn.width() * drawn.height(), band.width() * band.height() / 4) << "empty band left of the title";
    }
  }

  std::unique_ptr<CZelnorPCProgramDlg> dlg_;
};

TEST_P(FormScreens, EveryFormShowsItsTextsAndWholeFrames) {
  auto& forms = dlg_->m_SubForms.m_arrForms;
  auto isForm = [&](QWidget* w) {
    return std::any_of(forms.begin(), forms.end(), [w](const QPointer<CDialogSK>& f) { return f == w; });
  };
  // Every form the window shows has a row.
  for (const auto& form : forms) {
    ASSERT_TRUE(form);
    EXPECT_TRUE(std::any_of(std::begin(kForms), std::end(kForms),
                            [&](const FormRow& row) { return row.type == form->metaObject(); }))
        << form->metaObject()->className() << " has no row";
  }

  {
    SCOPED_TRACE("main window");
    CheckCaptions(dlg_.get(),
                  {"main_window", nullptr, {}, {IDC_BUTTON_MINIMIZE, IDC_BUTTON_EXIT, IDC_BUTTON_NEXT_NOTICE}, ""},
                  isForm);
    Save(Grab(dlg_.get()), Name("main_window"));
  }

  for (const FormRow& row : kForms) {
    SCOPED_TRACE(row.name);
    auto it = std::find_if(forms.begin(), forms.end(),
                           [&](const QPointer<CDialogSK>& f) { return f && f->metaObject() == row.type; });
    ASSERT_NE(it, forms.end()) << "the main window has no " << row.name << " form";
    ASSERT_TRUE(dlg_->m_SubForms.ShowForm(static_cast<int>(it - forms.begin())));
    CDialogSK* form = *it;
    if (auto* agreement = qobject_cast<CAgreementFormDlg*>(form)) {
      // The engine draws the page a while after the form is shown.
      QTRY_VERIFY_WITH_TIMEOUT(!TextBox(Grab(agreement), agreement->rect().adjusted(20, 20, -40, -40)).isEmpty(),
                               60000);
    }
    const QImage shot = Grab(form);
    Save(shot, Name(row.name));
    zelnor_test::WriteChecklist(Name(row.name), row.look);

    CheckCaptions(form, row);
    for (const Frame& frame : FramesOf(form)) {
      if (!shot.rect().contains(frame.rect)) continue;  // a page below the fold: in the pages' picture
      CheckFrame(shot, frame, "frame at " + std::to_string(frame.rect.x()) + "," + std::to_string(frame.rect.y()));
    }
    CheckLayout(form, shot);

    if (auto* option = qobject_cast<COptionFormDlg*>(form)) {
      // The pages below the fold, in one picture.
      const QImage pages = AllPages(option);
      Save(pages, Name("option_pages"));
      for (const Frame& frame : FramesOf(option)) {
        CheckFrame(pages, {frame.rect, frame.band}, "page at " + std::to_string(frame.rect.y()));
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Languages, FormScreens,
                         ::testing::Values(Language{1, "en"}, Language{0, "ko"}, Language{2, "ja"}),
                         [](const auto& info) { return std::string(info.param.tag); });

}  // namespace
