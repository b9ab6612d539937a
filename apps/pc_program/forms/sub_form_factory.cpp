/*
 * Turns a dialog id into a new, parentless form object that the caller must delete or hand to a
 * parent.
 */
#include "forms/sub_form_factory.h"

#include <new>

#include "forms/agreement_form_dlg.h"
#include "forms/display_setting_form_dlg.h"
#include "forms/google_form_dlg.h"
#include "forms/home_form_dlg.h"
#include "forms/information_form_dlg.h"
#include "forms/option_form_dlg.h"
#include "skin/dialog_templates.h"

// The nothrow form of new returns null when memory runs out, so callers must test the result.
CDialogSK* CreateSubFormObject(UINT dialogId) {
  switch (dialogId) {
    case IDD_HOME_FORM:
      return new (std::nothrow) CHomeFormDlg(nullptr);
    case IDD_OPTION_FORM:
      return new (std::nothrow) COptionFormDlg(nullptr);
    case IDD_DISPLAY_SETTING_FORM:
      return new (std::nothrow) CDisplaySettingFormDlg(nullptr);
    case IDD_GOOGLE_FORM:
      return new (std::nothrow) CGoogleFormDlg(nullptr);
    case IDD_INFORMATION_FORM:
      return new (std::nothrow) CInformationFormDlg(nullptr);
    case IDD_AGREEMENT_FORM:
      return new (std::nothrow) CAgreementFormDlg(nullptr);
    default:
      // The generic class has no template of its own and therefore needs the id passed in.
      return new (std::nothrow) CDialogSK(dialogId, nullptr);
  }
}
