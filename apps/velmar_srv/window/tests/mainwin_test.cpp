// The main window's look: the borderless 400 × 193 window, its controls (place, kind, text,
// font and colour by language), the lamp and the option indicators, the texts that follow the
// connection, the buttons' commands and the drag by a free spot. Pictures of the window in
// each language, with and without a tablet, go to $ZELNOR_SCREENSHOT_DIR.
#include <QApplication>
#include <QDir>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QMouseEvent>
#include <QScreen>
#include <QTest>

#include "fake_tray_icon.h"
#include "shell/gdiplus_bitmap.h"
#include "shell/icon_resource.h"
#include "srv_dlg_layout.h"
#include "srv_skin_button.h"
#include "srv_statics.h"
#include "srv_window_fixture.h"

namespace {

using srv_test::ServerWindow;

enum class Kind { kStatic, kSkin, kBitmap };

struct ControlCase {
  int id;
  Kind kind;
  QRect place;
};

// clang-format off
const ControlCase kControls[] = {
  {1047, Kind::kStatic, {  0,   0, 400, 193}},
  {1079, Kind::kStatic, { 29,   4, 200,  20}},
  {   6, Kind::kSkin,   {260,   5,  75,  18}},
  {   9, Kind::kSkin,   {341,   5,  16,  16}},
  {1060, Kind::kSkin,   {360,   5,  16,  16}},
  {1061, Kind::kSkin,   {378,   5,  16,  16}},
  {1058, Kind::kBitmap, { 20,  39,  29,  19}},
  {1013, Kind::kStatic, { 60,  40, 205,  15}},
  {1008, Kind::kStatic, { 18,  73,  55,  20}},
  {1007, Kind::kStatic, { 18,  91,  55,  20}},
  {1004, Kind::kStatic, { 18, 109,  55,  20}},
  {1002, Kind::kStatic, { 85,  73, 180,  20}},
  {1003, Kind::kStatic, { 85,  92, 155,  20}},
  {1005, Kind::kStatic, { 85, 110, 155,  20}},
  {1009, Kind::kStatic, {277,  38,  90,  20}},
  {1010, Kind::kStatic, {277,  56,  90,  20}},
  {1011, Kind::kStatic, {277,  74,  90,  20}},
  {1012, Kind::kStatic, {277,  92,  90,  20}},
  {1018, Kind::kStatic, {277, 110,  90,  20}},
  {1019, Kind::kStatic, {277, 128,  90,  20}},
  {1054, Kind::kBitmap, {368,  41,  23,  14}},
  {1055, Kind::kBitmap, {368,  60,  23,  14}},
  {1056, Kind::kBitmap, {368,  77,  23,  14}},
  {1057, Kind::kBitmap, {368,  95,  23,  14}},
  {1059, Kind::kBitmap, {368, 113,  23,  14}},
  {1062, Kind::kBitmap, {368, 131,  23,  14}},
  {   4, Kind::kSkin,   {  7, 160,  88,  28}},
  {   5, Kind::kSkin,   {100, 160,  98,  28}},
  {   7, Kind::kSkin,   {203, 160,  98,  28}},
  {1028, Kind::kSkin,   {306, 160,  88,  28}},
};

// The controls with a text: its key (the disconnect button's after three spaces), its font
// and its colour (0x00BBGGRR; buttons: -1 for the default caption colour).
struct TextCase {
  int id;
  SrvText key;
  char font;
  long long color;
};
const TextCase kTexts[] = {
  {1079, SrvText::T00020, 'A', 0xFFFFFF},
  {   6, SrvText::T00017, 'G', 0xFFFFFF},
  {1008, SrvText::T00018, 'B', 0xCC6618},
  {1007, SrvText::T00019, 'B', 0xCC6618},
  {1004, SrvText::T00006, 'B', 0xCC6618},
  {1009, SrvText::T00009, 'C', 0x6E6E6E},
  {1010, SrvText::T00010, 'C', 0x6E6E6E},
  {1011, SrvText::T00021, 'C', 0x6E6E6E},
  {1012, SrvText::T00011, 'C', 0x6E6E6E},
  {1018, SrvText::T00201, 'C', 0x6E6E6E},
  {1019, SrvText::T00187, 'C', 0x6E6E6E},
  {   4, SrvText::T00015, 'E', -1},
  {   5, SrvText::T00016, 'E', -1},
  {   7, SrvText::T00187, 'E', -1},
  {1028, SrvText::T00012, 'E', 0xFFFFFF},
};
// clang-format on

struct Language {
  uint32_t code;
  const char* iso;
};
const Language kLanguages[] = {{1, "en"}, {0, "ko"}, {5, "ja"}};

class MainWindow : public ServerWindow {
 protected:
  void SetUp() override {
    beforeInit_ = [this](srv_test::RecordingDlg& dlg) {
      auto tray = std::make_unique<zelnor_test::FakeTrayIcon>();
      tray_ = tray.get();
      dlg.SetTrayIcon(std::move(tray));
    };
    StartWindow();
  }

