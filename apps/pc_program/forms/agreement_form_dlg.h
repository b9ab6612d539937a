// The agreement sub-form (dialog 151, index 5) with its licence browser.
#pragma once

#include "controls/explorer_ga_info.h"
#include "skin/dialog_sk.h"
#include "win_ui.h"

constexpr int IDC_EXPLORER_LICENSE = 1024;

class CAgreementFormDlg : public CDialogSK {
  Q_OBJECT

 public:
  explicit CAgreementFormDlg(QWidget* parent = nullptr);  // the parent is not used
  ~CAgreementFormDlg() override;

  BOOL OnInitDialog() override;
  void LayoutForm() override;
  void OnFormActivate() override;
  // Shows the licence page beside the program.
  void NavigateLicense();

  // The licence view, made with the window (control 1024) and deleted with the form.
  CExplorer_ga_info* m_pLicenseview = nullptr;
};
