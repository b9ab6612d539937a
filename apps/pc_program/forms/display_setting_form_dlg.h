// The display-setting sub-form (dialog 148, index 2) with its virtual-extend page.
#pragma once

#include "controls/gdip_button.h"
#include "controls/image_wnd.h"
#include "controls/xstatic.h"
#include "forms/option_pages.h"
#include "skin/dialog_sk.h"
#include "win_ui.h"

class CDisplaySettingFormDlg : public CDialogSK {
  Q_OBJECT

 public:
  explicit CDisplaySettingFormDlg(QWidget* parent = nullptr);  // the parent is not used
  ~CDisplaySettingFormDlg() override;

  void DoDataExchange() override;
  BOOL OnInitDialog() override;
  LRESULT OnUserMessage(CUmEvent& message) override;
  LRESULT OnUmChangeLanguage(WPARAM wParam, LPARAM lParam);
  void UpdateTexts();
  // Button 1041: the system's display settings.
  void OnBnClickedButtonDisplaySetting();

  CVirtualExtendOptionDlg* m_pVirtualExtendPage = nullptr;
  CImageWnd m_imgCard;
  CImageWnd m_imgBullet;
  CxStatic m_stcTitle;        // 1040
  CGdipButton m_btnDisplay;   // 1041
};
