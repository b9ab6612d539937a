// The option sub-form (dialog 147, index 1): a scrolling column of option pages.
#pragma once

#include <memory>
#include <vector>

#include "forms/option_pages.h"
#include "skin/dialog_sk.h"
#include "win_ui.h"

class COptionFormDlg : public CDialogSK {
  Q_OBJECT

 public:
  explicit COptionFormDlg(QWidget* parent = nullptr);  // the parent is not used
  ~COptionFormDlg() override;

  BOOL OnInitDialog() override;
  void LayoutForm() override;
  void OnFormActivate() override;
  void OnFormDeactivate() override;
  LRESULT OnUserMessage(CUmEvent& message) override;
  LRESULT OnUmChangeLanguage(WPARAM wParam, LPARAM lParam);

  // The pages in their order; the form creates and deletes them.
  std::vector<CDialogSK*> m_arrOptionPages;
  CScreenModeOptionDlg* m_pScreenModePage = nullptr;
  CDialogSK* m_pAutoConnectPage = nullptr;  // has OnFormActivate of its own
};
