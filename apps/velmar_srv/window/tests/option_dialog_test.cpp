// The option window over the real main window: the automatic connection and its code entry,
// what OK stores and which changes a connected tablet hears of, the language, the virtual
// display with and without the driver, "Fix Cursor", the layout of the General page, the
// pages and tabs, Close, the keys, the USB lock from another thread, the address list, the
// test-control requests, pictures, and the virtual display offered with the display-port host
// running on the Xorg dummy server.
#include <QCheckBox>
#include <QComboBox>
#include <QFontInfo>
#include <QFontMetrics>
#include <QGroupBox>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QRadioButton>
#include <QStyle>
#include <QStyleOption>
#include <QTabBar>
#include <QTableWidget>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "display/display.h"
#include "displayport_host.h"
#include "net/net.h"
#include "qt_wait.h"
#include "registry/registry.h"
#include "screenshot.h"
#include "srv_dlg.h"
#include "srv_log.h"
#include "srv_log_reader.h"
#include "srv_option_dialog.h"
#include "srv_window_fixture.h"
#include "srv_option_store.h"
#include "srv_skin_button.h"
#include "srv_statics.h"
#include "srv_tablet.h"
#include "srv_test_control.h"
#include "srv_text_fit.h"
#include "srv_text_look.h"
#include "sysinfo/sysinfo.h"
#include "xorg_dummy.h"

namespace {

namespace plat = zelnor::platform;
using srv_test::Bytes;
using srv_test::TabletConn;
using G = CDlgOptGeneral;

// SRV_STATUS_CHANGED and the keep-alive on the control connection.
const Bytes kStatusChanged = {0x01, 0x02, 0x03, 0x00, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00};
const Bytes kKeepAlive = {0x01, 0x02, 0x03, 0x00, 0x06, 0x00, 0x00, 0x00, 0x00, 0x00};

std::vector<std::string> LogMessages() {
  std::vector<std::string> lines = srv_test::ReadLogLines(LogFileName());
  for (std::string& line : lines) line = srv_test::MessageOf(line);
  return lines;
}

size_t CountWith(const std::vector<std::string>& lines, const std::string& part, size_t from = 0) {
  size_t n = 0;
  for (size_t i = from; i < lines.size(); ++i) n += lines[i].find(part) != std::string::npos;
  return n;
}

// The options as the registry holds them.
SrvOptionMembers Stored() {
  SrvOptionMembers options;
  options.CheckReg_Option();
  return options;
}

std::u16string CodeOf(const SrvOptionMembers& o) { return std::u16string(o.m_szAutoCode); }

std::optional<uint32_t> StoredDword(const char* name) {
  return plat::GetRegistry().GetDword(plat::RegRoot::CurrentUser, kSrvOptionKey, name);
}

class OptionWindow : public ::testing::Test {
 public:
  static void SetUpTestSuite() {
    static bool logStarted = false;
    if (!logStarted) {
      const char* sandbox = std::getenv("ZELNOR_TEST_SANDBOX");
      InitLogFile(std::string(sandbox ? sandbox : "/tmp") + "/srvlog");
      logStarted = true;
    }
    plat::SetSimComputerName("TESTPC");
  }

  // The stored options every case starts from: automatic connection off with the code "1234"
  // kept, tilt and update on, English, Windows' extend mode, no "adv_cursor_fix".
  void SetUp() override {
    SrvOptionMembers o = Stored();
    o.m_Opt_CertType = 0;
    std::memset(o.m_szAutoCode, 0, sizeof o.m_szAutoCode);
    std::memcpy(o.m_szAutoCode, u"1234", 8);
    o.m_Opt_Tilt = 1;
    o.m_Opt_AutoUpdate = 1;
    o.m_Opt_Language = VELMAR_LANGUAGE_ENGLISH;
    o.m_Opt_UseExtend2 = 1;
    ASSERT_TRUE(o.SetReg_Option());
    plat::GetRegistry().DeleteValue(plat::RegRoot::CurrentUser, kSrvOptionKey, "adv_cursor_fix");
    SetDriver(false);
  }

  void TearDown() override { srv_test::EndServerWindow(dlg_); }

  // One display, and the virtual display's adapter when `driver`.
  void SetDriver(bool driver) {
    plat::DisplaySnapshot model;
    model.adapters.push_back(plat::MakeSimAdapter("\\\\.\\DISPLAY1", {0, 0, 640, 480}, true));
    if (driver) {
      plat::DisplayAdapter vd = plat::MakeSimAdapter("\\\\.\\DISPLAY2", {640, 0, 800, 600}, false);
      vd.deviceId = kSrvWddmDeviceId;
      model.adapters.push_back(vd);
    }
    plat::SetSimDisplayModel(model);
    if (dlg_) dlg_->SetDisplayProvider(plat::CreateSimDisplayProvider());
  }

  // The main window on the sim's display model, or on the given display.
  void Start(std::unique_ptr<plat::DisplayProvider> display = nullptr) {
    dlg_ = std::make_unique<CVelmar_SrvDlg>();
    dlg_->SetDisplayProvider(display ? std::move(display) : plat::CreateSimDisplayProvider());
    dlg_->OnInitDialog();
    dlg_->setWindowFlag(Qt::FramelessWindowHint);
    dlg_->setGeometry(100, 80, 400, 193);
    ASSERT_NE(dlg_->OptionWindow(), nullptr);
  }

  // The option button: the window shows with its pages reloaded.
  void Open() {
    dlg_->OnCommand(IDC_BNT_OPTION);
    ASSERT_TRUE(Options().isVisible());
  }

  CDlgOptMain& Options() { return *dlg_->OptionWindow(); }
  CDlgOptGeneral& General() { return *Options().General(); }
  QRadioButton* Radio(int id) { return qobject_cast<QRadioButton*>(General().GetDlgItem(id)); }
  QLineEdit* CodeField() { return qobject_cast<QLineEdit*>(General().GetDlgItem(G::IDC_EDIT_CODE)); }
  QComboBox* Language() { return qobject_cast<QComboBox*>(General().GetDlgItem(G::IDC_COMBO_LANGUAGE)); }
  QString T(SrvText key) const { return dlg_->Text(key); }

  // A modal window of the General page runs its own loop on this thread: what the test does
  // while it is open runs from a timer once it shows.
  void WhenModalOpens(std::function<void(QDialog&)> act) {
    auto* poll = new QTimer(dlg_.get());
    QObject::connect(poll, &QTimer::timeout, poll, [this, poll, act] {
      QDialog* open = General().OpenModal();
      if (!open || !open->isVisible()) return;
      poll->stop();
      poll->deleteLater();
      act(*open);
    });
    poll->start(5);
  }

