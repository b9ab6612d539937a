// CDlgGoogle: the server's Google account window (dialog 280). The user enters the account's
// e-mail and password, logs in and out, sets the automatic login and opens the sign-up page.
// It owns the login and logout of the tunnel: at login it makes the main window's
// QVXmppSocket and starts the login; the library's answers reach the main window, which hands
// the outcome back here as UM_SRV_GOOGLE_LOGIN_STATE. UpdateLoginProcess keeps the main
// window's login flags, the controls, the stored account and the tunnel object in step.
//
// Modeless, made hidden once with the main window's child windows and owned by it; Close only
// hides it. GUI thread only.
#pragma once

#include <QString>
#include <QWidget>

#include "srv_bool.h"
#include "srv_messages.h"

class CVelmar_SrvDlg;

// wParam of UM_SRV_GOOGLE_LOGIN_STATE.
enum SrvGoogleLoginStatus : int {
  kGoogleLoggedIn = 0,
  kGoogleLoginFailed = 1,
  kGoogleLoggedOut = 2,
  kGoogleInternetReachable = 3,
  kGoogleInternetUnreachable = 4,
  kGoogleLoginTimedOut = 5,
};

class CDlgGoogle : public QWidget {
  Q_OBJECT

 public:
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
};
