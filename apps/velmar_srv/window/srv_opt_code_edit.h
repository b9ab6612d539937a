// Velmar_srv_Opt_CodeEdit: the connection-code entry (dialog 131) the General option page shows
// when the user switches automatic connection on. A masked field of at most 15 characters, OK
// and Cancel; an empty code is refused with a popup and the entry stays open. The caller sets
// the position and the texts, runs DoModal and reads m_strCode after IDOK. Enter is OK, Esc
// Cancel, Alt+F4 does nothing. GUI thread only.
#pragma once

#include <QString>

#include "srv_popup_dlgs.h"
#include "srv_popup_window.h"

class QLineEdit;

class Velmar_srv_Opt_CodeEdit : public CSrvPopupWindow {
  Q_OBJECT

 public:
  static constexpr int IDC_EDIT_CODE = 1013;
  static constexpr int IDC_ST_MESSAGE = 1029;
  static constexpr int IDC_BTN_OK = 1031;
  static constexpr int IDC_BTN_CANCEL = 2;
  static constexpr int IDC_ST_TITLE = 1082;
  static constexpr int kMaxCode = 15;

  explicit Velmar_srv_Opt_CodeEdit(QWidget* parent = nullptr);

  // IDOK (a code was entered) or IDCANCEL.
  int DoModal();
  void OnOK();

  QString m_strCode;
  QString m_strOK;
  QString m_strCancel;
  QString m_strMessage;
  QString m_strEmptyCodeMessage;
  QString m_strTitle;
  int m_nPosX = 0;
  int m_nPosY = 0;

  QLineEdit* CodeField() const { return m_edit; }
  CxSkinButton* OkButton() const { return m_ok; }
  CxSkinButton* CancelButton() const { return m_cancel; }
  CTransparentStatic* Prompt() const { return m_prompt; }
  CTransparentStatic* Title() const { return m_title; }
  // The empty-code popup while it runs, else null.
  Velmar_Srv_PopupDlg_OK_X* OpenPopup() const { return m_bPopupOpen ? m_pPopup : nullptr; }

 protected:
  void keyPressEvent(QKeyEvent* event) override;
  void closeEvent(QCloseEvent* event) override;

 private:
  void OnInitDialog();

  QLineEdit* m_edit = nullptr;
  CTransparentStatic* m_prompt = nullptr;
  CTransparentStatic* m_title = nullptr;
  CxSkinButton* m_ok = nullptr;
  CxSkinButton* m_cancel = nullptr;
  Velmar_Srv_PopupDlg_OK_X* m_pPopup = nullptr;
  bool m_bPopupOpen = false;
};
