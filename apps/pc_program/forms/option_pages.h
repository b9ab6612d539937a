// The option pages: small skinned dialogs, each a title band over a body, that edit one user
// option and store it at once through CUserSetting. The option form stacks the screen-mode,
// automatic-connection, auto-tilt, cursor-fix, start-with-Windows, automatic-update and
// language pages; the display-setting form hosts the virtual-extend page. GUI thread only.
#pragma once

#include <QObject>
#include <QString>

#include <memory>

#include "controls/gdip_button.h"
#include "controls/image_wnd.h"
#include "controls/xstatic.h"
#include "skin/dialog_sk.h"
#include "win_ui.h"

constexpr UINT IDD_OPTION_VIRTUAL_EXTEND = 189;
constexpr UINT IDD_OPTION_AUTOCONNECT = 190;
constexpr UINT IDD_OPTION_AUTOSTART = 191;
constexpr UINT IDD_OPTION_AUTOTILT = 192;
constexpr UINT IDD_OPTION_AUTOUPDATE = 193;
constexpr UINT IDD_OPTION_LANGUAGE = 195;
constexpr UINT IDD_OPTION_CURSOR = 196;
constexpr UINT IDD_OPTION_SCREENMODE = 209;

constexpr int IDC_BUTTON_OPTION_SCREENMODE_LOW = 1059;
constexpr int IDC_BUTTON_OPTION_SCREENMODE_NORMAL = 1068;
constexpr int IDC_BUTTON_OPTION_SCREENMODE_HIGH = 1069;
constexpr int IDC_BUTTON_OPTION_VIRTUALEXTEND_ONOFF = 1059;

// What the pages share of their look.
namespace option_page {

// PNG resource `id`, or null when it cannot be loaded.
std::unique_ptr<CGdiPlusBitmapResource> Png(UINT id);
// The rounded window region (corner ellipses of 5 x 5) over the page's current size.
void SetRoundRegion(QWidget& page, int extraHeight = 0);
// White, size 20, weight 600, on the title band's blue.
void StyleTitle(CxStatic& title);
// Weight 600 on white.
void StyleBody(CxStatic& text, int size, COLORREF color);
// Whether `object` is `window` or a widget inside it (not inside another top-level window):
// what a window's message pre-translation gets to see.
bool IsInside(const QObject* object, const QWidget* window);

}  // namespace option_page

// A page with one option switched by one on/off button: title band, bullet, description and
// the button at (377, 10) in toggle mode. The button has flipped its on-state by the time the
// click arrives; the page then stores the new state.
class COnOffOptionDlg : public CDialogSK {
  Q_OBJECT

 public:
  struct Layout {
    int titleId;
    int descriptionId;
    int buttonId;
    UINT bodyPng;
    const char* titleKey;
    const char* descriptionKey;
  };

  COnOffOptionDlg(UINT dialogId, const Layout& layout);
  ~COnOffOptionDlg() override;

  void DoDataExchange() override;
  BOOL OnInitDialog() override;
  LRESULT OnUserMessage(CUmEvent& message) override;
  virtual void UpdateTexts();

  // The button's on-state: 1 on, 0 off.
  int SwitchState() const { return m_btnOnOff.m_bChecked ? 1 : 0; }
  void SetSwitchState(int on) { m_btnOnOff.m_bChecked = on ? TRUE : FALSE; }
  // Enables or disables the button and redraws it at once.
  void EnableSwitch(bool enable);
  // Whether the button itself is enabled (whatever its page's state).
  bool IsSwitchEnabled() const { return !m_btnOnOff.testAttribute(Qt::WA_ForceDisabled); }

  CGdipButton m_btnOnOff;
  CxStatic m_stcTitle;
  CxStatic m_stcDescription;
  CImageWnd m_imgBullet;

 protected:
  // Whether the stored option turns the button on when the page starts.
  virtual bool StoredOn() const = 0;
  // The page's click handler.
  virtual void OnClickedOnOff() = 0;

 private:
  Layout m_layout;
};

