// CDlgGoogle: the server's Google account window (dialog 280). The user enters the account's
// e-mail and password, logs in and out, sets the automatic login and opens the sign-up page.
// It owns the login and logout of the tunnel: at login it makes the main window's
// QVXmppSocket and starts the login; the library's answers reach the main window, which hands
// the outcome back here as UM_SRV_GOOGLE_LOGIN_STATE. UpdateLoginProcess keeps the main
// window's login flags, the controls, the stored account and the tunnel object in step; a line
// under the buttons says while a sign-in runs and while there is no network.
//
// Modeless, made hidden once with the main window's child windows and owned by it; Close only
// hides it. A window of its own (no Qt parent): disabling the main window while it shows must
// not disable it. GUI thread only.
#pragma once

#include <QImage>
#include <QString>
#include <QWidget>

#include <string>

#include "shell/window_drag.h"
#include "srv_bool.h"
#include "srv_messages.h"

class CVelmar_SrvDlg;
class CEditEx;
class CTransparentStatic;
class CxSkinButton;
class QCheckBox;
struct __QVXMPP_USER_INFO;
enum class SrvText : int;

// wParam of UM_SRV_GOOGLE_LOGIN_STATE.
enum SrvGoogleLoginStatus : int {
  kGoogleLoggedIn = 0,
  kGoogleLoginFailed = 1,
  kGoogleLoggedOut = 2,
  kGoogleInternetReachable = 3,
  kGoogleInternetUnreachable = 4,
  kGoogleLoginTimedOut = 5,
};

// The sign-up page's address: $ZELNOR_SRV_SIGNUP_URL when set, else the build's.
std::string SrvGoogleSignupUrl();

class CDlgGoogle : public QWidget {
  Q_OBJECT

 public:
  // The dialog's controls (dialog ids).
  static constexpr int IDC_ST_TITLE = 1091;
  static constexpr int IDC_ST_DESCRIPTION = 1154;
  static constexpr int IDC_ST_EMAIL = 1149;
  static constexpr int IDC_ST_PASSWORD = 1150;
  static constexpr int IDC_EDIT_EMAIL = 1151;
  static constexpr int IDC_EDIT_PASSWORD = 1152;
  static constexpr int IDC_CHK_AUTOLOGIN = 1153;
  static constexpr int IDC_BTN_CLOSE = 2;
  static constexpr int IDC_BTN_LOGIN = 1100;
  static constexpr int IDC_BTN_TEST = 1101;
  static constexpr int IDC_BTN_CREATE_ACCOUNT = 1102;
  // The line under the buttons that says what the sign-in is doing or why it cannot be used.
  static constexpr int IDC_ST_LOGIN_STATE = 1155;

  // Create: remembers the main window and makes the (hidden) window.
  explicit CDlgGoogle(CVelmar_SrvDlg* mainDlg);
  ~CDlgGoogle() override;

  // Messages to the dialog (UM_SRV_GOOGLE_LOGIN_STATE, UM_SRV_GOOGLE_LOGIN), queued to the GUI
  // thread from any thread.
  void PostMessage(UINT message, WPARAM wParam, LPARAM lParam);

  // Login (fLogin TRUE) or logout; showPopup is TRUE when a button started it.
  void ProcessLogin(BOOL fLogin, BOOL showPopup);
  // The state machine of the login statuses (SrvGoogleLoginStatus).
  void UpdateLoginProcess(int status);
  // The language texts and the Login/Logout button.
  void UpdateTexts();
  // Centred over the main window.
  void CenterOnParent();
  // Not empty, exactly one '@', not first, and at least one character after it.
  static bool IsValidEmail(const QString& text);
  // Login enabled for a valid e-mail and a password; otherwise the login look, disabled.
  void UpdateLoginButton();
  // The record the login hands the library: zeroed, then 1, 2, 1, 0, the Windows version,
  // the server's flags and the computer name (32 bytes at most, not terminated when full).
  void FillUserInfo(__QVXMPP_USER_INFO* info) const;

  // The buttons and the check box.
  void OnBnClickedLogin();
  void OnBnClickedClose();
  void OnBnClickedCreateAccount();
  void OnBnClickedAutoLogin();

  // The control of dialog id `id`, else null.
  QWidget* GetDlgItem(int id) const;
  CEditEx* EmailEdit() const { return m_editEmail; }
  CEditEx* PasswordEdit() const { return m_editPassword; }
  CxSkinButton* LoginButton() const { return m_btnLogin; }
  QCheckBox* AutoLoginCheck() const { return m_chkAutoLogin; }
  // The Login button wears the Logout skin and text.
  bool ShowsLogout() const { return m_bLogoutLook; }
  // The text of the state line; empty while there is nothing to say.
  QString StateLine() const;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void closeEvent(QCloseEvent* event) override;

 private:
  void OnInitDialog();
  void OnMessage(UINT message, WPARAM wParam);
  QString Text(SrvText key) const;
  // The message popup over this dialog (title T00020); only while it is visible unless
  // `always`.
  void ShowPopup(SrvText message, bool always = false);
  void SetLoginLook();
  void SetLogoutLook();
  // The e-mail and the password fields enabled or not.
  void EnableEdits(bool enable);
  // The main window's Google indicator (1062).
  void EnableGoogleIndicator(bool enable);
  // The texts of the fields become the stored account; every option is saved.
  void SaveAccount();
  // After status 0, 1, 2 and 5.
  void CommonTail();
  // The tunnel object of an earlier login de-initialised and released.
  void ReleaseSocket();
  // The state line follows the main window's flags: signing in, else no network, else nothing.
  void UpdateStateLine();
  void RunLogin(BOOL fLogin, BOOL showPopup);
  void RunLoginStatus(int status);

  CVelmar_SrvDlg* m_pMainDlg;
  QImage m_bmpBackground;
  WindowDrag m_drag{this};
  CTransparentStatic* m_stTitle = nullptr;
  CTransparentStatic* m_stDescription = nullptr;
  CTransparentStatic* m_stEmail = nullptr;
  CTransparentStatic* m_stPassword = nullptr;
  CTransparentStatic* m_stLoginState = nullptr;
  CEditEx* m_editEmail = nullptr;
  CEditEx* m_editPassword = nullptr;
  QCheckBox* m_chkAutoLogin = nullptr;
  CxSkinButton* m_btnClose = nullptr;
  CxSkinButton* m_btnLogin = nullptr;
  CxSkinButton* m_btnTest = nullptr;
  CxSkinButton* m_btnCreateAccount = nullptr;
  // Set from the password field's length on every change.
  int m_nPasswordPresent = 0;
  bool m_bLogoutLook = false;
};
