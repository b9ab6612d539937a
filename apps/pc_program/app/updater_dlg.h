// The updater dialog: downloads the announced installer and starts it. IDOK when the installer
// was started (the program then ends), anything else to run on.
#pragma once

#include "win_ui.h"

class CUpdaterDlg {
 public:
  int DoModal();
};
