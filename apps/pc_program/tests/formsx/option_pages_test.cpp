// The option pages: each click checked in the registry and in the record the core gets. The
// on/off family, the automatic-connection page, the screen-mode page and the virtual-extend
// switch (only while enabled).
#include <QTest>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <functional>

#include "forms/display_setting_form_dlg.h"
#include "forms/home_form_dlg.h"
#include "forms/sub_form_collection.h"
#include "log_capture.h"
#include "option_test_util.h"

namespace {

using namespace option_test;
using zelnor_test::LogCapture;

// Takes plain ints so an expected record can be written as a list of literals; each is cut to its
// low 8 bits.
std::vector<uint8_t> Bytes(std::initializer_list<int> values) {
  std::vector<uint8_t> out;
  for (int v : values) out.push_back(static_cast<uint8_t>(v));
  return out;
}

// Reads the code by its stored length, since a code of full length is not ended by a zero. The cap
// of 15 keeps a wrong length from reading past the field: a length of 4 gives 4 characters, a
// length of 40 still gives 15.
QString CodeOfRecord() {
  const ZELNOR_USER_SETTING& core = theApp.m_UserSetting.m_UserSetting.Core;
  return QString::fromUtf16(core.AutoConnectCode, std::min<uint32_t>(core.AutoConnectCodeLength, 15));
}

// ---- the on/off family ----

struct OnOffCase {
  const char* name;
  // A function rather than a pointer, because the table is built apart from any form: the page is
  // looked up in whichever form the test has just made.
  std::function<COnOffOptionDlg*(COptionFormDlg&)> page;
  const char* value;  // registry value
  // Gives a reference, so the same entry serves to set the option before a form is made and to
  // read it after a click.
  std::function<uint8_t&()> field;
  bool pushed;  // whether the core is told
  const char* logged;
};

USER_SETTING_INFO& Settings() { return theApp.m_UserSetting.m_UserSetting; }

// The first two options lie inside Core, the record the core receives, so a click on them must be
// pushed. The last two lie beside Core in USER_SETTING_INFO and stay on the program's side, so
// their clicks must reach the registry and the settings but cause no push.
std::vector<OnOffCase> OnOffCases() {
  return {
      {"tilt", [](COptionFormDlg& f) { return f.m_pAutoTiltPage; }, "tilt", []() -> uint8_t& { return Settings().Core.AutoTilt; },
       true, "Clicked tilt onoff button"},
      {"cursor fix", [](COptionFormDlg& f) { return f.m_pCursorPage; }, "adv_cursor_fix",
       []() -> uint8_t& { return Settings().Core.CursorOption; }, true, "Clicked fix cursor blinking button"},
      {"start", [](COptionFormDlg& f) { return f.m_pAutoStartPage; }, "auto_start",
       []() -> uint8_t& { return Settings().AutoStart; }, false, "Clicked auto start onoff button"},
      {"update", [](COptionFormDlg& f) { return f.m_pAutoUpdatePage; }, "auto_update",
       []() -> uint8_t& { return Settings().AutoUpdate; }, false, "Clicked auto update onoff button"},
  };
}

class OnOffPages : public OptionTest {};

TEST_F(OnOffPages, ButtonStartsAsTheStoredOption) {
  for (uint8_t stored : {0, 1}) {
    SCOPED_TRACE(stored);
    // The options are set before the form is made, because the pages are expected to take their
    // state from the settings while the form is being built. Both values are tried, so a page that
    // ignored its option and started at a fixed state would fail one of the rounds.
    for (const OnOffCase& c : OnOffCases()) c.field() = stored;
    auto form = MakeForm();
    for (const OnOffCase& c : OnOffCases()) {
      SCOPED_TRACE(c.name);
      COnOffOptionDlg* page = c.page(*form);
      ASSERT_NE(page, nullptr);
      EXPECT_EQ(page->SwitchState(), stored);
      EXPECT_EQ(page->m_btnOnOff.pos(), QPoint(377, 10));
      EXPECT_EQ(page->size(), QSize(495, 105));
    }
  }
}

TEST_F(OnOffPages, ClickStoresOneThenZero) {
  auto form = MakeForm();
  form->show();
  for (const OnOffCase& c : OnOffCases()) {
    SCOPED_TRACE(c.name);
    COnOffOptionDlg* page = c.page(*form);
    ASSERT_NE(page, nullptr);
    // Holds because the fixture's SetUp clears Core, AutoStart and AutoUpdate before the form is
    // made. The expected values below depend on this start: the first click gives 1, the second 0.
    ASSERT_EQ(page->SwitchState(), 0);
    for (uint32_t expected : {1u, 0u}) {
      SCOPED_TRACE(expected);
      // Forgets the calls of the previous click, so the push count further down belongs to this
      // click alone.
      fakecore::Reset();
      LogCapture log;
      QTest::mouseClick(&page->m_btnOnOff, Qt::LeftButton);
      EXPECT_NE(log.Stop().find(c.logged), std::string::npos);
      EXPECT_EQ(page->SwitchState(), static_cast<int>(expected));
      EXPECT_EQ(Stored(c.value), expected);
      EXPECT_EQ(c.field(), expected);
      const auto pushes = Pushes();
      // Has to stop the test on a mismatch, since pushes[0] is read next. An option the core is
      // not told about must give an empty list here.
      ASSERT_EQ(pushes.size(), c.pushed ? 1u : 0u);
      if (c.pushed) {
        ASSERT_EQ(pushes[0].record.size(), sizeof(ZELNOR_USER_SETTING));
        // The push carries the whole record and not just the changed option, so every byte is
        // compared with the settings as they stand after the click.
        EXPECT_EQ(0, std::memcmp(pushes[0].record.data(), &theApp.m_UserSetting.m_UserSetting.Core,
                                 sizeof(ZELNOR_USER_SETTING)));
      }
    }
  }
}

// The fixture deletes the Run key in SetUp, so a value found after the first click was written by
// that click. Only the end of the command line is compared; the part before it is left open.
// Switching off has to remove the value itself, as an empty string left behind would still count
// as a value here.
TEST_F(OnOffPages, StartWithWindowsWritesAndDeletesTheRunValue) {
  auto form = MakeForm();
  form->show();
  CAutoStartOptionDlg* page = form->m_pAutoStartPage;
  QTest::mouseClick(&page->m_btnOnOff, Qt::LeftButton);
  const auto run = reg::GetRegistry().GetString(kHKCU, reg::kRunKey, reg::kAutostartValueName);
  ASSERT_TRUE(run.has_value());
  EXPECT_TRUE(QString::fromStdU16String(*run).endsWith(" -startup")) << QString::fromStdU16String(*run).toStdString();
  QTest::mouseClick(&page->m_btnOnOff, Qt::LeftButton);
  EXPECT_FALSE(reg::GetRegistry().GetString(kHKCU, reg::kRunKey, reg::kAutostartValueName).has_value());
}

// ---- automatic connection ----

class AutoConnectPage : public OptionTest {
 protected:
  void SetUp() override {
    OptionTest::SetUp();
    // Stored() gives nullopt for a missing value, which does not equal 0. Writing 0 first lets the
    // tests state that the value is still 0 when nothing should have been stored.
    ASSERT_EQ(reg::GetRegistry().SetDword(kHKCU, kUserSettingKey, "auto_connect", 0), reg::RegStatus::Ok);
  }
  // Kept apart from SetUp so that a test can change the settings first and have the page built
  // from them. MakeForm resets the fake core at its end, so pushes caused by such a change are not
  // counted later.
  void Open() {
    form_ = MakeForm();
    form_->show();
    page_ = form_->m_pAutoConnectPage;
    ASSERT_NE(page_, nullptr);
  }
  // The button toggles, so the state is checked first: on a page that is already on, the same
  // click would switch it off.
  void TurnOn() {
    ASSERT_FALSE(page_->m_btnOnOff.m_bChecked);
    QTest::mouseClick(&page_->m_btnOnOff, Qt::LeftButton);
    ASSERT_TRUE(page_->m_btnOnOff.m_bChecked);
  }
  std::unique_ptr<COptionFormDlg> form_;
  // Points at a page of form_ and is set by Open(), so it may be used only after that and while
  // form_ lives.
  CAutoConnectOptionDlg* page_ = nullptr;
};

TEST_F(AutoConnectPage, LaysOutItsControls) {
  Open();
  EXPECT_EQ(page_->size(), QSize(495, 259));
  EXPECT_EQ(page_->m_btnOnOff.geometry(), QRect(374, 10, 92, 25)) << "27 from the right edge, 10 from the top";
  // 215 + 30 = 245, which leaves 14 of the page's height of 259.
  EXPECT_EQ(page_->m_btnSet.geometry(), QRect(160, 215, 120, 30)) << "bottom 14 above the page's";
  EXPECT_EQ(page_->m_edtCode.geometry(), QRect(240, 119, 235, 29));
  EXPECT_EQ(page_->m_edtCode.echoMode(), QLineEdit::Password);
  EXPECT_EQ(page_->m_btnSet.text(), Ko("T00252"));
  EXPECT_EQ(page_->m_stcCodeLabel.WindowText(), Ko("T00023"));
  EXPECT_EQ(page_->m_stcCodeLabel.m_crCaption, 0xACA6A0u) << "grey while off";
  EXPECT_FALSE(page_->CodeBulletOn());
}

// Walks through the whole sequence: switching on only opens the edit, typing enables the set
// button, and Enter stores and pushes. Then the hint's timer runs out.
TEST_F(AutoConnectPage, OnThenCodeAndEnterStoresAndPushesTheCode) {
  Open();
  TurnOn();
  EXPECT_TRUE(Pushes().empty()) << "switching on stores nothing";
  EXPECT_EQ(Stored("auto_connect"), 0u);
  EXPECT_TRUE(page_->m_edtCode.isEnabled());
  EXPECT_FALSE(page_->m_btnSet.isEnabled()) << "nothing to set yet";
  EXPECT_TRUE(page_->CodeBulletOn());
  EXPECT_EQ(page_->m_stcCodeLabel.m_crCaption, 0x262626u);
  EXPECT_EQ(page_->m_stcHint.WindowText(), Ko("T00270"));

  QTest::keyClicks(&page_->m_edtCode, "1234");
  EXPECT_TRUE(page_->m_btnSet.isEnabled());
  LogCapture log;
  // Enter in the edit has to take the same way as the set button, which is why the button's log
  // text is expected although no button is clicked.
  QTest::keyClick(&page_->m_edtCode, Qt::Key_Return);
  EXPECT_NE(log.Stop().find("Clicked set auto connect button"), std::string::npos);

  EXPECT_EQ(Stored("auto_connect"), 1u);
  EXPECT_EQ(theApp.m_UserSetting.m_UserSetting.Core.AutoConnectCodeLength, 4u);
  EXPECT_EQ(CodeOfRecord(), "1234");
  const auto pushes = Pushes();
  ASSERT_EQ(pushes.size(), 1u);
  ASSERT_EQ(pushes[0].record.size(), 48u);
  // The record starts with two 32-bit little-endian numbers, the type 1 and the length 4, followed
  // by the code in UTF-16. The length counts characters and not bytes: "1234" takes eight bytes,
  // from 0x31 0 to 0x34 0, but is stored as 4.
  EXPECT_EQ(std::vector<uint8_t>(pushes[0].record.begin(), pushes[0].record.begin() + 16),
            Bytes({0x01, 0, 0, 0, 0x04, 0, 0, 0, 0x31, 0, 0x32, 0, 0x33, 0, 0x34, 0}));
  EXPECT_EQ(page_->m_stcDescription.WindowText(), Ko("T00272"));
  EXPECT_EQ(page_->m_stcHint.WindowText(), Ko("T00271"));
  // Asks whether the hint would show if its page were shown, so the answer depends on the hint's
  // own state and not on the window around it.
  EXPECT_TRUE(page_->m_stcHint.isVisibleTo(page_));
  EXPECT_TRUE(page_->IsCodeSaved());
  ASSERT_TRUE(page_->TimerActive(kAutoConnectHintTimer));

  // The handler is called directly, so the test need not wait for the timer. One call has to stop
  // the timer and hide the hint, while the description stays as it is and nothing more is pushed.
  page_->OnTimer(kAutoConnectHintTimer);
  EXPECT_FALSE(page_->TimerActive(kAutoConnectHintTimer));
  EXPECT_FALSE(page_->m_stcHint.isVisibleTo(page_));
  EXPECT_EQ(page_->m_stcDescription.WindowText(), Ko("T00272"));
  EXPECT_EQ(Pushes().size(), 1u);
}

TEST_F(AutoConnectPage, FifteenCharactersAreKeptAndReadBackWhole) {
  // What follows the code field in the record is not zero: a code read up to a terminator
  // would run on into it.
  theApp.m_UserSetting.m_UserSetting.Core.AutoTilt = 1;
  theApp.m_UserSetting.m_UserSetting.Core.ZelnorVirtualExtend = 1;
  Open();
  TurnOn();
  QTest::keyClicks(&page_->m_edtCode, "ABCDEFGHIJKLMNOP");
  EXPECT_EQ(page_->m_edtCode.text(), "ABCDEFGHIJKLMNO") << "a 16th character is refused";
  QTest::mouseClick(&page_->m_btnSet, Qt::LeftButton);
  EXPECT_EQ(theApp.m_UserSetting.m_UserSetting.Core.AutoConnectCodeLength, 15u);
  EXPECT_EQ(CodeOfRecord(), "ABCDEFGHIJKLMNO");
  ASSERT_EQ(Pushes().size(), 1u);

  // Shown again: the edit gets the stored code, and nothing beyond it.
  page_->m_edtCode.clear();
  // The edit was emptied just before, so its text can come back only from the stored settings.
  form_->OnFormActivate();
  EXPECT_EQ(page_->m_edtCode.text(), "ABCDEFGHIJKLMNO");
  EXPECT_TRUE(page_->m_btnOnOff.m_bChecked);
  EXPECT_EQ(page_->m_stcDescription.WindowText(), Ko("T00272"));

  // And from the registry, as the next start reads it.
  CUserSetting loaded;
  EXPECT_EQ(loaded.m_UserSetting.Core.AutoConnectCodeLength, 15u);
  // The length is passed by hand because a code of 15 characters fills its field and leaves no
  // room for a terminator.
  EXPECT_EQ(QString::fromUtf16(loaded.m_UserSetting.Core.AutoConnectCode, 15), "ABCDEFGHIJKLMNO");
}

TEST_F(AutoConnectPage, SetWithAnEmptyEditDoesNothing) {
  Open();
  TurnOn();
  EXPECT_FALSE(page_->m_btnSet.isEnabled());
  // The set button is disabled, so a click would never reach the handler. Calling it directly, and
  // pressing Enter in the edit, shows that an empty code is refused by the code behind the button
  // as well. The switch stays on while registry and record still say 0.
  page_->OnBnClickedButtonAutoconnectSet();
  QTest::keyClick(&page_->m_edtCode, Qt::Key_Return);
  EXPECT_TRUE(Pushes().empty());
  EXPECT_EQ(Stored("auto_connect"), 0u);
  EXPECT_EQ(theApp.m_UserSetting.m_UserSetting.Core.AutoConnect, 0u);
  EXPECT_EQ(page_->m_stcHint.WindowText(), Ko("T00270"));
  EXPECT_FALSE(page_->TimerActive(kAutoConnectHintTimer));
}

TEST_F(AutoConnectPage, OffForgetsTheCodeAndOnAgainStoresNothing) {
  // Stored before Open(), so the page starts switched on and with the code already in its edit.
  theApp.m_UserSetting.UpdateAutoConnect(1, u"1234", 4);
  Open();
  EXPECT_TRUE(page_->m_btnOnOff.m_bChecked);
  EXPECT_EQ(page_->m_edtCode.text(), "1234");
  EXPECT_EQ(page_->m_stcDescription.WindowText(), Ko("T00272"));

  LogCapture log;
  QTest::mouseClick(&page_->m_btnOnOff, Qt::LeftButton);
  EXPECT_NE(log.Stop().find("Clicked auto connect onoff button"), std::string::npos);
  EXPECT_EQ(Stored("auto_connect"), 0u);
  reg::RegValue stored;
  ASSERT_EQ(reg::GetRegistry().GetValue(kHKCU, kUserSettingKey, "auto_code", &stored), reg::RegStatus::Ok);
  // The registry value stays but is overwritten with zeros, so the old code cannot be read from it
  // any more.
  EXPECT_EQ(stored.data, std::vector<uint8_t>(31, 0));
  const auto pushes = Pushes();
  ASSERT_EQ(pushes.size(), 1u);
  // 38 bytes are 4 for the type, 4 for the length and 30 for the code's 15 UTF-16 units.
  EXPECT_EQ(std::vector<uint8_t>(pushes[0].record.begin(), pushes[0].record.begin() + 38), std::vector<uint8_t>(38, 0))
      << "type, length and code zeroed";
  EXPECT_TRUE(page_->m_edtCode.text().isEmpty());
  EXPECT_FALSE(page_->m_edtCode.isEnabled());
  EXPECT_FALSE(page_->m_btnSet.isEnabled());
  EXPECT_FALSE(page_->CodeBulletOn());
  EXPECT_EQ(page_->m_stcDescription.WindowText(), Ko("T00027"));
  EXPECT_EQ(page_->m_stcHint.WindowText(), Ko("T00269"));

  // The old code must not come back: the edit opens empty, and the option stays 0 in the record
  // until a new code is set.
  TurnOn();
  EXPECT_TRUE(page_->m_edtCode.text().isEmpty());
  EXPECT_TRUE(page_->m_edtCode.isEnabled());
  EXPECT_EQ(Pushes().size(), 1u) << "on again stores nothing";
  EXPECT_EQ(theApp.m_UserSetting.m_UserSetting.Core.AutoConnect, 0u);
}

// Goes through the form collection instead of calling OnFormActivate() directly, so it checks that
// changing forms is enough to refresh the page.
TEST_F(AutoConnectPage, ACodeChangedBehindThePageShowsWhenTheFormIsShown) {
  CDialogSK parent(nullptr);
  parent.resize(742, 445);
  CSubFormCollection forms;
  // Left, top, right and bottom: 731 - 189 = 542 and 396 - 37 = 359, the same size the other tests
  // give their forms.
  forms.m_rcPlacement = {189, 37, 731, 396};
  ASSERT_TRUE(forms.AddForm(IDD_HOME_FORM, nullptr, &parent));
  ASSERT_TRUE(forms.AddForm(IDD_OPTION_FORM, nullptr, &parent));
  ASSERT_TRUE(forms.ShowForm(0));
  // Forms are reached by the order they were added: 0 is the home form, 1 the option form. The
  // cast gives null if another kind of form sits there, which the next line catches.
  auto* option = qobject_cast<COptionFormDlg*>(forms.m_arrForms[1].data());
  ASSERT_NE(option, nullptr);
  CAutoConnectOptionDlg* page = option->m_pAutoConnectPage;
  EXPECT_FALSE(page->m_btnOnOff.m_bChecked);

  // The change is made while the home form is showing and without touching the page. Showing form
  // 1 has to bring the new code into the controls.
  theApp.m_UserSetting.UpdateAutoConnect(1, u"9876", 4);
  ASSERT_TRUE(forms.ShowForm(1));
  EXPECT_TRUE(page->m_btnOnOff.m_bChecked);
  EXPECT_EQ(page->m_edtCode.text(), "9876");
  EXPECT_TRUE(page->m_edtCode.isEnabled());
  EXPECT_EQ(page->m_stcDescription.WindowText(), Ko("T00272"));
  EXPECT_EQ(page->m_stcHint.WindowText(), Ko("T00270"));

  // Leaving the form refreshes it as well: no code in use any more.
  theApp.m_UserSetting.UpdateAutoConnect(0, u"", 0);
  ASSERT_TRUE(forms.ShowForm(0));
  EXPECT_FALSE(page->m_btnOnOff.m_bChecked);
  EXPECT_TRUE(page->m_edtCode.text().isEmpty());
  EXPECT_EQ(page->m_stcDescription.WindowText(), Ko("T00027"));
  EXPECT_EQ(page->m_stcHint.WindowText(), Ko("T00269"));
  // option and page point into forms held by the collection, so this comes after their last use.
  forms.RemoveAll();
}

// ---- screen mode ----

class ScreenModePage : public OptionTest {};

TEST_F(ScreenModePage, StartRunsTheStoredModesHandler) {
  struct Case {
    uint8_t stored;
    int selected;
    uint32_t registry;  // "screen_mode" afterwards (9: untouched)
    size_t pushes;
  };
  // Modes 1 to 3 select their button, are written to the registry and are pushed once. 0 and 7 are
  // no modes: no button is selected, the registry keeps its 9 and nothing is pushed.
  const Case cases[] = {{1, 1, 1, 1}, {2, 2, 2, 1}, {3, 3, 3, 1}, {0, 0, 9, 0}, {7, 0, 9, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.stored));
    // The fake core, the registry value and the record are all prepared before the form exists,
    // because making the form is what runs the handler.
    fakecore::Reset();
    ASSERT_EQ(reg::GetRegistry().SetDword(kHKCU, kUserSettingKey, "screen_mode", 9), reg::RegStatus::Ok);
    theApp.m_UserSetting.m_UserSetting.Core.ScreenMode = c.stored;
    // Made by hand and not with MakeForm(), which resets the fake core after making the form and
    // would wipe out the push this test looks for.
    COptionFormDlg form(nullptr);
    ASSERT_TRUE(form.CreateForm(0, nullptr, QRect(0, 0, 542, 359)));
    const CScreenModeOptionDlg* page = form.m_pScreenModePage;
    EXPECT_EQ(page->SelectedMode(), c.selected);
    // Button i stands for mode i + 1, so a selected mode of 0 demands that all three are
    // unchecked.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(page->m_btnMode[i].m_bChecked != 0, i + 1 == c.selected) << i;
    EXPECT_EQ(Stored("screen_mode"), c.registry);
    const auto pushes = Pushes();
    ASSERT_EQ(pushes.size(), c.pushes);
    if (c.pushes) {
      EXPECT_EQ(pushes[0].record.at(offsetof(ZELNOR_USER_SETTING, ScreenMode)), c.stored);
    }
    EXPECT_EQ(page->height(), 258);
  }
}

