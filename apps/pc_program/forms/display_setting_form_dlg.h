// The display-setting sub-form (dialog 148, index 2) with its virtual-extend page.
#pragma once

#include <QTimer>

#include <string>
#include <vector>

#include "controls/gdip_button.h"
#include "controls/image_wnd.h"
#include "controls/xstatic.h"
#include "forms/option_pages.h"
#include "process/process.h"
#include "skin/dialog_sk.h"
#include "win_ui.h"

// The command button 1041 runs to open the desktop's display settings: an argument vector,
// started without a shell, split by platform/launcher's SplitCommandWords. A first word without
// a '/' is looked up on $PATH. Unset or empty: the button only logs. e.g. ZELNOR_DISPLAY_SETTINGS_CMD="gnome-control-center display"
inline constexpr char kDisplaySettingsCmdVar[] = "ZELNOR_DISPLAY_SETTINGS_CMD";

// Reaps the display-settings programs that have ended, so that none stays a zombie.
constexpr int kDisplaySettingsReapTimer = 1041;
constexpr int kDisplaySettingsReapMs = 1000;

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
  // Button 1041: the desktop's display settings, fire-and-forget.
  void OnBnClickedButtonDisplaySetting();
  void OnTimer(int nIDEvent);

  CVirtualExtendOptionDlg* m_pVirtualExtendPage = nullptr;
  CImageWnd m_imgCard;
  CImageWnd m_imgBullet;
  CxStatic m_stcTitle;        // 1040
  CGdipButton m_btnDisplay;   // 1041
  // Display-settings programs started and not yet seen to end. Left to platform/process's
  // leftovers when the form goes first.
  std::vector<zelnor::platform::process::Child> m_arrSettingsChildren;
  QTimer m_timerReap;
};