  void SetLanguage(uint32_t code) {
    dlg_->m_Opt_Language = code;
    dlg_->UpdateLanguageTexts();
  }
  QWidget* Item(int id) const { return dlg_->GetDlgItem(id); }
  QString TextOf(int id) const {
    QWidget* w = Item(id);
    if (auto* label = qobject_cast<QLabel*>(w)) return label->text();
    if (auto* button = qobject_cast<QAbstractButton*>(w)) return button->text();
    return QStringLiteral("<no text control>");
  }
  void Connect(const QString& tablet, bool usb = false) {
    dlg_->m_bConnected = true;
    dlg_->m_fUSBDeviceConnected = usb ? TRUE : FALSE;
    dlg_->m_strDeviceName = tablet;
    dlg_->UpdateLanguageTexts();
    dlg_->UpdateOptionButtons();
    dlg_->EnableDisconnectButton(TRUE);
  }
  static bool SameImage(const QImage& a, const QImage& b) {
    return a.convertToFormat(QImage::Format_RGB32) == b.convertToFormat(QImage::Format_RGB32);
  }
  // What the control shows.
  QImage Look(int id) const { return Item(id)->grab().toImage(); }

  zelnor_test::FakeTrayIcon* tray_ = nullptr;
};

TEST_F(MainWindow, IsABorderlessWindowCentredOnThePrimaryScreen) {
  EXPECT_EQ(dlg_->size(), QSize(400, 193));
  EXPECT_TRUE(dlg_->windowFlags() & Qt::FramelessWindowHint);
  const QRect screen = QGuiApplication::primaryScreen()->geometry();
  EXPECT_EQ(dlg_->pos(), QPoint(screen.x() + (screen.width() - 400) / 2, screen.y() + (screen.height() - 193) / 2));
  // The background is bitmap 1036, shown where no control lies.
  const QImage back = LoadBitmapResource(1036);
  ASSERT_FALSE(back.isNull());
  const QImage shown = dlg_->grab().toImage();
  for (const QPoint at : {QPoint(5, 150), QPoint(200, 140), QPoint(270, 30)}) {
    EXPECT_EQ(shown.pixel(at), back.pixel(at)) << at.x() << "," << at.y();
  }
  // A language change keeps the size.
  SetLanguage(5);
  EXPECT_EQ(dlg_->size(), QSize(400, 193));
}

TEST_F(MainWindow, EveryControlAtItsPlaceWithItsKind) {
  for (const ControlCase& c : kControls) {
    SCOPED_TRACE(c.id);
    QWidget* w = Item(c.id);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->parentWidget(), dlg_.get());
    EXPECT_EQ(w->geometry(), c.place);
    switch (c.kind) {
      case Kind::kStatic:
        EXPECT_NE(qobject_cast<CTransparentStatic*>(w), nullptr);
        break;
      case Kind::kSkin:
        EXPECT_NE(qobject_cast<CxSkinButton*>(w), nullptr);
        break;
      case Kind::kBitmap:
        // Plain bitmap buttons: no caption and no keyboard focus.
        ASSERT_NE(qobject_cast<QAbstractButton*>(w), nullptr);
        EXPECT_TRUE(qobject_cast<QAbstractButton*>(w)->text().isEmpty());
        EXPECT_EQ(w->focusPolicy(), Qt::NoFocus);
        break;
    }
  }
}

