// The Google-account sub-form (dialog 149, index 3) and its sign-in browser (dialog 233).
#pragma once

#include <QTimer>

#include <functional>
#include <memory>

#include "controls/gdip_button.h"
#include "controls/image_wnd.h"
#include "controls/xstatic.h"
#include "skin/dialog_sk.h"
#include "win_ui.h"

constexpr UINT IDD_GOOGLE_OAUTH = 233;
constexpr int IDC_EXPLORER_GOOGLE = 1100;
constexpr int IDC_BUTTON_GOOGLE_OAUTH_CLOSE = 1101;  // the sign-in browser's close box
constexpr int IDC_BUTTON_GOOGLE_LOGIN = 1009;
constexpr int IDC_BUTTON_GOOGLE_LOGOUT = 1079;
constexpr int IDC_BUTTON_GOOGLE_CREATEACCOUNT = 1059;
constexpr int IDC_BUTTON_GOOGLE_AUTOCHECK = 1078;
constexpr int IDC_STATIC_GOOGLE_DESCRIPTION = 1071;
constexpr int IDC_STATIC_GOOGLE_STATUS = 1075;
constexpr int IDC_STATIC_GOOGLE_AUTOLOGIN = 1074;

// Timers of the form.
constexpr int kGoogleStatusTimer = 10;  // 5 s: a result text
constexpr int kGoogleLoginTimer = 20;   // 30 s: a login handed to the core

class CGoogleFormDlg;

// What the sign-in browser needs of its web view: the real one (Qt WebEngine) or, in tests, a
// scripted one whose page titles the test sets.
class CGoogleSignInView {
 public:
  virtual ~CGoogleSignInView() = default;
  virtual QWidget* Widget() = 0;
  virtual void Navigate(const QString& url) = 0;
  virtual QString GetLocationName() const = 0;
  // Called after every load, whether it succeeded or not.
  std::function<void()> m_onDocumentComplete;
};

// The web view on Qt WebEngine. A certificate the system does not trust is accepted only when
// its chain verifies, for the page's host, against $ZELNOR_HTTP_CA_FILE.
std::unique_ptr<CGoogleSignInView> MakeWebSignInView();

// The sign-in browser: Google's authorisation page in a modal window (480 x 640, less where the
// screen has less room) under a title band with the window's title and a close box. The band
// drags the window; Esc and the close box both close it.
class CGoogleOAuthDlg : public CDialogSK {
  Q_OBJECT

 public:
  static constexpr int kTitleBandHeight = 38;  // the popups' title band

  using ViewFactory = std::function<std::unique_ptr<CGoogleSignInView>()>;

  explicit CGoogleOAuthDlg(CGoogleFormDlg* form);
  ~CGoogleOAuthDlg() override;
  // Runs the sign-in modally with a new web view; its result is not used by the form.
  int DoModal();
  BOOL OnInitDialog() override;
  void DoDataExchange() override;
  // A page has loaded: its title may carry the code or the refusal.
  void OnDocumentComplete();
  // The close box: login enabled again while the network is there, then the dialog ends as
  // cancelled.
  void OnClose();
  // The view of the running sign-in; null while none runs.
  CGoogleSignInView* View() const { return m_pView.get(); }

  // Tests put a scripted view in; null restores the web view.
  static void SetViewFactory(ViewFactory factory);

  CGoogleFormDlg* m_pGoogleForm;
  CGdipButton m_btnClose;  // 1101

 protected:
  void closeEvent(QCloseEvent* event) override;
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  // Esc anywhere in the window, the page included, is the close box's.
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  // The browser and the close box where the window's size puts them.
  void PlaceControls();
  std::unique_ptr<CGoogleSignInView> m_pView;
  bool m_bFinished = false;  // the code or the refusal was handled: later loads are ignored
};

class CGoogleFormDlg : public CDialogSK {
  Q_OBJECT

 public:
  explicit CGoogleFormDlg(QWidget* parent = nullptr);  // the parent is not used
  ~CGoogleFormDlg() override;

  void DoDataExchange() override;
  BOOL OnInitDialog() override;
  void OnFormActivate() override;
  LRESULT OnUserMessage(CUmEvent& message) override;
  LRESULT OnUmChangeLanguage(WPARAM wParam, LPARAM lParam);
  LRESULT OnUmNetworkChanged(WPARAM wParam, LPARAM lParam);
  void UpdateTexts();
  // Login and create-account enabled exactly while the network is reachable; while it is not,
  // the status text says so.
  void UpdateControlState();

  void StartAutoLogin();
  void OnBnClickedButtonGoogleLogin();
  void OnBnClickedButtonGoogleLogout();
  void OnBnClickedButtonGoogleCreateaccount();
  void OnBnClickedButtonGoogleAutocheck();
  // Hands the stored account to the core; true when the core took it.
  bool doGoogleLogin();
  void GoogleLoginSuccess();
  void GoogleLoginError();
  void GoogleLogoutSuccess();
  void GoogleLogoutError();
  void OnTimer(int nIDEvent);
  bool TimerActive(int nIDEvent) const;

  CGdipButton m_btnLogin;          // 1009
  CGdipButton m_btnLogout;         // 1079
  CGdipButton m_btnCreateAccount;  // 1059
  CGdipButton m_btnAutoCheck;      // 1078
  CxStatic m_stcDescription;       // 1071
  CxStatic m_stcStatus;            // 1075
  CxStatic m_stcAutoLogin;         // 1074
  CImageWnd m_imgPanel;
  CImageWnd m_imgLogo;
  CGoogleOAuthDlg* m_pOAuthDlg = nullptr;  // the sign-in browser
  int m_bErrorLogout = 0;  // a login failed: the sign-out report that follows keeps its text

 protected:
  // Enter runs the login button's action, Esc does nothing; both are consumed.
  void keyPressEvent(QKeyEvent* event) override;
  // Also: a press on the login button disabled for want of a network says so.
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  // The key texts; the status emptied.
  void SetTexts();
  void ShowStatus(const char* key);
  // Offline and no other text to show: the status says there is no network; online it goes.
  void ShowNetworkState();
  QTimer m_timerStatus;
  QTimer m_timerLogin;
};
