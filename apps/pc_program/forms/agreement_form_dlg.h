// The agreement sub-form (dialog 151, index 5) with its licence browser.
#pragma once

#include "controls/explorer_ga_info.h"
#include "skin/dialog_sk.h"
#include "win_ui.h"

class CAgreementFormDlg : public CDialogSK {
  Q_OBJECT

 public:
  explicit CAgreementFormDlg(QWidget* parent = nullptr);  // the parent is not used
  ~CAgreementFormDlg() override;

  void LayoutForm() override;
  void OnFormActivate() override;

  CExplorer_ga_info* m_pLicenseview = nullptr;
};