class CAutoTiltOptionDlg : public COnOffOptionDlg {
  Q_OBJECT

 public:
  explicit CAutoTiltOptionDlg(QWidget* parent = nullptr);
  // "tilt" and a push to the core.
  void OnBnClickedButtonAutotiltOnoff();

 protected:
  bool StoredOn() const override;
  void OnClickedOnOff() override { OnBnClickedButtonAutotiltOnoff(); }
};

// Only before Windows 8.
class CCursorOptionDlg : public COnOffOptionDlg {
  Q_OBJECT

 public:
  explicit CCursorOptionDlg(QWidget* parent = nullptr);
  // "adv_cursor_fix" and a push to the core.
  void OnBnClickedButtonCursorOnoff();

 protected:
  bool StoredOn() const override;
  void OnClickedOnOff() override { OnBnClickedButtonCursorOnoff(); }
};

class CAutoStartOptionDlg : public COnOffOptionDlg {
  Q_OBJECT

 public:
  explicit CAutoStartOptionDlg(QWidget* parent = nullptr);
  // "auto_start" and the Run value; the core is not told.
  void OnBnClickedButtonOptionAutostartOnoff();

 protected:
  bool StoredOn() const override;
  void OnClickedOnOff() override { OnBnClickedButtonOptionAutostartOnoff(); }
};

class CAutoUpdateOptionDlg : public COnOffOptionDlg {
  Q_OBJECT

 public:
  explicit CAutoUpdateOptionDlg(QWidget* parent = nullptr);
  // "auto_update"; the core is not told.
  void OnBnClickedButtonAutoupdateOnoff();

 protected:
  bool StoredOn() const override;
  void OnClickedOnOff() override { OnBnClickedButtonAutoupdateOnoff(); }
};

// The display-setting form's page. The main dialog locks its button while a tablet is
// connected or the virtual display cannot be used, and switches it when the core asks.
class CVirtualExtendOptionDlg : public COnOffOptionDlg {
  Q_OBJECT

 public:
  explicit CVirtualExtendOptionDlg(QWidget* parent = nullptr);
  ~CVirtualExtendOptionDlg() override;

  BOOL OnInitDialog() override;

  // Only while the button is enabled: stores its state (1 on, 0 off) as "virtual_extend" and
  // pushes the settings.
  void ApplyVirtualExtend();
  void OnBnClickedButtonOptionVirtualextendOnoff();

 protected:
  bool StoredOn() const override;
  void OnClickedOnOff() override { OnBnClickedButtonOptionVirtualextendOnoff(); }
};

// Three radio pictures (Low, Normal, High) with clickable labels. The main dialog runs the
// click handler of the mode the core reports.
class CScreenModeOptionDlg : public CDialogSK {
  Q_OBJECT

 public:
  explicit CScreenModeOptionDlg(QWidget* parent = nullptr);
  ~CScreenModeOptionDlg() override;

  void DoDataExchange() override;
  // Runs the click handler of the stored mode, which stores it again and pushes the settings;
  // another stored value selects no radio.
  BOOL OnInitDialog() override;
  LRESULT OnUserMessage(CUmEvent& message) override;
  void UpdateTexts();

  // Select the radio of mode 1, 2 or 3, store "screen_mode" and push the settings.
  void OnBnClickedButtonOptionScreenmodeLow();
  void OnBnClickedButtonOptionScreenmodeNormal();
  void OnBnClickedButtonOptionScreenmodeHigh();
  // The mode whose radio is on (1, 2, 3), 0 for none.
  int SelectedMode() const { return m_nSelectedMode; }

  CGdipButton m_btnMode[3];  // 1059 low, 1068 normal, 1069 high
  CxStatic m_stcMode[3];     // 1070, 1071, 1072: their labels, clickable
  CxStatic m_stcTitle;       // 1067
  CxStatic m_stcDescription; // 1073
  CxStatic m_stcNote;        // 1074
  CImageWnd m_imgBullet;
  CImageWnd m_imgSmallBullet[3];

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void SelectMode(int mode);
  int m_nSelectedMode = 0;
};
