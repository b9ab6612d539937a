// The object behind a sub-form's dialog id: the six forms of the main window have classes of
// their own; any other id is a plain skinned form of that template.
#pragma once

#include "skin/dialog_sk.h"
#include "win_ui.h"

// A new form object for dialog `dialogId`, without a window and without a parent; the caller
// owns it. Null when it cannot be made.
CDialogSK* CreateSubFormObject(UINT dialogId);