// Every text in every language: its key's text, its font, its colour, and it fits its control.
TEST_F(MainWindow, TextsFontsAndColoursByLanguage) {
  for (const Language& language : kLanguages) {
    SCOPED_TRACE(language.iso);
    SetLanguage(language.code);
    for (const TextCase& c : kTexts) {
      SCOPED_TRACE(c.id);
      const QString want = (c.id == 1028 ? QStringLiteral("   ") : QString()) + dlg_->Text(c.key);
      EXPECT_NE(dlg_->Text(c.key), "ERROR");
      EXPECT_EQ(TextOf(c.id), want);
      const SrvFontSpec spec = SrvMainFontSpec(c.font, language.code);
      EXPECT_EQ(Item(c.id)->font(), SrvFont(spec.height, spec.weight));
      if (auto* button = qobject_cast<CxSkinButton*>(Item(c.id))) {
        if (c.color >= 0) EXPECT_EQ(button->m_crText, static_cast<COLORREF>(c.color));
      } else {
        EXPECT_EQ(Item(c.id)->palette().color(QPalette::WindowText), ColorFromRef(static_cast<COLORREF>(c.color)));
      }
      const QFontMetrics metrics(Item(c.id)->font());
      EXPECT_LE(metrics.horizontalAdvance(want.trimmed()), Item(c.id)->width() - 2) << want.toStdString();
      EXPECT_LE(metrics.height(), Item(c.id)->height() + 2);
    }
  }
  // The three languages show different texts.
  SetLanguage(1);
  const QString english = TextOf(1009);
  SetLanguage(0);
  EXPECT_NE(TextOf(1009), english);
  SetLanguage(5);
  EXPECT_NE(TextOf(1009), english);
}

// The fonts A-G: heights and weights by the language value.
TEST(MainWindowFonts, TableByLanguage) {
  struct Case {
    char font;
    SrvFontSpec korean, english, japanese;
  };
  // clang-format off
  const Case cases[] = {
    {'A', {17, 700}, {17, 700}, {17, 700}},
    {'B', {14, 700}, {14, 900}, {14, 700}},
    {'C', {14, 700}, {14, 900}, {12, 700}},
    {'D', {14, 700}, {14, 700}, {14, 700}},
    {'E', {14, 600}, {14, 900}, {12, 600}},
    {'F', {15, 700}, {15, 700}, {14, 700}},
    {'G', {13, 500}, {13, 500}, {12, 500}},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.font);
    EXPECT_EQ(SrvMainFontSpec(c.font, 0), c.korean);
    EXPECT_EQ(SrvMainFontSpec(c.font, 1), c.english);
    EXPECT_EQ(SrvMainFontSpec(c.font, 5), c.japanese);
    // A value stored outside the three is neither English nor Japanese here.
    EXPECT_EQ(SrvMainFontSpec(c.font, 3), c.korean);
  }
}

TEST_F(MainWindow, TheFontFaceDrawsKorean) {
  const QFont font = dlg_->MainFont('D');
  const QFontInfo info(font);
  EXPECT_TRUE(info.family().contains("Nanum", Qt::CaseInsensitive) || info.family().contains("CJK"))
      << info.family().toStdString();
  EXPECT_TRUE(QFontMetrics(font).inFont(QChar(0xD55C)));  // 한
}

// The indicators show 142 while their option is off and 143 while it is on.
TEST_F(MainWindow, IndicatorsFollowTheOptions) {
  struct Case {
    const char* name;
    int id;
    std::function<void(CVelmar_SrvDlg&, bool)> set;
  };
  const Case cases[] = {
      {"auto start", 1054, [](CVelmar_SrvDlg& d, bool on) { d.m_Opt_AutoStart = on; }},
      {"tilt", 1055, [](CVelmar_SrvDlg& d, bool on) { d.m_Opt_Tilt = on; }},
      {"automatic update", 1056, [](CVelmar_SrvDlg& d, bool on) { d.m_Opt_AutoUpdate = on; }},
      {"automatic connection", 1057, [](CVelmar_SrvDlg& d, bool on) { d.m_Opt_CertType = on; }},
      // No tablet: the virtual display shows the extend-topology option, lit while it is 0.
      {"virtual display", 1059, [](CVelmar_SrvDlg& d, bool on) { d.m_Opt_UseExtend2 = on ? 0 : 1; }},
  };
  const QImage off = LoadBitmapResource(142), on = LoadBitmapResource(143);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool value : {true, false}) {
      c.set(*dlg_, value);
      dlg_->UpdateOptionButtons();
      EXPECT_EQ(Item(c.id)->isEnabled(), !value);
      EXPECT_TRUE(SameImage(Look(c.id), value ? on : off));
    }
  }
}

