// The display-setting sub-form (dialog 148, index 2) with its virtual-extend page.
#pragma once

#include "forms/option_pages.h"
#include "skin/dialog_sk.h"
#include "win_ui.h"

class CDisplaySettingFormDlg : public CDialogSK {
  Q_OBJECT

 public:
  explicit CDisplaySettingFormDlg(QWidget* parent = nullptr);  // the parent is not used
  ~CDisplaySettingFormDlg() override;

  BOOL OnInitDialog() override;
  LRESULT OnUserMessage(CUmEvent& message) override;
  LRESULT OnUmChangeLanguage(WPARAM wParam, LPARAM lParam);

  CVirtualExtendOptionDlg* m_pVirtualExtendPage = nullptr;
};
