// The form objects: what the factory makes for each dialog id, that no window exists before
// CreateForm, what the collection's AddForm builds, the engineer window, and language changes
// reaching forms and pages. The option form's own tests are in option_form_test.cpp.
#include <QCoreApplication>
#include <QTest>

#include <typeinfo>

#include "forms/display_setting_form_dlg.h"
#include "forms/engineer_dlg.h"
#include "forms/google_form_dlg.h"
#include "forms/home_form_dlg.h"
#include "forms/information_form_dlg.h"
#include "forms/agreement_form_dlg.h"
#include "forms/option_form_dlg.h"
#include "forms/sub_form_collection.h"
#include "forms/sub_form_factory.h"
#include "forms_test_util.h"
#include "qt_wait.h"
#include "skin/dialog_templates.h"
#include "win_ui.h"

namespace {

using namespace forms_test;

// Follows the sub-forms through their life: made by the factory as bare objects, given windows by
// CreateForm or by a collection, re-texted on a language change, and deleted. The tests look at
// real widgets, while the fake core and the "ko:" and "en:" texts come from the shared fixture.
// The selected language belongs to the process-wide string table and the connection flag to the
// application object, so both outlast a single form, and the fixture resets them between tests.
struct FactoryCase {
  UINT id;
  const std::type_info* type;
};

class FormObjects : public FormsTest {};

TEST_F(FormObjects, FactoryMakesEachClassWithoutAWindowOrParent) {
  // The popup's id and the unknown 4711 both give the plain base class, so the factory answers an
  // id it has no class for with an object and not with null.
  const FactoryCase cases[] = {
      {IDD_HOME_FORM, &typeid(CHomeFormDlg)},
      {IDD_OPTION_FORM, &typeid(COptionFormDlg)},
      {IDD_DISPLAY_SETTING_FORM, &typeid(CDisplaySettingFormDlg)},
      {IDD_GOOGLE_FORM, &typeid(CGoogleFormDlg)},
      {IDD_INFORMATION_FORM, &typeid(CInformationFormDlg)},
      {IDD_AGREEMENT_FORM, &typeid(CAgreementFormDlg)},
      {IDD_SELECT_POPUP, &typeid(CDialogSK)},
      {4711, &typeid(CDialogSK)},
  };
  for (const FactoryCase& c : cases) {
    SCOPED_TRACE(c.id);
    // The factory hands back a raw pointer to an object without a parent, so the caller has to
    // delete it.
    std::unique_ptr<CDialogSK> form(CreateSubFormObject(c.id));
    ASSERT_NE(form, nullptr);
    // typeid on a reference to a polymorphic class gives the object's real class, where typeid on
    // the pointer would give just the pointer type. The comparison is exact: a class derived from
    // the expected one would fail.
    const CDialogSK& made = *form;
    EXPECT_EQ(typeid(made), *c.type);
    EXPECT_FALSE(form->HasWindow());
    EXPECT_FALSE(form->isVisible());
    EXPECT_EQ(form->parentWidget(), nullptr);
    // Nothing was laid out: no control of the template is there yet.
    EXPECT_TRUE(form->findChildren<QWidget*>().isEmpty()) << "children before the window";
  }
  // The fixture emptied the list of calls before the test, so a call found here would come from
  // the loop above.
  EXPECT_TRUE(fakecore::Calls().empty()) << "making the objects asks nothing of the core";
}

TEST_F(FormObjects, AddFormBuildsTheWindowsOfTheFiveFormsAndRemoveAllDeletesThem) {
  // The agreement form's web view has a test of its own (web engine).
  CDialogSK parent(nullptr);
  parent.resize(742, 445);
  CSubFormCollection forms;
  // Left, top, right and bottom: the width is 731 - 189 = 542 and the height 396 - 37 = 359, which
  // is the geometry expected of each form below.
  forms.m_rcPlacement = {189, 37, 731, 396};
  const UINT ids[] = {IDD_HOME_FORM, IDD_OPTION_FORM, IDD_DISPLAY_SETTING_FORM, IDD_GOOGLE_FORM,
                      IDD_INFORMATION_FORM};
  // The order of the ids is the order in m_arrForms, and the casts below depend on it by index.
  for (UINT id : ids) ASSERT_TRUE(forms.AddForm(id, nullptr, &parent));
  ASSERT_EQ(forms.m_arrForms.size(), 5u);
  EXPECT_NE(qobject_cast<CHomeFormDlg*>(forms.m_arrForms[0]), nullptr);
  EXPECT_NE(qobject_cast<COptionFormDlg*>(forms.m_arrForms[1]), nullptr);
  EXPECT_NE(qobject_cast<CDisplaySettingFormDlg*>(forms.m_arrForms[2]), nullptr);
  EXPECT_NE(qobject_cast<CGoogleFormDlg*>(forms.m_arrForms[3]), nullptr);
  EXPECT_NE(qobject_cast<CInformationFormDlg*>(forms.m_arrForms[4]), nullptr);
  for (const auto& form : forms.m_arrForms) {
    EXPECT_TRUE(form->HasWindow());
    EXPECT_EQ(form->parentWidget(), &parent);
    EXPECT_EQ(form->geometry(), QRect(189, 37, 542, 359));
  }
  // The display-setting form's page sits at (22, 175), 177 high.
  auto* display = qobject_cast<CDisplaySettingFormDlg*>(forms.m_arrForms[2]);
  ASSERT_NE(display->m_pVirtualExtendPage, nullptr);
  EXPECT_EQ(display->m_pVirtualExtendPage->geometry(), QRect(22, 175, 493, 177));
  EXPECT_EQ(display->m_pVirtualExtendPage->parentWidget(), display);

  // QPointer turns null when its object is destroyed, so the forms can be checked after RemoveAll
  // without touching freed memory. The parent is still alive then, so it is the collection that
  // deleted them, and since no event loop runs in between, a deferred deletion would fail the
  // check.
  std::vector<QPointer<CDialogSK>> kept(forms.m_arrForms.begin(), forms.m_arrForms.end());
  QPointer<CVirtualExtendOptionDlg> page = display->m_pVirtualExtendPage;
  forms.RemoveAll();
  for (const auto& form : kept) EXPECT_TRUE(form.isNull());
  EXPECT_TRUE(page.isNull()) << "the form deletes its page";
}

TEST_F(FormObjects, EngineerWindowIsMadeHiddenAndModeless) {
  CDialogSK main(nullptr);
  auto* engineer = new CEngineerDlg(&main);
  EXPECT_FALSE(engineer->HasWindow());
  ASSERT_TRUE(engineer->Create());
  EXPECT_TRUE(engineer->HasWindow());
  EXPECT_FALSE(engineer->isVisible());
  EXPECT_FALSE(engineer->isModal());
  EXPECT_EQ(engineer->parentWidget(), &main);
  EXPECT_EQ(engineer->windowTitle(), "Engineer Window");
  // Deleting a child takes it off its parent's list, so main does not delete it a second time when
  // it goes out of scope.
  delete engineer;
}

// A language change re-texts the forms, and reaches the pages through their forms.
TEST_F(FormObjects, LanguageChangeReachesFormsAndTheirPages) {
  CHomeFormDlg home(nullptr);
  COptionFormDlg option(nullptr);
  CDisplaySettingFormDlg display(nullptr);
  CGoogleFormDlg google(nullptr);
  // The list's element type is spelled out because the four addresses have different types, from
  // which none could be deduced.
  for (CDialogSK* form : std::initializer_list<CDialogSK*>{&home, &option, &display, &google})
    ASSERT_TRUE(form->CreateForm(0, nullptr, QRect(0, 0, 542, 359)));
  // The Korean texts are checked first, so that the English ones below prove a change and not
  // merely a starting state.
  EXPECT_EQ(home.m_stcLabelPc.WindowText(), Ko("T00018"));
  EXPECT_EQ(option.m_pScreenModePage->m_stcTitle.WindowText(), Ko("T00087"));
  EXPECT_EQ(display.m_pVirtualExtendPage->m_stcTitle.WindowText(), Ko("T00185"));

  ASSERT_TRUE(GetAppStringTable().SetLanguage(1));
  for (CDialogSK* form : std::initializer_list<CDialogSK*>{&home, &option, &display, &google})
    PostUmMessage(form, UM_CHANGE_LANGUAGE, 0, 0);
  // The messages are posted, so the texts change once the event loop runs. The wait is for the
  // pages, which are reached through their forms; the plain checks after it count on the queue
  // having been worked through by then.
  ASSERT_QT_WAIT_EQ(option.m_pScreenModePage->m_stcTitle.WindowText(), En("T00087"), 5000);
  ASSERT_QT_WAIT_EQ(display.m_pVirtualExtendPage->m_stcTitle.WindowText(), En("T00185"), 5000);
  EXPECT_EQ(display.m_pVirtualExtendPage->m_stcDescription.WindowText(), En("T00186"));
  EXPECT_EQ(option.m_pScreenModePage->m_stcMode[2].WindowText(), En("T00107"));
  EXPECT_EQ(home.m_stcLabelPc.WindowText(), En("T00018"));
  EXPECT_EQ(home.m_btnDisconnect.text(), En("T00012"));
  EXPECT_EQ(home.m_stcDeviceName.WindowText(), En("T00008")) << "no tablet: the no-device text";
  EXPECT_EQ(display.m_stcTitle.WindowText(), En("T00251"));
  EXPECT_EQ(google.m_btnLogin.text(), En("T00191"));
  EXPECT_EQ(google.m_stcDescription.WindowText(), En("T00202"));
  // The table is shared by the whole process. If an assertion above leaves the test early, the
  // next set-up selects Korean itself.
  GetAppStringTable().SetLanguage(0);
}

TEST_F(FormObjects, LanguageChangeKeepsAConnectedTabletsName) {
  CHomeFormDlg home(nullptr);
  ASSERT_TRUE(home.CreateForm(0, nullptr, QRect(0, 0, 542, 359)));
  // Set by hand, as no tablet is attached; with 0 here the handler would put the no-device text in
  // place of the name. The fixture's TearDown clears it.
  theApp.m_ConnectedDeviceInfo.m_bConnected = 1;
  home.SetDeviceName("Galaxy Tab");
  // The handler is called directly, so there is no queue to wait for.
  home.OnUmChangeLanguage(0, 0);
  EXPECT_EQ(home.m_stcDeviceName.WindowText(), "Galaxy Tab");
}

}  // namespace
