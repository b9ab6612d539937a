// The language page of the option form (dialog 195): a drop-down list of the program's
// languages. Choosing one switches the string table, stores its index as "language" and tells
// the main window, which has every window take its texts again. GUI thread only.
#pragma once

#include <QComboBox>
#include <QFont>

#include <cstdint>

#include "controls/image_wnd.h"
#include "controls/xstatic.h"
#include "skin/dialog_sk.h"
#include "win_ui.h"

constexpr int IDC_COMBO_LANGUAGE_LIST = 1064;

// Switches the program to language `code` as a choice in the list does: the string table and
// the stored setting take it, and the main window has every window take its texts again
// (posted messages).
void ChangeProgramLanguage(uint8_t code);

class CLanguageOptionDlg : public CDialogSK {
  Q_OBJECT

 public:
  explicit CLanguageOptionDlg(QWidget* parent = nullptr);
  ~CLanguageOptionDlg() override;

  void DoDataExchange() override;
  BOOL OnInitDialog() override;
  LRESULT OnUserMessage(CUmEvent& message) override;
  void UpdateTexts();
  // CBN_SELCHANGE of the list.
  void OnCbnSelchangeComboLanguageList();

  CxStatic m_stcTitle;        // 1065
  CxStatic m_stcDescription;  // 1066
  QComboBox m_cmbLanguage;    // 1064: one entry per language, in the language file's order
  CImageWnd m_imgBullet;

 private:
  QFont m_fontList;
};