TEST_F(MainWindow, VirtualDisplayIndicatorWhileConnected) {
  struct Case {
    int extend2Enabled, driverAvailable;
    bool enabled;
  };
  for (const Case c : {Case{1, 1, true}, Case{0, 0, true}, Case{0, 1, false}}) {
    dlg_->m_fExtend2Enabled = c.extend2Enabled;
    dlg_->m_fDisplayDriverAvailable = c.driverAvailable;
    dlg_->m_Opt_UseExtend2 = 0;
    Connect("Tab");
    EXPECT_EQ(Item(1059)->isEnabled(), c.enabled) << c.extend2Enabled << c.driverAvailable;
  }
}

// The lamp, the status line, the disconnect button and the tray follow the connection.
TEST_F(MainWindow, LampAndTextsFollowTheConnection) {
  const QImage idle = LoadBitmapResource(155), lit = LoadBitmapResource(154);
  EXPECT_TRUE(SameImage(Look(1058), idle));
  EXPECT_EQ(TextOf(1013), dlg_->Text(SrvText::T00008));
  EXPECT_FALSE(Item(1028)->isEnabled());
  EXPECT_EQ(TextOf(1002), "TESTPC(" + dlg_->m_strIPAddress + ")");

  Connect("Galaxy Tab S9");
  EXPECT_TRUE(SameImage(Look(1058), lit));
  EXPECT_EQ(TextOf(1013), "Galaxy Tab S9");
  EXPECT_TRUE(Item(1028)->isEnabled());

  // The stop watch's texts arrive with UM_SRV_UPDATE_STATUS.
  dlg_->m_strElapsedTime = "00 : 01 : 05";
  dlg_->m_strDataSize = "12.50 MBytes";
  dlg_->ShowStatusTexts();
  EXPECT_EQ(TextOf(1003), "00 : 01 : 05");
  EXPECT_EQ(TextOf(1005), "12.50 MBytes");

  // The disconnect.
  dlg_->m_bConnected = false;
  dlg_->m_strDeviceName.clear();
  dlg_->UpdateLanguageTexts();
  dlg_->UpdateOptionButtons();
  dlg_->EnableDisconnectButton(FALSE);
  EXPECT_TRUE(SameImage(Look(1058), idle));
  EXPECT_EQ(TextOf(1013), dlg_->Text(SrvText::T00008));
  EXPECT_FALSE(Item(1028)->isEnabled());
}

// The admission comes before the tablet's description: its name shows once SET_DEVICE gave it.
TEST_F(MainWindow, TheTabletsNameShowsOnceKnown) {
  Connect(QString());
  EXPECT_EQ(TextOf(1013), "");
  dlg_->m_strDeviceName = "Galaxy Tab S9";
  dlg_->ShowDeviceName();
  EXPECT_EQ(TextOf(1013), "Galaxy Tab S9");
  EXPECT_TRUE(tray_->toolTip.contains("(Galaxy Tab S9)")) << tray_->toolTip.toStdString();
}

// A name longer than the status line ends in an ellipsis inside the line, in each language's
// font; a name that fits shows whole.
TEST_F(MainWindow, ALongTabletNameEndsInAnEllipsis) {
  const QString longName = QStringLiteral("Galaxy Tab S9 Ultra of the design team on the third floor");
  for (const Language& language : kLanguages) {
    SCOPED_TRACE(language.iso);
    SetLanguage(language.code);
    Connect(longName);
    const QWidget* line = Item(1013);
    const QString shown = TextOf(1013);
    EXPECT_TRUE(shown.endsWith(QChar(0x2026))) << shown.toStdString();
    EXPECT_TRUE(longName.startsWith(shown.chopped(1))) << shown.toStdString();
    EXPECT_LE(QFontMetrics(line->font()).horizontalAdvance(shown), line->width()) << shown.toStdString();
    EXPECT_TRUE(tray_->toolTip.contains("(" + longName + ")")) << "the tip keeps the whole name";
    dlg_->m_strDeviceName = QStringLiteral("Galaxy Tab S9");
    dlg_->ShowDeviceName();
    EXPECT_EQ(TextOf(1013), "Galaxy Tab S9");
  }
}

// The disconnect button's disabled skin (153) shows while no tablet is connected.
TEST_F(MainWindow, DisconnectButtonShowsItsDisabledSkin) {
  const QImage disabled = LoadBitmapResource(153);
  const QImage shown = Look(1028);
  // The skin's corner, away from the caption.
  EXPECT_EQ(shown.pixel(2, 2), disabled.pixel(2, 2));
  Connect("Tab");
  EXPECT_EQ(Look(1028).pixel(2, 2), LoadBitmapResource(147).pixel(2, 2));
}