TEST_F(ScreenModePage, ButtonsAndLabelsSelectTheirRadioStoreAndPush) {
  auto form = MakeForm();
  form->show();
  CScreenModeOptionDlg* page = form->m_pScreenModePage;
  ASSERT_NE(page, nullptr);
  struct Case {
    const char* name;
    // The common base of buttons and labels, so that one table can click both.
    QWidget* target;  // what is clicked
    int mode;
    const char* logged;
  };
  // The rows run in order on one page that starts in mode 2, and each begins where the row before
  // it ended. "normal again" clicks the button already selected, which must still store and push.
  // The label rows each change the mode, so a label that did nothing would be noticed.
  const Case cases[] = {
      {"low", &page->m_btnMode[0], 1, "Clicked screen mode low frame, high quality radio buttion"},
      {"high", &page->m_btnMode[2], 3, "Clicked screen mode high frame, low quality radio buttion"},
      {"normal", &page->m_btnMode[1], 2, "Clicked screen mode medium frame, medium quality radio buttion"},
      {"normal again", &page->m_btnMode[1], 2, "Clicked screen mode medium frame, medium quality radio buttion"},
      {"low's label", &page->m_stcMode[0], 1, "Clicked screen mode low frame, high quality radio buttion"},
      {"high's label", &page->m_stcMode[2], 3, "Clicked screen mode high frame, low quality radio buttion"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fakecore::Reset();
    LogCapture log;
    QTest::mouseClick(c.target, Qt::LeftButton);
    EXPECT_NE(log.Stop().find(c.logged), std::string::npos);
    EXPECT_EQ(page->SelectedMode(), c.mode);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(page->m_btnMode[i].m_bChecked != 0, i + 1 == c.mode) << i;
    EXPECT_EQ(Stored("screen_mode"), static_cast<uint32_t>(c.mode));
    EXPECT_EQ(theApp.m_UserSetting.m_UserSetting.Core.ScreenMode, c.mode);
    const auto pushes = Pushes();
    ASSERT_EQ(pushes.size(), 1u);
    EXPECT_EQ(pushes[0].record.at(offsetof(ZELNOR_USER_SETTING, ScreenMode)), c.mode);
  }
}

// ---- virtual extend ----

class VirtualExtendPage : public OptionTest {};

TEST_F(VirtualExtendPage, ApplyStoresAndPushesOnlyWhileTheSwitchIsEnabled) {
  struct Case {
    const char* name;
    bool enabled;
    int state;
    uint32_t stored;  // "virtual_extend" afterwards (7: untouched)
    size_t pushes;
  };
  const Case cases[] = {
      {"enabled, on", true, 1, 1, 1},
      {"enabled, off", true, 0, 0, 1},
      {"disabled, on", false, 1, 7, 0},
      {"disabled, off", false, 0, 7, 0},
  };
  CDisplaySettingFormDlg form(nullptr);
  ASSERT_TRUE(form.CreateForm(0, nullptr, QRect(0, 0, 542, 359)));
  CVirtualExtendOptionDlg* page = form.m_pVirtualExtendPage;
  ASSERT_NE(page, nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fakecore::Reset();
    // 7 is neither on nor off. It is put into the registry and the record alike, so "disabled,
    // off" can tell an untouched value from a freshly stored 0.
    ASSERT_EQ(reg::GetRegistry().SetDword(kHKCU, kUserSettingKey, "virtual_extend", 7), reg::RegStatus::Ok);
    theApp.m_UserSetting.m_UserSetting.Core.ZelnorVirtualExtend = 7;
    // One page serves all rows, so both the lock and the state are set anew each time. The state
    // can be set while the switch is disabled; only applying it depends on the lock.
    page->EnableSwitch(c.enabled);
    page->SetSwitchState(c.state);
    page->ApplyVirtualExtend();
    EXPECT_EQ(Stored("virtual_extend"), c.stored);
    const auto pushes = Pushes();
    ASSERT_EQ(pushes.size(), c.pushes);
    if (c.pushes) {
      EXPECT_EQ(pushes[0].record.at(offsetof(ZELNOR_USER_SETTING, ZelnorVirtualExtend)), c.stored);
      EXPECT_EQ(pushes[0].record.at(offsetof(ZELNOR_USER_SETTING, Reserved)), 0) << "offset 44 stays 0";
    }
    EXPECT_EQ(theApp.m_UserSetting.m_UserSetting.Core.ZelnorVirtualExtend, c.stored);
  }
}

TEST_F(VirtualExtendPage, ClicksGiveOneThenZeroAndNothingWhileDisabled) {
  ASSERT_EQ(reg::GetRegistry().SetDword(kHKCU, kUserSettingKey, "virtual_extend", 0), reg::RegStatus::Ok);
  CDisplaySettingFormDlg form(nullptr);
  ASSERT_TRUE(form.CreateForm(0, nullptr, QRect(0, 0, 542, 359)));
  form.show();
  CVirtualExtendOptionDlg* page = form.m_pVirtualExtendPage;
  ASSERT_EQ(page->SwitchState(), 0);
  EXPECT_EQ(page->m_btnOnOff.pos(), QPoint(377, 10));
  EXPECT_EQ(page->m_stcTitle.WindowText(), Ko("T00185"));

  // The same page is clicked twice: from 0 to 1, then back to 0. The part after the loop relies on
  // registry and record ending at 0.
  for (uint32_t expected : {1u, 0u}) {
    SCOPED_TRACE(expected);
    fakecore::Reset();
    LogCapture log;
    QTest::mouseClick(&page->m_btnOnOff, Qt::LeftButton);
    EXPECT_NE(log.Stop().find("Clicked virtual extend onoff button"), std::string::npos);
    EXPECT_EQ(page->SwitchState(), static_cast<int>(expected));
    EXPECT_EQ(Stored("virtual_extend"), expected);
    const auto pushes = Pushes();
    ASSERT_EQ(pushes.size(), 1u);
    EXPECT_EQ(pushes[0].record.at(offsetof(ZELNOR_USER_SETTING, ZelnorVirtualExtend)), expected);
  }

  // Locked (a tablet is connected): neither a click nor the main dialog's apply changes a thing.
  fakecore::Reset();
  page->EnableSwitch(false);
  EXPECT_FALSE(page->m_btnOnOff.isEnabled());
  QTest::mouseClick(&page->m_btnOnOff, Qt::LeftButton);
  // Sets the switch to 1 while the stored value is 0, so that an apply which ignored the lock
  // would visibly change something.
  page->SetSwitchState(1);
  page->ApplyVirtualExtend();
  EXPECT_EQ(Stored("virtual_extend"), 0u);
  EXPECT_EQ(theApp.m_UserSetting.m_UserSetting.Core.ZelnorVirtualExtend, 0);
  // Looks at every call and not just the setting pushes, so a locked switch must not reach the
  // core in any way.
  EXPECT_TRUE(fakecore::Calls().empty());
  page->EnableSwitch(true);
  EXPECT_TRUE(page->m_btnOnOff.isEnabled());
}

}  // namespace
