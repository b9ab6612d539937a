// The agreement form with its licence view (the web engine runs here).
#include <QTest>

#include "forms/agreement_form_dlg.h"
#include "forms/sub_form_collection.h"
#include "forms_test_util.h"
#include "skin/dialog_templates.h"

namespace {

using namespace forms_test;

class AgreementForm : public FormsTest {};

TEST_F(AgreementForm, AddFormPlacesTheLicenceViewAndActivationFocusesIt) {
  CDialogSK parent(nullptr);
  parent.resize(742, 445);
  CSubFormCollection forms;
  forms.m_rcPlacement = {189, 37, 731, 396};
  ASSERT_TRUE(forms.AddForm(IDD_AGREEMENT_FORM, nullptr, &parent));
  auto* form = qobject_cast<CAgreementFormDlg*>(forms.m_arrForms.at(0));
  ASSERT_NE(form, nullptr);
  ASSERT_NE(form->m_pLicenseview, nullptr);
  EXPECT_EQ(form->m_pLicenseview->parentWidget(), form);
  EXPECT_EQ(zelnor::pc::GetDlgCtrlID(form->m_pLicenseview), IDC_EXPLORER_LICENSE);
  EXPECT_EQ(form->m_pLicenseview->geometry(), QRect(-3, -3, 547, 364));

  parent.show();
  ASSERT_TRUE(forms.ShowForm(0));
  QTRY_VERIFY(form->m_pLicenseview->hasFocus() || form->m_pLicenseview->focusProxy() ||
              form->m_pLicenseview->isAncestorOf(QApplication::focusWidget()));
  QPointer<CExplorer_ga_info> view = form->m_pLicenseview;
  forms.RemoveAll();
  EXPECT_TRUE(view.isNull());
}

TEST_F(AgreementForm, ActivationWithoutAWindowDoesNothing) {
  CAgreementFormDlg form(nullptr);
  EXPECT_EQ(form.m_pLicenseview, nullptr);
  form.OnFormActivate();
  form.LayoutForm();
  EXPECT_FALSE(form.HasWindow());
}

}  // namespace
