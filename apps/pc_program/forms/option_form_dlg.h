// The option sub-form (dialog 147, index 1): the option pages one below the other in a
// vertically scrolled area. It relays language changes to its pages and has the
// automatic-connection page re-read its setting whenever the form is shown or left.
#pragma once

#include <vector>

#include "forms/auto_connect_option_dlg.h"
#include "forms/language_option_dlg.h"
#include "forms/option_pages.h"
#include "skin/dialog_sk.h"
#include "win_ui.h"

class COptionFormDlg : public CDialogSK {
  Q_OBJECT

 public:
  explicit COptionFormDlg(QWidget* parent = nullptr);  // the parent is not used
  ~COptionFormDlg() override;

  // Makes the pages (the cursor page only before Windows 8); FALSE when one could not be
  // allocated (the pages made so far stay).
  BOOL OnInitDialog() override;
  // Stacks the pages from y 22, 16 pixels apart; the content ends 16 pixels below the last.
  void LayoutForm() override;
  void OnFormActivate() override;
  void OnFormDeactivate() override;
  LRESULT OnUserMessage(CUmEvent& message) override;
  // Posts the message to every page, in the pages' order.
  LRESULT OnUmChangeLanguage(WPARAM wParam, LPARAM lParam);
  // What happens to an event meant for this form or a window inside it before it is
  // delivered: the wheel anywhere but over the language list scrolls the form one step and
  // is used up; Enter and Esc are used up. TRUE when the event goes no further.
  BOOL PreTranslateMessage(QObject* target, QEvent* event);

  // The pages in their order; the form creates and deletes them.
  std::vector<CDialogSK*> m_arrOptionPages;
  CScreenModeOptionDlg* m_pScreenModePage = nullptr;
  CAutoConnectOptionDlg* m_pAutoConnectPage = nullptr;
  CAutoTiltOptionDlg* m_pAutoTiltPage = nullptr;
  CCursorOptionDlg* m_pCursorPage = nullptr;  // null on Windows 8 and later
  CAutoStartOptionDlg* m_pAutoStartPage = nullptr;
  CAutoUpdateOptionDlg* m_pAutoUpdatePage = nullptr;
  CLanguageOptionDlg* m_pLanguagePage = nullptr;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  // Makes page `dialogId`, keeps it in its member and appends it; null when allocating failed.
  CDialogSK* NewPage(UINT dialogId);
};
