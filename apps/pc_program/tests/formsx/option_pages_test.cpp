// The pages the main window drives: the virtual-extend switch (only while enabled) and the
// three screen-mode buttons, each checked in the registry and in the record the core gets.
#include <QTest>

#include <cstddef>

#include "forms/display_setting_form_dlg.h"
#include "forms/option_form_dlg.h"
#include "forms_test_util.h"
#include "log_capture.h"
#include "registry/registry.h"

namespace {

using namespace forms_test;
using zelnor_test::LogCapture;
namespace reg = zelnor::platform;

constexpr reg::RegRoot kHKCU = reg::RegRoot::CurrentUser;

std::optional<uint32_t> Stored(const char* name) { return reg::GetRegistry().GetDword(kHKCU, kUserSettingKey, name); }

std::vector<fakecore::Call> Pushes() {
  return fakecore::CallsOf("ZelnorLibUIRequest", ZELNOR_UI_REQUEST_TYPE_SET_USER_SETTING);
}

class OptionPages : public FormsTest {};

TEST_F(OptionPages, VirtualExtendIsStoredAndPushedOnlyWhileTheSwitchIsEnabled) {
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
    ASSERT_EQ(reg::GetRegistry().SetDword(kHKCU, kUserSettingKey, "virtual_extend", 7), reg::RegStatus::Ok);
    theApp.m_UserSetting.m_UserSetting.Core.ZelnorVirtualExtend = 7;
    page->EnableSwitch(c.enabled);
    page->SetSwitchState(c.state);
    page->ApplyVirtualExtend();
    EXPECT_EQ(Stored("virtual_extend"), c.stored);
    const auto pushes = Pushes();
    ASSERT_EQ(pushes.size(), c.pushes);
    if (c.pushes) {
      EXPECT_EQ(pushes[0].record.at(offsetof(ZELNOR_USER_SETTING, ZelnorVirtualExtend)), c.stored);
    }
    EXPECT_EQ(theApp.m_UserSetting.m_UserSetting.Core.ZelnorVirtualExtend, c.stored);
  }
}

TEST_F(OptionPages, VirtualExtendClickFlipsTheSwitchAndStoresIt) {
  CDisplaySettingFormDlg form(nullptr);
  ASSERT_TRUE(form.CreateForm(0, nullptr, QRect(0, 0, 542, 359)));
  form.show();
  CVirtualExtendOptionDlg* page = form.m_pVirtualExtendPage;
  page->EnableSwitch(true);
  page->SetSwitchState(0);
  EXPECT_EQ(page->m_btnOnOff.pos(), QPoint(377, 10));

  LogCapture log;
  QTest::mouseClick(&page->m_btnOnOff, Qt::LeftButton);
  EXPECT_NE(log.Stop().find("Clicked virtual extend onoff button"), std::string::npos);
  EXPECT_EQ(page->SwitchState(), 1);
  EXPECT_EQ(Stored("virtual_extend"), 1u);
  ASSERT_EQ(Pushes().size(), 1u);

  // Locked (a tablet is connected): a click changes nothing.
  page->EnableSwitch(false);
  EXPECT_FALSE(page->m_btnOnOff.isEnabled());
  QTest::mouseClick(&page->m_btnOnOff, Qt::LeftButton);
  EXPECT_EQ(page->SwitchState(), 1);
  EXPECT_EQ(Pushes().size(), 1u);
  page->EnableSwitch(true);
  EXPECT_TRUE(page->m_btnOnOff.isEnabled());
}

TEST_F(OptionPages, ScreenModeButtonsSelectTheirRadioStoreAndPush) {
  COptionFormDlg form(nullptr);
  ASSERT_TRUE(form.CreateForm(0, nullptr, QRect(0, 0, 542, 359)));
  form.show();
  CScreenModeOptionDlg* page = form.m_pScreenModePage;
  ASSERT_NE(page, nullptr);
  struct Case {
    const char* name;
    QWidget* target;  // what is clicked
    int mode;
    const char* logged;
  };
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

TEST_F(OptionPages, ScreenModePageShowsTheStoredModeWithoutPushing) {
  for (int stored : {1, 2, 3, 0}) {
    SCOPED_TRACE(stored);
    fakecore::Reset();
    theApp.m_UserSetting.m_UserSetting.Core.ScreenMode = static_cast<uint8_t>(stored);
    COptionFormDlg form(nullptr);
    ASSERT_TRUE(form.CreateForm(0, nullptr, QRect(0, 0, 542, 359)));
    const CScreenModeOptionDlg* page = form.m_pScreenModePage;
    EXPECT_EQ(page->SelectedMode(), stored);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(page->m_btnMode[i].m_bChecked != 0, i + 1 == stored) << i;
    EXPECT_TRUE(Pushes().empty()) << "the form is built before the core runs";
    EXPECT_EQ(page->height(), 258);
  }
  theApp.m_UserSetting.m_UserSetting.Core.ScreenMode = 2;
}

}  // namespace
