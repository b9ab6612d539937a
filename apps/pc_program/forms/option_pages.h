// The option pages the main window reaches: the screen-mode page (dialog 209) of the option
// form and the virtual-extend page (dialog 189) of the display-setting form.
#pragma once

#include <QObject>

#include "controls/gdip_button.h"
#include "controls/image_wnd.h"
#include "controls/xstatic.h"
#include "skin/dialog_sk.h"
#include "win_ui.h"

constexpr UINT IDD_OPTION_SCREENMODE = 209;
constexpr UINT IDD_OPTION_VIRTUAL_EXTEND = 189;
constexpr int IDC_BUTTON_OPTION_SCREENMODE_LOW = 1059;
constexpr int IDC_BUTTON_OPTION_SCREENMODE_NORMAL = 1068;
constexpr int IDC_BUTTON_OPTION_SCREENMODE_HIGH = 1069;
constexpr int IDC_BUTTON_OPTION_VIRTUALEXTEND_ONOFF = 1059;

class CScreenModeOptionDlg : public CDialogSK {
  Q_OBJECT

 public:
  explicit CScreenModeOptionDlg(QWidget* parent = nullptr);
  ~CScreenModeOptionDlg() override;

  void DoDataExchange() override;
  BOOL OnInitDialog() override;
  LRESULT OnUserMessage(CUmEvent& message) override;
  void UpdateTexts();

  // Select the radio picture of mode 1, 2 or 3, store "screen_mode" and push the settings.
  void OnBnClickedButtonOptionScreenmodeLow();
  void OnBnClickedButtonOptionScreenmodeNormal();
  void OnBnClickedButtonOptionScreenmodeHigh();
  // The mode whose radio picture is selected (1, 2, 3).
  int SelectedMode() const { return m_nSelectedMode; }

  CGdipButton m_btnMode[3];  // 1059 low, 1068 normal, 1069 high
  CxStatic m_stcMode[3];     // 1070, 1071, 1072: their labels, clickable
  CxStatic m_stcTitle;       // 1067
  CxStatic m_stcDescription; // 1073
  CxStatic m_stcNote;        // 1074
  CImageWnd m_imgBullet;
  CImageWnd m_imgSmallBullet[3];

 protected:
  void SelectMode(int mode);
  bool eventFilter(QObject* watched, QEvent* event) override;
  int m_nSelectedMode = 0;
};

class CVirtualExtendOptionDlg : public CDialogSK {
  Q_OBJECT

 public:
  explicit CVirtualExtendOptionDlg(QWidget* parent = nullptr);
  ~CVirtualExtendOptionDlg() override;

  void DoDataExchange() override;
  BOOL OnInitDialog() override;
  LRESULT OnUserMessage(CUmEvent& message) override;
  void UpdateTexts();

  // Only while the switch is enabled: stores its state (1 on, 0 off) as "virtual_extend" and
  // pushes the settings.
  void ApplyVirtualExtend();
  void OnBnClickedButtonOptionVirtualextendOnoff();
  // The switch state: the on/off button's on-state.
  int SwitchState() const { return m_btnOnOff.m_bChecked ? 1 : 0; }
  void SetSwitchState(int on) { m_btnOnOff.m_bChecked = on ? TRUE : FALSE; }
  // Enable or disable the switch and redraw it at once.
  void EnableSwitch(bool enable);
  // Whether the switch itself is enabled (whatever its page's state).
  bool IsSwitchEnabled() const { return !m_btnOnOff.testAttribute(Qt::WA_ForceDisabled); }

  CGdipButton m_btnOnOff;  // 1059, toggle mode
  CxStatic m_stcTitle;        // 1060
  CxStatic m_stcDescription;  // 1061
  CImageWnd m_imgBullet;
};
