// The Google-account sub-form (dialog 149, index 3) and its sign-in browser (dialog 233).
#pragma once

#include "controls/gdip_button.h"
#include "skin/dialog_sk.h"
#include "win_ui.h"

constexpr UINT IDD_GOOGLE_OAUTH = 233;

class CGoogleFormDlg : public CDialogSK {
  Q_OBJECT

 public:
  explicit CGoogleFormDlg(QWidget* parent = nullptr);  // the parent is not used
  ~CGoogleFormDlg() override;

  BOOL OnInitDialog() override;
  void OnFormActivate() override;
  LRESULT OnUserMessage(CUmEvent& message) override;
  LRESULT OnUmChangeLanguage(WPARAM wParam, LPARAM lParam);
  LRESULT OnUmNetworkChanged(WPARAM wParam, LPARAM lParam);

  void StartAutoLogin();
  void OnBnClickedButtonGoogleLogin();
  void GoogleLoginSuccess();
  void GoogleLoginError();
  void GoogleLogoutSuccess();
  void GoogleLogoutError();

  CGdipButton m_btnLogin;
  CGdipButton m_btnLogout;
  CDialogSK* m_pOAuthDlg = nullptr;  // the sign-in browser
};
