// The automatic-connection page of the option form (dialog 190): an on/off button for the
// connection code, the code's masked edit (at most 15 characters) and its Set button. Turning
// it on only opens the edit; a code is stored when it is set (button or Enter), and turning it
// off forgets the code at once. GUI thread only.
#pragma once

#include <QLineEdit>
#include <QTimer>

#include "controls/gdip_button.h"
#include "controls/image_wnd.h"
#include "controls/xstatic.h"
#include "skin/dialog_sk.h"
#include "win_ui.h"

// Hides the "saved" hint 3 s after a code was set.
constexpr UINT kAutoConnectHintTimer = 100;

class CAutoConnectOptionDlg : public CDialogSK {
  Q_OBJECT

 public:
  explicit CAutoConnectOptionDlg(QWidget* parent = nullptr);
  ~CAutoConnectOptionDlg() override;

  void DoDataExchange() override;
  BOOL OnInitDialog() override;
  // Re-reads the stored setting: the option form calls it when it is shown and when it is left.
  void OnFormActivate() override;
  LRESULT OnUserMessage(CUmEvent& message) override;
  // Enter anywhere in the page sets the code; Enter and Esc go no further. TRUE when the
  // event was used up.
  BOOL PreTranslateMessage(QEvent* event);

  void UpdateTexts();
  // The controls as the stored certification type and code say.
  void UpdateOnOffState();
  // The Set button is enabled exactly when the edit holds a character.
  void UpdateSetButton();
  void OnBnClickedButtonAutoconnectOnoff();
  void OnBnClickedButtonAutoconnectSet();
  void OnTimer(UINT id);
  bool TimerActive(UINT id) const;
  // Set while the edit shows a stored or just-saved code.
  bool IsCodeSaved() const { return m_bCodeSaved != FALSE; }
  // Which code bullet shows: true for the "on" one (PNG 202).
  bool CodeBulletOn() const { return m_imgCodeBulletOn.isVisibleTo(this); }

  CGdipButton m_btnOnOff;     // 1052
  CGdipButton m_btnSet;       // 1051
  CxStatic m_stcTitle;        // 1053
  CxStatic m_stcDescription;  // 1055
  CxStatic m_stcCodeLabel;    // 1054
  CxStatic m_stcHint;         // 1056
  QLineEdit m_edtCode;        // 1036
  CImageWnd m_imgBullet;
  CImageWnd m_imgCodeBulletOn;
  CImageWnd m_imgCodeBulletOff;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  // Label colour and code bullet of the on or off look.
  void ShowCodeLook(bool on);
  void ShowHint(const char* key);

  QTimer m_timerHint;
  BOOL m_bCodeSaved = FALSE;
};
