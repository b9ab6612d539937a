// The option sub-form (dialog 147, index 1): a scrolling column of option pages.
#pragma once

#include <memory>
#include <vector>

#include "forms/option_pages.h"
#include "skin/dialog_sk.h"
#include "win_ui.h"

// Dialog ids of the option pages, in display order.
constexpr UINT IDD_OPTION_AUTOCONNECT = 190;
constexpr UINT IDD_OPTION_AUTOTILT = 192;
constexpr UINT IDD_OPTION_CURSOR = 196;
constexpr UINT IDD_OPTION_AUTOSTART = 191;
constexpr UINT IDD_OPTION_AUTOUPDATE = 193;
constexpr UINT IDD_OPTION_LANGUAGE = 195;

// A new page object of one of the option pages other than the screen-mode page, without a
// window; null when that page is not available.
CDialogSK* NewOptionPage(UINT dialogId);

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
