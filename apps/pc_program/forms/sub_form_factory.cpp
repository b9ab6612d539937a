#include "forms/sub_form_factory.h"

#include <new>

// HOOK: CreateSubFormObject — the home, option, display-setting, Google, information and
// agreement forms (dialogs 146 to 151) get their own classes; until then every id is a plain
// skinned form of its template.
CDialogSK* CreateSubFormObject(UINT dialogId) {
  return new (std::nothrow) CDialogSK(dialogId, nullptr);
}