// As on Windows 6.0, where Display opens the arrangement dialog.
TEST_F(MainWindow, ButtonsGiveTheirCommands) {
  const zelnor::platform::WinVersionProfile before = zelnor::platform::GetSysInfo().Version();
  zelnor::platform::WinVersionProfile vista;
  vista.major = vista.reportedMajor = 6;
  vista.minor = vista.reportedMinor = 0;
  zelnor::platform::SetSimProfile(vista);
  struct Case {
    int id;
    const char* hook;
  };
  Connect("Tab");
  for (const Case c : {Case{4, "option"}, Case{5, "display"}, Case{6, "info"}, Case{7, "google"},
                       Case{1028, "disconnect"}}) {
    SCOPED_TRACE(c.id);
    dlg_->hooks.clear();
    dlg_->popupAnswer = kPopupCancel;
    // The option and Google windows leave the main window disabled until they end.
    dlg_->setEnabled(true);
    QTest::mouseClick(Item(c.id), Qt::LeftButton);
    QCoreApplication::processEvents();
    EXPECT_EQ(dlg_->hooks, std::vector<std::string>{c.hook});
  }
  dlg_->setEnabled(true);
  dlg_->show();
  QTest::mouseClick(Item(1061), Qt::LeftButton);
  QCoreApplication::processEvents();
  EXPECT_FALSE(dlg_->isVisible());
  zelnor::platform::SetSimProfile(before);
}

TEST_F(MainWindow, DragsByAFreeSpot) {
  dlg_->move(100, 100);
  dlg_->show();
  // Over the value labels' background: the static lets the mouse through.
  QWidget* label = Item(1008);
  const QPoint from(5, 5), to(25, 15);
  QMouseEvent press(QEvent::MouseButtonPress, from, label->mapToGlobal(from), Qt::LeftButton, Qt::LeftButton, {});
  QApplication::sendEvent(label, &press);
  QMouseEvent move(QEvent::MouseMove, to, label->mapToGlobal(to), Qt::NoButton, Qt::LeftButton, {});
  QApplication::sendEvent(label, &move);
  QMouseEvent release(QEvent::MouseButtonRelease, to, label->mapToGlobal(to), Qt::LeftButton, Qt::NoButton, {});
  QApplication::sendEvent(label, &release);
  EXPECT_EQ(dlg_->pos(), QPoint(120, 110));
}

TEST_F(MainWindow, TheTraysIconsExist) {
  for (unsigned id : {274u, 1209u, 1210u, 1211u}) {
    const QIcon icon = LoadIconResource(id);
    EXPECT_FALSE(icon.isNull()) << id;
    EXPECT_FALSE(icon.pixmap(16, 16).isNull()) << id;
  }
  EXPECT_FALSE(dlg_->windowIcon().isNull());
  // Each state has its own picture.
  const QImage off = LoadIconResource(1209).pixmap(32, 32).toImage();
  EXPECT_NE(off, LoadIconResource(1210).pixmap(32, 32).toImage());
  EXPECT_NE(off, LoadIconResource(1211).pixmap(32, 32).toImage());
}

// Pictures: each language, without and with a tablet.
TEST_F(MainWindow, Pictures) {
  const char* dir = std::getenv("ZELNOR_SCREENSHOT_DIR");
  if (!dir) GTEST_SKIP() << "no ZELNOR_SCREENSHOT_DIR";
  QDir().mkpath(dir);
  dlg_->m_Opt_AutoStart = 1;
  dlg_->m_Opt_CertType = 1;
  for (const bool connected : {false, true}) {
    if (connected) {
      Connect("Galaxy Tab S9");
      dlg_->m_strElapsedTime = "00 : 12 : 34";
      dlg_->m_strDataSize = "56.78 MBytes";
    }
    for (const Language& language : kLanguages) {
      SetLanguage(language.code);
      dlg_->UpdateOptionButtons();
      dlg_->ShowStatusTexts();
      const QString name = QStringLiteral("%1/srv_main_%2%3.png")
                               .arg(dir, language.iso, connected ? "_connected" : "");
      EXPECT_TRUE(dlg_->grab().save(name)) << name.toStdString();
    }
  }
}

}  // namespace