  // The code entry answered: the code typed and OK, or Cancel.
  void AnswerCodeEntry(const QString& code, bool ok) {
    WhenModalOpens([code, ok](QDialog& open) {
      auto& entry = static_cast<Velmar_srv_Opt_CodeEdit&>(open);
      QTest::keyClicks(entry.CodeField(), code);
      (ok ? entry.OkButton() : entry.CancelButton())->click();
    });
  }

  std::unique_ptr<CVelmar_SrvDlg> dlg_;
};

// ---- Automatic connection ----

TEST_F(OptionWindow, AutoConnectOnThenCancelledLeavesOffAndAnEmptyField) {
  Start();
  Open();
  EXPECT_TRUE(Radio(G::IDC_RADIO_AUTOCONN_OFF)->isChecked());
  AnswerCodeEntry(QStringLiteral("5678"), false);
  Radio(G::IDC_RADIO_AUTOCONN_ON)->click();
  EXPECT_FALSE(Radio(G::IDC_RADIO_AUTOCONN_ON)->isChecked());
  EXPECT_TRUE(Radio(G::IDC_RADIO_AUTOCONN_OFF)->isChecked());
  EXPECT_EQ(General().AutoConnectState(), 0);
  EXPECT_TRUE(CodeField()->text().isEmpty());
  // Nothing is stored before OK.
  EXPECT_EQ(dlg_->m_Opt_CertType, 0u);
  EXPECT_EQ(Stored().m_Opt_CertType, 0u);

  // Entered and saved: the code as typed, spaces and all.
  AnswerCodeEntry(QStringLiteral(" a b"), true);
  Radio(G::IDC_RADIO_AUTOCONN_ON)->click();
  EXPECT_EQ(General().AutoConnectState(), 1);
  EXPECT_EQ(CodeField()->text(), QStringLiteral(" a b"));
  EXPECT_EQ(CodeField()->echoMode(), QLineEdit::Password);
  EXPECT_EQ(Stored().m_Opt_CertType, 0u);
  Options().OkButton()->click();
  EXPECT_FALSE(Options().isVisible());
  EXPECT_TRUE(dlg_->isEnabled());
  EXPECT_EQ(dlg_->m_Opt_CertType, 1u);
  EXPECT_EQ(CodeOf(Stored()), u" a b");
  EXPECT_EQ(Stored().m_Opt_CertType, 1u);
}

TEST_F(OptionWindow, AutoConnectOnToOffKeepsTheStoredCode) {
  SrvOptionMembers o = Stored();
  o.m_Opt_CertType = 1;
  ASSERT_TRUE(o.SetReg_Option());
  Start();
  Open();
  EXPECT_TRUE(Radio(G::IDC_RADIO_AUTOCONN_ON)->isChecked());
  EXPECT_EQ(CodeField()->text(), QStringLiteral("1234"));
  // ON again while on: no code entry.
  Radio(G::IDC_RADIO_AUTOCONN_ON)->click();
  EXPECT_EQ(General().OpenModal(), nullptr);

  QString notice;
  WhenModalOpens([&notice](QDialog& open) {
    auto& popup = static_cast<CSrvModalPopup&>(open);
    notice = popup.Message()->text();
    popup.OkButton()->click();
  });
  Radio(G::IDC_RADIO_AUTOCONN_OFF)->click();
  EXPECT_EQ(notice, SrvPopupText(T(SrvText::T00025)));
  EXPECT_TRUE(CodeField()->text().isEmpty());
  EXPECT_EQ(General().AutoConnectState(), 0);
  Options().OkButton()->click();
  EXPECT_EQ(dlg_->m_Opt_CertType, 0u);
  EXPECT_EQ(std::u16string(dlg_->m_szAutoCode), u"1234");
  const SrvOptionMembers stored = Stored();
  EXPECT_EQ(stored.m_Opt_CertType, 0u);
  EXPECT_EQ(CodeOf(stored), u"1234");
}

// ---- The code entry ----

TEST_F(OptionWindow, CodeEntryRefusesAnEmptyCodeAndASixteenthCharacter) {
  Start();
  Open();
  QString popupText;
  bool stayedOpen = false;
  QString typed;
  WhenModalOpens([&](QDialog& open) {
    auto& entry = static_cast<Velmar_srv_Opt_CodeEdit&>(open);
    EXPECT_EQ(entry.pos(), General().mapToGlobal(QPoint(15, 63)));
    EXPECT_EQ(entry.size(), QSize(370, 154));
    EXPECT_EQ(entry.Title()->text(), T(SrvText::T00020));
    EXPECT_EQ(entry.Prompt()->text(), T(SrvText::T00023));
    EXPECT_EQ(entry.OkButton()->text(), T(SrvText::T00005));
    EXPECT_EQ(entry.CancelButton()->text(), T(SrvText::T00002));
    EXPECT_EQ(entry.CodeField()->echoMode(), QLineEdit::Password);
    // OK on the empty field: the popup over it, and the entry stays.
    auto* check = new QTimer(&entry);
    QObject::connect(check, &QTimer::timeout, check, [&, check] {
      Velmar_Srv_PopupDlg_OK_X* popup = entry.OpenPopup();
      if (!popup || !popup->isVisible()) return;
      check->stop();
      popupText = popup->Message()->text();
      popup->OkButton()->click();
    });
    check->start(5);
    entry.OkButton()->click();
    stayedOpen = entry.isVisible();
    QTest::keyClicks(entry.CodeField(), QStringLiteral("0123456789abcdefg"));
    typed = entry.CodeField()->text();
    entry.CancelButton()->click();
  });
  Radio(G::IDC_RADIO_AUTOCONN_ON)->click();
  EXPECT_EQ(popupText, T(SrvText::T00026));
  EXPECT_TRUE(stayedOpen);
  EXPECT_EQ(typed, QStringLiteral("0123456789abcde"));
  EXPECT_EQ(General().AutoConnectState(), 0);
}

// Enter is OK, Esc Cancel, Alt+F4 nothing; each showing starts empty.
TEST_F(OptionWindow, CodeEntryKeys) {
  Start();
  Open();
  Velmar_srv_Opt_CodeEdit& entry = General().CodeEdit();
  int answer = -1;
  bool aliveAfterAltF4 = false;
  QString startText;
  WhenModalOpens([&](QDialog&) {
    startText = entry.CodeField()->text();
    QTest::keyClicks(entry.CodeField(), QStringLiteral("   "));
    QTest::keyClick(entry.CodeField(), Qt::Key_F4, Qt::AltModifier);
    entry.close();
    aliveAfterAltF4 = entry.isVisible();
    QTest::keyClick(entry.CodeField(), Qt::Key_Return);
  });
  answer = General().RunCodeEntry();
  EXPECT_TRUE(aliveAfterAltF4);
  EXPECT_EQ(answer, IDOK);
  EXPECT_EQ(entry.m_strCode, QStringLiteral("   "));

  WhenModalOpens([&](QDialog&) {
    startText = entry.CodeField()->text();
    QTest::keyClicks(entry.CodeField(), QStringLiteral("99"));
    QTest::keyClick(entry.CodeField(), Qt::Key_Escape);
  });
  answer = General().RunCodeEntry();
  EXPECT_TRUE(startText.isEmpty()) << "each showing starts empty";
  EXPECT_EQ(answer, IDCANCEL);
}

// ---- What OK stores, and what the tablet hears ----

// Each case changes one thing on the page; the tablet is told of changes of the automatic
// connection, its code and the tilt only, and only while it shows its display page. The cases
// run in order on one window: automatic connection starts off with the code "1234" kept.
struct ChangeCase {
  const char* name;
  std::function<void(OptionWindow&)> change;
  int screen;  // m_DeviceScreenNum
  bool told;
};

TEST_F(OptionWindow, OnlyAdmissionOrTiltChangesAreSentToATabletOnItsDisplayPage) {
  Start();
  TabletConn control;
  ASSERT_EQ(control.Connect(5112), 0);
  ASSERT_QT_WAIT(dlg_->m_bSocketOpen[0] != 0, 5000);
  dlg_->m_bConnected = true;

  auto off = [](OptionWindow& t) {
    t.WhenModalOpens([](QDialog& open) { static_cast<CSrvModalPopup&>(open).OkButton()->click(); });
    t.Radio(G::IDC_RADIO_AUTOCONN_OFF)->click();
  };
  auto on = [](OptionWindow& t, const char* code) {
    t.AnswerCodeEntry(QString::fromUtf8(code), true);
    t.Radio(G::IDC_RADIO_AUTOCONN_ON)->click();
  };
  const ChangeCase cases[] = {
      // Off with a code still stored: the empty field is no change.
      {"Nothing", [](OptionWindow&) {}, 1, false},
      {"Language", [](OptionWindow& t) { t.Language()->setCurrentIndex(2); }, 1, false},
      {"AutoStart", [](OptionWindow& t) { t.Radio(G::IDC_RADIO_AUTOSTART_ON)->click(); }, 1, false},
      {"AutoUpdate", [](OptionWindow& t) { t.Radio(G::IDC_RADIO_AUTOUPDATE_OFF)->click(); }, 1, false},
      {"Tilt", [](OptionWindow& t) { t.Radio(G::IDC_RADIO_TILT_OFF)->click(); }, 1, true},
      {"TiltOffTheDisplayPage", [](OptionWindow& t) { t.Radio(G::IDC_RADIO_TILT_ON)->click(); }, 2, false},
      {"AutoConnectOn", [on](OptionWindow& t) { on(t, "77"); }, 1, true},
      {"SameCodeAgain", [](OptionWindow&) {}, 1, false},
      {"OtherCode", [on, off](OptionWindow& t) {
         off(t);
         on(t, "88");
       }, 1, true},
      {"AutoConnectOff", off, 1, true},
  };
  for (const ChangeCase& c : cases) {
    SCOPED_TRACE(c.name);
    Open();
    c.change(*this);
    dlg_->m_DeviceScreenNum = c.screen;
    const size_t before = LogMessages().size();
    Options().OkButton()->click();
    // The notification is sent before OK returns: the log says whether it was.
    const std::vector<std::string> log = LogMessages();
    EXPECT_EQ(CountWith(log, "[CVelmar_SrvDlg::SendNoti_ChangeDisp] ==>", before), c.told ? 1u : 0u);
    if (c.told) {
      Bytes got;
      do {
        got = control.Read(10, 5000);
      } while (got == kKeepAlive);
      EXPECT_EQ(got, kStatusChanged);
      EXPECT_EQ(CountWith(log, "[CDlgOptGeneral::SaveSettings] Option Changed. Send Notification.", before), 1u);
    }
    EXPECT_EQ(CountWith(log, "Client is not in Display Page", before), c.screen == 1 ? 0u : 1u);
    // Every OK sets the automatic start as it is.
    EXPECT_EQ(CountWith(log, "[CVelmar_SrvDlg::AutoStart] Call AutoStart_", before), 1u);
  }
  EXPECT_EQ(dlg_->m_Opt_CertType, 0u);
  EXPECT_EQ(std::u16string(dlg_->m_szAutoCode), u"88");
  dlg_->m_bConnected = false;
}

// ---- Language ----

TEST_F(OptionWindow, LanguageIndexAndStoredValue) {
  Start();
  // Stored value -> the index shown.
  const std::pair<uint32_t, int> shown[] = {{0, 0}, {1, 1}, {5, 2}, {7, 1}, {2, 1}};
  for (const auto& [stored, index] : shown) {
    SCOPED_TRACE(stored);
    dlg_->m_Opt_Language = stored;
    General().LoadSettings();
    EXPECT_EQ(Language()->currentIndex(), index);
  }
  // The index chosen -> the value stored; the first starts from a stored 2, shown as English.
  const std::pair<int, uint32_t> saved[] = {{2, 5}, {0, 0}, {1, 1}};
  for (const auto& [index, stored] : saved) {
    SCOPED_TRACE(index);
    Open();
    Language()->setCurrentIndex(index);
    Options().OkButton()->click();
    EXPECT_EQ(dlg_->m_Opt_Language, stored);
    EXPECT_EQ(StoredDword("language"), stored);
  }
  // Japanese was chosen along the way: every text of the window follows the language saved.
  Open();
  Language()->setCurrentIndex(2);
  Options().OkButton()->click();
  EXPECT_EQ(Options().Tab()->tabText(0), T(SrvText::T00224));
  EXPECT_EQ(Options().Title()->text(), T(SrvText::T00015));
  EXPECT_EQ(Language()->count(), 3);
  EXPECT_EQ(Language()->currentIndex(), 2) << "the selection survives the refill";
}

// ---- The virtual display ----

TEST_F(OptionWindow, WithoutTheDriverTheVirtualDisplayIsForcedOffAndStored) {
  SrvOptionMembers o = Stored();
  o.m_Opt_UseExtend2 = 0;
  ASSERT_TRUE(o.SetReg_Option());
  Start();
  dlg_->m_Opt_UseExtend2 = 0;
  Open();
  EXPECT_FALSE(Radio(G::IDC_RADIO_EXTEND_ON)->isEnabled());
  EXPECT_TRUE(Radio(G::IDC_RADIO_EXTEND_OFF)->isEnabled());
  EXPECT_TRUE(Radio(G::IDC_RADIO_EXTEND_OFF)->isChecked());
  EXPECT_EQ(dlg_->m_Opt_UseExtend2, 1);
  EXPECT_EQ(StoredDword("use_extend2"), 1u);
  EXPECT_EQ(dlg_->m_fDisplayDriverAvailable, 0);

  // A device change with the driver back: both modes offered, the stored choice shown.
  SetDriver(true);
  dlg_->m_Opt_UseExtend2 = 0;
  dlg_->ProcessDeviceChange(0, 0);
  EXPECT_EQ(dlg_->m_fDisplayDriverAvailable, 1);
  EXPECT_TRUE(Radio(G::IDC_RADIO_EXTEND_ON)->isEnabled());
  EXPECT_TRUE(Radio(G::IDC_RADIO_EXTEND_ON)->isChecked());
  // ON saved: the virtual display is used.
  Options().OkButton()->click();
  EXPECT_EQ(StoredDword("use_extend2"), 0u);
}

// With the driver, a connected tablet shows the mode in use and locks the choice.
TEST_F(OptionWindow, ConnectedTabletShowsTheModeInUse) {
  SetDriver(true);
  Start();
  struct Case {
    bool connected;
    int extend2InUse;
    uint8_t stored;
    bool enabled;
    bool onChecked;
  };
  const Case cases[] = {
      {true, 1, 0, false, false},
      {true, 0, 1, false, true},
      {false, 1, 0, true, true},
      {false, 0, 1, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.connected << c.extend2InUse << int(c.stored));
    dlg_->m_bConnected = c.connected;
    dlg_->m_fExtend2Enabled = c.extend2InUse;
    dlg_->m_Opt_UseExtend2 = c.stored;
    General().LoadSettings();
    EXPECT_EQ(Radio(G::IDC_RADIO_EXTEND_ON)->isEnabled(), c.enabled);
    EXPECT_EQ(Radio(G::IDC_RADIO_EXTEND_OFF)->isEnabled(), c.enabled);
    EXPECT_EQ(Radio(G::IDC_RADIO_EXTEND_ON)->isChecked(), c.onChecked);
    EXPECT_EQ(Radio(G::IDC_RADIO_EXTEND_OFF)->isChecked(), !c.onChecked);
  }
  dlg_->m_bConnected = false;
}

// A choice that cannot be made is drawn greyed: without the driver the virtual display's ON,
// with a tablet connected both of its radios. The caption's darkest pixel is compared with
// an enabled radio's of the same page, with room for the face's anti-aliasing.
TEST_F(OptionWindow, ChoicesThatCannotBeMadeAreDrawnGreyed) {
  struct Case {
    const char* name;
    bool driver;
    bool connected;
    std::vector<int> disabled;
  };
  const Case cases[] = {
      {"without the driver", false, false, {G::IDC_RADIO_EXTEND_ON}},
      {"with a tablet connected", true, true, {G::IDC_RADIO_EXTEND_ON, G::IDC_RADIO_EXTEND_OFF}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetDriver(c.driver);
    Start();
    dlg_->m_bConnected = c.connected;
    Open();
    const int enabled = srv_test::DarkestCaptionLevel(*Radio(G::IDC_RADIO_AUTOSTART_ON));
    EXPECT_LT(enabled, 90) << "an enabled caption is drawn dark";
    for (int id : c.disabled) {
      ASSERT_FALSE(Radio(id)->isEnabled()) << id;
      EXPECT_GT(srv_test::DarkestCaptionLevel(*Radio(id)), enabled + 40) << id << " is drawn like an enabled radio";
    }
    Options().grab().save(QString::fromStdString(zelnor_test::ScreenshotPath(
        std::string("srv-option-disabled-") + (c.connected ? "connected" : "no-driver") + ".png")));
    dlg_->m_bConnected = false;
    Options().CloseButton()->click();
    TearDown();
  }
}

// Windows 7 Starter offers no virtual-display row: the language row moves up to base 158.
TEST_F(OptionWindow, HiddenVirtualDisplayRowMovesTheLanguageRowUp) {
  Start();
  struct Case {
    uint32_t edition;
    bool shown;
    int languageY;
  };
  for (const Case& c : {Case{11, false, 158 + 27}, Case{1, true, 185 + 27}}) {
    SCOPED_TRACE(c.edition);
    dlg_->m_OS_Ver_edition = c.edition;
    Open();
    EXPECT_EQ(General().m_bShowExtendOption, c.shown ? TRUE : FALSE);
    for (int id : {G::IDC_ST_EXTEND, G::IDC_BTN_HELP_EXTEND, G::IDC_RADIO_EXTEND_ON, G::IDC_RADIO_EXTEND_OFF, 1202}) {
      EXPECT_EQ(General().GetDlgItem(id)->isVisible(), c.shown) << id;
    }
    EXPECT_EQ(General().GetDlgItem(G::IDC_ST_LANGUAGE)->geometry(), QRect(41, c.languageY, 145, 20));
    EXPECT_EQ(Language()->geometry(), QRect(240, c.languageY, 142, 20));
    EXPECT_EQ(General().GetDlgItem(G::IDC_BTN_HELP_LANGUAGE)->geometry(), QRect(200, c.languageY + 3, 16, 15));
    EXPECT_EQ(General().GetDlgItem(1203)->geometry(), QRect(30, c.languageY + 2, 9, 15));
    Options().CloseButton()->click();
  }
}

// ---- The texts' fit ----

// A language, and whether the program started in it (its fonts made in its face) or it was
// chosen while the program ran (the fonts made in another face took its face).
struct FitCase {
  srv_test::Language language;
  bool atStart;
};

void PrintTo(const FitCase& c, std::ostream* os) { *os << c.language.tag << (c.atStart ? " at start" : " chosen"); }

class OptionTextsFit : public OptionWindow, public ::testing::WithParamInterface<FitCase> {};

// A one-line text in the width `room` of its control, and its control clear of the next one
// to its right (a label before its row's help button or field).
::testing::AssertionResult LineFits(const QWidget& item, const QString& text, int room, const QWidget* next) {
  const int width = QFontMetrics(item.font()).horizontalAdvance(text);
  if (width > room) {
    return ::testing::AssertionFailure() << "\"" << text.toStdString() << "\" in "
                                         << QFontInfo(item.font()).family().toStdString() << " is " << width
                                         << " wide in a room of " << room;
  }
  if (next && item.geometry().right() >= next->geometry().left()) {
    return ::testing::AssertionFailure() << "\"" << text.toStdString() << "\" reaches " << item.geometry().right()
                                         << ", over the next control from " << next->geometry().left();
  }
  return ::testing::AssertionSuccess();
}

// The fit table of the option window: every text of the window, its three pages and the code
// entry with its popup whole in its control, broken between words, drawn in the language's
// face; the General page with every row shown.
TEST_P(OptionTextsFit, EveryTextFitsInTheLanguagesFace) {
  const srv_test::Language& language = GetParam().language;
  if (GetParam().atStart) {
    SrvOptionMembers o = Stored();
    o.m_Opt_Language = language.code;
    ASSERT_TRUE(o.SetReg_Option());
    Start();
  } else {
    // From the other face of the three, chosen in the combo and saved.
    SrvOptionMembers o = Stored();
    o.m_Opt_Language = language.code == VELMAR_LANGUAGE_JAPANESE ? VELMAR_LANGUAGE_KOREAN : VELMAR_LANGUAGE_JAPANESE;
    ASSERT_TRUE(o.SetReg_Option());
    Start();
    Open();
    Language()->setCurrentIndex(language.code == VELMAR_LANGUAGE_JAPANESE ? 2 : static_cast<int>(language.code));
    Options().OkButton()->click();
    ASSERT_EQ(dlg_->m_Opt_Language, language.code);
  }
  Open();
  General().m_bShowExtendOption = TRUE;
  General().Layout();
  constexpr int kMargin = 8;
  const QStyle* style = Options().style();

  // The window: title, OK and Close, the tabs side by side inside the tab control.
  EXPECT_TRUE(srv_test::InFaceOf(Options().Title()->font(), language));
  EXPECT_TRUE(srv_test::LineClearOfEdges(*Options().Title(), kMargin));
  for (QWidget* button :
       {static_cast<QWidget*>(Options().OkButton()), static_cast<QWidget*>(Options().CloseButton())}) {
    EXPECT_TRUE(srv_test::InFaceOf(button->font(), language));
    EXPECT_TRUE(srv_test::LineClearOfEdges(*button, kMargin));
  }
  QTabBar* tab = Options().Tab();
  EXPECT_TRUE(srv_test::InFaceOf(tab->font(), language));
  for (int i = 0; i < tab->count(); ++i) {
    SCOPED_TRACE(tab->tabText(i).toStdString());
    EXPECT_LE(QFontMetrics(tab->font()).horizontalAdvance(tab->tabText(i)), tab->tabRect(i).width());
    EXPECT_LE(tab->tabRect(i).right(), tab->width());
  }

  // General: each row's label before its help button (the code's before its field), ON and
  // OFF beside their indicators, the languages in the combo's field.
  const struct {
    int label;
    int next;
  } rows[] = {
      {G::IDC_ST_AUTOCONN, G::IDC_BTN_HELP_AUTOCONN},     {G::IDC_ST_CODE, G::IDC_EDIT_CODE},
      {G::IDC_ST_AUTOSTART, G::IDC_BTN_HELP_AUTOSTART},   {G::IDC_ST_TILT, G::IDC_BTN_HELP_TILT},
      {G::IDC_ST_AUTOUPDATE, G::IDC_BTN_HELP_AUTOUPDATE}, {G::IDC_ST_EXTEND, G::IDC_BTN_HELP_EXTEND},
      {G::IDC_ST_LANGUAGE, G::IDC_BTN_HELP_LANGUAGE},
  };
  for (const auto& row : rows) {
    auto* label = qobject_cast<QLabel*>(General().GetDlgItem(row.label));
    ASSERT_NE(label, nullptr) << row.label;
    SCOPED_TRACE(label->text().toStdString());
    EXPECT_FALSE(label->text().isEmpty());
    EXPECT_TRUE(srv_test::InFaceOf(label->font(), language));
    EXPECT_TRUE(LineFits(*label, label->text(), label->contentsRect().width(), General().GetDlgItem(row.next)));
  }
  for (int id : {G::IDC_RADIO_AUTOCONN_ON, G::IDC_RADIO_AUTOCONN_OFF, G::IDC_RADIO_AUTOSTART_ON,
                 G::IDC_RADIO_AUTOSTART_OFF, G::IDC_RADIO_TILT_ON, G::IDC_RADIO_TILT_OFF, G::IDC_RADIO_AUTOUPDATE_ON,
                 G::IDC_RADIO_AUTOUPDATE_OFF, G::IDC_RADIO_EXTEND_ON, G::IDC_RADIO_EXTEND_OFF}) {
    QRadioButton* radio = Radio(id);
    QStyleOptionButton option;
    option.initFrom(radio);
    EXPECT_TRUE(srv_test::InFaceOf(radio->font(), language)) << id;
    EXPECT_TRUE(LineFits(*radio, radio->text(),
                         style->subElementRect(QStyle::SE_RadioButtonContents, &option, radio).width(), nullptr))
        << id;
  }
  QComboBox* combo = Language();
  EXPECT_TRUE(srv_test::InFaceOf(combo->font(), language));
  QStyleOptionComboBox comboOption;
  comboOption.initFrom(combo);
  const int field =
      style->subControlRect(QStyle::CC_ComboBox, &comboOption, QStyle::SC_ComboBoxEditField, combo).width();
  for (int i = 0; i < combo->count(); ++i) EXPECT_TRUE(LineFits(*combo, combo->itemText(i), field, nullptr));

  // Network: the title, the list's heads in their columns.
  CDlgOptNetwork& network = *Options().Network();
  auto* title = qobject_cast<QLabel*>(network.GetDlgItem(CDlgOptNetwork::IDC_ST_TITLE));
  EXPECT_TRUE(srv_test::InFaceOf(title->font(), language));
  EXPECT_TRUE(LineFits(*title, title->text(), title->contentsRect().width(), nullptr));
  QHeaderView* heads = network.List()->horizontalHeader();
  EXPECT_TRUE(srv_test::InFaceOf(network.List()->font(), language));
  for (int column = 0; column < 2; ++column) {
    const QString head = network.List()->horizontalHeaderItem(column)->text();
    EXPECT_LE(QFontMetrics(heads->font()).horizontalAdvance(head) + 8, heads->sectionSize(column))
        << head.toStdString();
  }

  // Advanced: the group's title, "Fix Cursor" beside its box, the explanation word-wrapped.
  CDlgOptAdvanced& advanced = *Options().Advanced();
  auto* group = qobject_cast<QGroupBox*>(advanced.GetDlgItem(CDlgOptAdvanced::IDC_GROUP));
  EXPECT_TRUE(srv_test::InFaceOf(group->font(), language));
  EXPECT_TRUE(LineFits(*group, group->title(), group->width() - 2 * kMargin, nullptr));
  QCheckBox* check = advanced.CursorFix();
  QStyleOptionButton checkOption;
  checkOption.initFrom(check);
  EXPECT_TRUE(srv_test::InFaceOf(check->font(), language));
  EXPECT_TRUE(LineFits(*check, check->text(),
                       style->subElementRect(QStyle::SE_CheckBoxContents, &checkOption, check).width(), nullptr));
  auto* text = qobject_cast<QLabel*>(advanced.GetDlgItem(CDlgOptAdvanced::IDC_ST_TEXT));
  EXPECT_TRUE(srv_test::InFaceOf(text->font(), language));
  EXPECT_TRUE(srv_test::TextFits(*text));

  const std::string suffix = std::string("-") + language.tag + (GetParam().atStart ? "-at-start" : "-chosen") + ".png";
  const char* pages[] = {"general", "network", "advanced"};
  for (int i = 0; i < 3; ++i) {
    Options().SelectPage(i);
    Options().grab().save(
        QString::fromStdString(zelnor_test::ScreenshotPath(std::string("srv-option-fit-") + pages[i] + suffix)));
  }

  // The code entry, and the popup its OK shows for an empty code: the prompt ends before the
  // field over its right part, the buttons' captions keep a margin.
  constexpr int kButtonMargin = 4;
  for (QAbstractButton* button : {Options().OkButton(), Options().CloseButton()}) {
    EXPECT_TRUE(srv_test::CaptionKeepsMargin(*button, kButtonMargin));
  }
  Options().SelectPage(0);
  bool entrySeen = false;
  bool popupSeen = false;
  WhenModalOpens([&](QDialog& open) {
    auto& entry = static_cast<Velmar_srv_Opt_CodeEdit&>(open);
    entrySeen = true;
    CTransparentStatic* prompt = entry.Prompt();
    EXPECT_TRUE(srv_test::InFaceOf(prompt->font(), language));
    EXPECT_TRUE(srv_test::TextFits(*prompt));
    EXPECT_TRUE(LineFits(*prompt, prompt->text(), entry.CodeField()->x() - prompt->x() - kMargin, nullptr));
    EXPECT_TRUE(srv_test::InFaceOf(entry.Title()->font(), language));
    EXPECT_TRUE(srv_test::LineClearOfEdges(*entry.Title(), kMargin));
    for (CxSkinButton* button : {entry.OkButton(), entry.CancelButton()}) {
      EXPECT_TRUE(srv_test::InFaceOf(button->font(), language));
      EXPECT_TRUE(srv_test::CaptionKeepsMargin(*button, kButtonMargin));
    }
    entry.grab().save(QString::fromStdString(zelnor_test::ScreenshotPath("srv-code-entry-fit" + suffix)));
    auto* check = new QTimer(&entry);
    QObject::connect(check, &QTimer::timeout, check, [&, check] {
      Velmar_Srv_PopupDlg_OK_X* popup = entry.OpenPopup();
      if (!popup || !popup->isVisible()) return;
      check->stop();
      popupSeen = true;
      EXPECT_TRUE(srv_test::InFaceOf(popup->Message()->font(), language));
      EXPECT_TRUE(srv_test::TextFits(*popup->Message()));
      EXPECT_TRUE(srv_test::LineClearOfEdges(*popup->Title(), kMargin));
      EXPECT_TRUE(srv_test::CaptionKeepsMargin(*popup->OkButton(), kButtonMargin));
      popup->grab().save(QString::fromStdString(zelnor_test::ScreenshotPath("srv-code-entry-empty-fit" + suffix)));
      popup->OkButton()->click();
    });
    check->start(5);
    entry.OkButton()->click();
    entry.CancelButton()->click();
  });
  Radio(G::IDC_RADIO_AUTOCONN_ON)->click();
  EXPECT_TRUE(entrySeen);
  EXPECT_TRUE(popupSeen);
}

INSTANTIATE_TEST_SUITE_P(
    Languages, OptionTextsFit,
    ::testing::Values(FitCase{srv_test::kLanguages[0], true}, FitCase{srv_test::kLanguages[0], false},
                      FitCase{srv_test::kLanguages[1], true}, FitCase{srv_test::kLanguages[1], false},
                      FitCase{srv_test::kLanguages[2], true}, FitCase{srv_test::kLanguages[2], false}),
    [](const auto& info) {
      return std::string(info.param.language.tag) + (info.param.atStart ? "AtStart" : "Chosen");
    });

// ---- Fix Cursor ----

TEST_F(OptionWindow, MissingCursorFixShowsCheckedAndOkStoresTheCheck) {
  Start();
  Open();
  QCheckBox* fix = Options().Advanced()->CursorFix();
  EXPECT_TRUE(fix->isChecked());
  EXPECT_EQ(dlg_->m_Opt_CursorFix, 1u);
  EXPECT_FALSE(StoredDword("adv_cursor_fix").has_value()) << "reading writes nothing back";
  fix->setChecked(false);
  Options().OkButton()->click();
  EXPECT_EQ(dlg_->m_Opt_CursorFix, 0u);
  EXPECT_EQ(StoredDword("adv_cursor_fix"), 0u);
  // Shown as stored at the next showing.
  ASSERT_TRUE(SrvWriteCursorFix(1));
  fix->setChecked(false);
  Open();
  EXPECT_TRUE(fix->isChecked());
}

// ---- The window ----

TEST_F(OptionWindow, CloseDiscardsTheEditsUntilTheNextShowingReloads) {
  Start();
  Open();
  EXPECT_FALSE(dlg_->isEnabled()) << "the main window waits for the option window";
  // Centred over the main window, moved down onto the 800x600 screen.
  EXPECT_EQ(Options().pos(), QPoint(100 + (400 - Options().width()) / 2, 0));
  Radio(G::IDC_RADIO_TILT_OFF)->click();
  Options().SelectPage(2);
  Options().CloseButton()->click();
  EXPECT_FALSE(Options().isVisible());
  EXPECT_TRUE(dlg_->isEnabled());
  EXPECT_EQ(dlg_->m_Opt_Tilt, 1);
  EXPECT_EQ(StoredDword("tilt"), 1u);
  EXPECT_TRUE(Radio(G::IDC_RADIO_TILT_OFF)->isChecked()) << "the page keeps the edit while hidden";
  Open();
  EXPECT_TRUE(Radio(G::IDC_RADIO_TILT_ON)->isChecked());
  EXPECT_EQ(Options().Tab()->currentIndex(), 0);
  EXPECT_TRUE(General().isVisible());
}

// A control of a page that can hold the keyboard.
struct PageControl {
  const char* name;
  int page;
  int id;
};

void PrintTo(const PageControl& c, std::ostream* os) { *os << c.name; }

class OptionWindowKeys : public OptionWindow, public ::testing::WithParamInterface<PageControl> {};

// Enter inside a page does nothing; Esc is Close from every control of every page (a click on
// a help button or a radio leaves the keyboard there), and on the window; Alt+F4 is Close too.
TEST_P(OptionWindowKeys, EnterDoesNothingInAPageEscCloses) {
  const PageControl& c = GetParam();
  Start();
  Open();
  Radio(G::IDC_RADIO_TILT_OFF)->click();
  Options().SelectPage(c.page);
  const CDlgOptPage* pages[] = {&General(), Options().Network(), Options().Advanced()};
  QWidget* control = pages[c.page]->GetDlgItem(c.id);
  ASSERT_NE(control, nullptr);
  for (int key : {Qt::Key_Return, Qt::Key_Enter}) {
    QTest::keyClick(control, static_cast<Qt::Key>(key));
    EXPECT_TRUE(Options().isVisible()) << key;
  }
  QTest::keyClick(control, Qt::Key_Escape);
  EXPECT_FALSE(Options().isVisible());
  EXPECT_TRUE(dlg_->isEnabled());
  EXPECT_EQ(dlg_->m_Opt_Tilt, 1) << "Esc saves nothing";
  Open();
  QTest::keyClick(&Options(), Qt::Key_Escape);
  EXPECT_FALSE(Options().isVisible());
  Open();
  Options().close();
  EXPECT_FALSE(Options().isVisible());
  EXPECT_TRUE(dlg_->isEnabled());
}

INSTANTIATE_TEST_SUITE_P(Controls, OptionWindowKeys,
                         ::testing::Values(PageControl{"HelpButton", 0, G::IDC_BTN_HELP_AUTOCONN},
                                           PageControl{"Radio", 0, G::IDC_RADIO_TILT_OFF},
                                           PageControl{"LanguageCombo", 0, G::IDC_COMBO_LANGUAGE},
                                           PageControl{"AddressList", 1, CDlgOptNetwork::IDC_LIST_IP},
                                           PageControl{"FixCursor", 2, CDlgOptAdvanced::IDC_CHK_CURSOR_FIX}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(OptionWindow, TabsSelectTheirPages) {
  Start();
  Open();
  EXPECT_EQ(Options().Tab()->count(), 3);
  for (int i : {1, 2, 0}) {
    Options().Tab()->setCurrentIndex(i);
    EXPECT_EQ(Options().CurrentPage(), i);
    EXPECT_EQ(General().isVisible(), i == 0);
    EXPECT_EQ(Options().Network()->isVisible(), i == 1);
    EXPECT_EQ(Options().Advanced()->isVisible(), i == 2);
  }
  Options().SelectPage(5);
  EXPECT_FALSE(General().isVisible() || Options().Network()->isVisible() || Options().Advanced()->isVisible());
  // OK reselects the page it was on.
  Options().SelectPage(1);
  Options().OkButton()->click();
  EXPECT_EQ(Options().Tab()->currentIndex(), 1);
  EXPECT_EQ(Options().Tab()->count(), 3);
}

// A press on an empty spot of a page drags the whole window.
TEST_F(OptionWindow, DragsByAnEmptySpotOfAPage) {
  Start();
  Open();
  const QPoint start = Options().pos();
  QWidget* page = &General();
  QTest::mousePress(page, Qt::LeftButton, {}, QPoint(5, 270));
  QMouseEvent move(QEvent::MouseMove, QPointF(45, 290), page->mapToGlobal(QPointF(45, 290)), Qt::NoButton,
                   Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(page, &move);
  QTest::mouseRelease(page, Qt::LeftButton, {}, QPoint(45, 290));
  EXPECT_EQ(Options().pos(), start + QPoint(40, 20));
}

// The USB transports lock the auto-connect controls from their own threads.
TEST_F(OptionWindow, UsbLockFromAnotherThreadIsQueued) {
  Start();
  Open();
  const int ids[] = {G::IDC_RADIO_AUTOCONN_ON, G::IDC_RADIO_AUTOCONN_OFF, G::IDC_EDIT_CODE};
  std::thread([this] { dlg_->DisableAutoConnectControls(TRUE); }).join();
  for (int id : ids) ASSERT_QT_WAIT(!General().GetDlgItem(id)->isEnabled(), 2000) << id;
  std::thread([this] { dlg_->DisableAutoConnectControls(FALSE); }).join();
  for (int id : ids) ASSERT_QT_WAIT(General().GetDlgItem(id)->isEnabled(), 2000) << id;
}

// Every address but 0 and the loopback, numbered from 1; refilled, not appended to.
TEST_F(OptionWindow, NetworkPageListsTheAddresses) {
  auto row = [](const char* address) {
    plat::net::IpAddrRow r{};
    inet_pton(AF_INET, address, &r.addr);
    return r;
  };
  plat::net::SetSimIpAddrTable({row("10.0.0.7"), row("127.0.0.1"), row("192.168.1.20"), row("0.0.0.0")});
  Start();
  dlg_->UpdateLanguageTexts();
  QTableWidget* list = Options().Network()->List();
  ASSERT_EQ(list->rowCount(), 2);
  EXPECT_EQ(list->item(0, 0)->text(), QStringLiteral("1"));
  EXPECT_EQ(list->item(0, 1)->text(), QStringLiteral("10.0.0.7"));
  EXPECT_EQ(list->item(1, 0)->text(), QStringLiteral("2"));
  EXPECT_EQ(list->item(1, 1)->text(), QStringLiteral("192.168.1.20"));
  EXPECT_EQ(list->columnWidth(0), 70);
  EXPECT_EQ(list->columnWidth(1), 180);
}

struct HeadCase {
  const char* name;
  uint32_t language;
  const char* index;
  const char* ip;
};

class NetworkPageHeads : public OptionWindow, public ::testing::WithParamInterface<HeadCase> {};

// The list's column heads are in the language chosen, as the page's other texts are.
TEST_P(NetworkPageHeads, AreInTheLanguage) {
  Start();
  dlg_->m_Opt_Language = GetParam().language;
  dlg_->UpdateLanguageTexts();
  QTableWidget* list = Options().Network()->List();
  EXPECT_EQ(list->horizontalHeaderItem(0)->text(), QString::fromUtf8(GetParam().index));
  EXPECT_EQ(list->horizontalHeaderItem(1)->text(), QString::fromUtf8(GetParam().ip));
}

INSTANTIATE_TEST_SUITE_P(Languages, NetworkPageHeads,
                         ::testing::Values(HeadCase{"English", VELMAR_LANGUAGE_ENGLISH, "Index", "IP"},
                                           HeadCase{"Korean", VELMAR_LANGUAGE_KOREAN, "번호", "IP 주소"},
                                           HeadCase{"Japanese", VELMAR_LANGUAGE_JAPANESE, "番号", "IPアドレス"}),
                         [](const auto& info) { return std::string(info.param.name); });

// run.sh's picture tour: the code entry over the option window, answered from outside.
TEST_F(OptionWindow, TestControlOpensAndAnswersTheCodeEntry) {
  Start();
  CSrvTestControl control(dlg_.get());
  EXPECT_EQ(control.Answer("SHOW CODE_ENTRY"), "NO") << "only over the option window";
  Open();
  ASSERT_EQ(control.Answer("SHOW CODE_ENTRY"), "OK");
  bool answered = false;
  WhenModalOpens([&](QDialog& open) {
    EXPECT_NE(qobject_cast<Velmar_srv_Opt_CodeEdit*>(&open), nullptr);
    answered = control.Answer("ANSWER CANCEL") == "OK";
  });
  ASSERT_QT_WAIT(answered && !General().OpenModal(), 3000);
  EXPECT_EQ(General().AutoConnectState(), 0);
  EXPECT_TRUE(Options().isVisible());
  EXPECT_EQ(control.Answer("ANSWER CODE 1"), "NO") << "no entry open";
  EXPECT_EQ(control.Answer("ANSWER CLOSE"), "OK");
  ASSERT_QT_WAIT(!Options().isVisible(), 2000);
  EXPECT_TRUE(dlg_->isEnabled());

  // A code given through the entry and OK, also over a code already on: stored as the code a
  // tablet must present.
  SrvOptionMembers o = Stored();
  o.m_Opt_CertType = 1;
  ASSERT_TRUE(o.SetReg_Option());
  dlg_->m_Opt_CertType = 1;
  Open();
  ASSERT_EQ(General().AutoConnectState(), 1);
  ASSERT_EQ(control.Answer("SHOW CODE_ENTRY"), "OK");
  std::string answer;
  WhenModalOpens([&](QDialog&) { answer = control.Answer("ANSWER CODE 4321"); });
  ASSERT_QT_WAIT(!answer.empty() && !General().OpenModal(), 3000);
  EXPECT_EQ(answer, "OK");
  EXPECT_EQ(CodeField()->text(), QStringLiteral("4321"));
  EXPECT_EQ(control.Answer("ANSWER OK"), "OK");
  ASSERT_QT_WAIT(!Options().isVisible(), 2000);
  EXPECT_EQ(Stored().m_Opt_CertType, 1u);
  EXPECT_EQ(CodeOf(Stored()), u"4321");
}

// Pictures of the pages, the code entry and a help bubble in each language.
TEST_F(OptionWindow, Pictures) {
  SrvOptionMembers o = Stored();
  o.m_Opt_CertType = 1;
  ASSERT_TRUE(o.SetReg_Option());
  SetDriver(true);
  Start();
  for (const auto& [language, suffix] :
       {std::pair{VELMAR_LANGUAGE_ENGLISH, "en"}, std::pair{VELMAR_LANGUAGE_KOREAN, "ko"},
        std::pair{VELMAR_LANGUAGE_JAPANESE, "ja"}}) {
    const std::string name = suffix;
    // The language as the user changes it: chosen and saved.
    Open();
    Language()->setCurrentIndex(language == VELMAR_LANGUAGE_JAPANESE ? 2 : static_cast<int>(language));
    Options().OkButton()->click();
    Open();
    const char* pages[] = {"general", "network", "advanced"};
    for (int i = 0; i < 3; ++i) {
      Options().SelectPage(i);
      Options().grab().save(QString::fromStdString(
          zelnor_test::ScreenshotPath(std::string("srv-option-") + pages[i] + "-" + name + ".png")));
    }
    Options().SelectPage(0);
    WhenModalOpens([name](QDialog& open) {
      auto& entry = static_cast<Velmar_srv_Opt_CodeEdit&>(open);
      QTest::keyClicks(entry.CodeField(), QStringLiteral("1234"));
      entry.grab().save(
          QString::fromStdString(zelnor_test::ScreenshotPath(std::string("srv-code-entry-") + name + ".png")));
      entry.CancelButton()->click();
    });
    General().RunCodeEntry();
    WhenModalOpens([name](QDialog& open) {
      open.grab().save(
          QString::fromStdString(zelnor_test::ScreenshotPath(std::string("srv-option-help-") + name + ".png")));
      static_cast<CSrvModalPopup&>(open).OkButton()->click();
    });
    General().OnHelp(G::IDC_BTN_HELP_TILT);
    Options().CloseButton()->click();
  }
  zelnor_test::WriteChecklist("srv-option-general-en",
                              "The option window: white title on the band, three tabs, the General page with its "
                              "rows (bullet, label, help button, ON/OFF), the masked code, the language combo; OK "
                              "and Close at the bottom.");
}

// The display-port host serves the virtual display with its monitor plugged in; the start-up
// clean-up switches the monitor off. Its adapter is still there (off the desktop), so the option
// window offers ON and keeps the stored choice instead of forcing OFF. The Xorg dummy server's
// $DISPLAY stays for the rest of the program.
TEST_F(OptionWindow, WithTheHostRunningOnIsOfferedAfterTheStartUpSwitchedItsMonitorOff) {
  ASSERT_EQ(zelnor::testing::XorgDummy::Start(), 0);
  ASSERT_EQ(zelnor::testing::XorgDummy::Reset(), 0);
  zelnor::displayport::DisplayPortHost host;
  zelnor::displayport::HostOptions plugged;
  plugged.connect = true;
  ASSERT_EQ(host.Start(plugged), 0);
  ASSERT_TRUE(host.Bridge()->State().shown);
  SrvOptionMembers o = Stored();
  o.m_Opt_UseExtend2 = 0;
  ASSERT_TRUE(o.SetReg_Option());
  const size_t before = LogMessages().size();

  Start(plat::CreateRandrDisplayProvider());
  // Without the bus host the start-up does not open the display driver: the test opens it and
  // runs the start-up clean-up as the start-up would.
  ASSERT_EQ(dlg_->CreateMiniHandle(), TRUE);
  dlg_->CheckAttachedDevice();
  EXPECT_EQ(CountWith(LogMessages(), "CheckAttachedDevice] NXVDRWDDM_IOCTL_DISABLE_DISPLAY, fRet: 1", before), 1u);
  ASSERT_QT_WAIT(!host.Bridge()->State().shown, 20000);
  // Found again, the adapter is off the desktop: nothing to switch off.
  dlg_->CheckAttachedDevice();
  EXPECT_EQ(CountWith(LogMessages(), "[CheckAttachedDevice]No Virtual device.", before), 1u);
  Open();
  EXPECT_EQ(dlg_->m_fDisplayDriverAvailable, 1);
  EXPECT_TRUE(Radio(G::IDC_RADIO_EXTEND_ON)->isEnabled());
  EXPECT_TRUE(Radio(G::IDC_RADIO_EXTEND_ON)->isChecked());
  EXPECT_TRUE(Radio(G::IDC_RADIO_EXTEND_OFF)->isEnabled());
  EXPECT_EQ(dlg_->m_Opt_UseExtend2, 0);
  EXPECT_EQ(StoredDword("use_extend2"), 0u);
  const std::vector<std::string> log = LogMessages();
  EXPECT_EQ(CountWith(log, "display driver is available, enable all modes", before), 1u);
  EXPECT_EQ(CountWith(log, "disable ON mode", before), 0u);
  Options().CloseButton()->click();

  // The window lets its handle go before the host stops.
  dlg_->CloseProgram();
  dlg_->OnDestroy();
  dlg_.reset();
  EXPECT_EQ(host.Stop(), 0) << host.CheckText();
}

}  // namespace
