// Shared by the option form's and option pages' tests: the forms' string table with the
// pages' keys too (Korean "ko:<key>", English "en:<key>"), the options' starting state, and
// what reached the registry and the core.
#pragma once

#include <QCoreApplication>
#include <QDir>
#include <QFile>

#include <cstdint>
#include <optional>
#include <vector>

#include "forms/option_form_dlg.h"
#include "skin/dialog_templates.h"
#include "forms_test_util.h"
#include "registry/registry.h"
#include "sysinfo/sysinfo.h"

namespace option_test {

using namespace forms_test;
namespace reg = zelnor::platform;

constexpr reg::RegRoot kHKCU = reg::RegRoot::CurrentUser;

inline void LoadOptionStringTable() {
  LoadKeyTable("option_string_table.xml",
               {"T00001", "T00002", "T00003", "T00004", "T00008", "T00009", "T00010", "T00011", "T00021",
                "T00022", "T00023", "T00027", "T00028", "T00029", "T00030", "T00038", "T00087", "T00105",
                "T00106", "T00107", "T00126A", "T00126B", "T00185", "T00186", "T00223", "T00228", "T00250",
                "T00251", "T00252", "T00269", "T00270", "T00271", "T00272"});
}

inline std::optional<uint32_t> Stored(const char* name) {
  return reg::GetRegistry().GetDword(kHKCU, kUserSettingKey, name);
}

inline std::vector<fakecore::Call> Pushes() {
  return fakecore::CallsOf("ZelnorLibUIRequest", ZELNOR_UI_REQUEST_TYPE_SET_USER_SETTING);
}

// Every option off or empty, Normal screen mode, Korean; two languages in the list.
class OptionTest : public FormsTest {
 protected:
  void SetUp() override {
    FormsTest::SetUp();
    LoadOptionStringTable();
    USER_SETTING_INFO& s = theApp.m_UserSetting.m_UserSetting;
    s.Core = ZELNOR_USER_SETTING{};
    s.Core.ScreenMode = 2;
    s.AutoStart = 0;
    s.AutoUpdate = 0;
    s.Language = 0;
    reg::GetRegistry().DeleteKey(kHKCU, reg::kRunKey);
    theApp.m_arrLanguageCode = {{0, QString::fromUtf8("한국어"), QString::fromUtf8("대한민국"), "korean", "ko"},
                                {1, "English", "USA", "english", "en"}};
  }
  void TearDown() override {
    GetAppStringTable().SetLanguage(0);
    theApp.m_arrLanguageCode.clear();
    FormsTest::TearDown();
  }
  // The option form as the main window makes it; the core's calls of its making forgotten.
  static std::unique_ptr<COptionFormDlg> MakeForm() {
    auto form = std::make_unique<COptionFormDlg>(nullptr);
    EXPECT_TRUE(form->CreateForm(IDD_OPTION_FORM, nullptr, QRect(0, 0, 542, 359)));
    form->LayoutForm();
    fakecore::Reset();
    return form;
  }
};

}  // namespace option_test
