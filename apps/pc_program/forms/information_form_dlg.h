// The information sub-form (dialog 150, index 4).
#pragma once

#include "skin/dialog_sk.h"
#include "win_ui.h"

class CInformationFormDlg : public CDialogSK {
  Q_OBJECT

 public:
  explicit CInformationFormDlg(QWidget* parent = nullptr);  // the parent is not used
  ~CInformationFormDlg() override;

  BOOL OnInitDialog() override;
  // Reads the update information again and refreshes the update display.
  void OnFormActivate() override;
  LRESULT OnUserMessage(CUmEvent& message) override;
  LRESULT OnUmChangeLanguage(WPARAM wParam, LPARAM lParam);
  void UpdateTexts();
  // Compares the program's version with the announced one: the update button and status line.
  void UpdateVersionState();
};
