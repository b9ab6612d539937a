#include "forms/google_form_dlg.h"

#include <memory>
#include <new>

#include "app/pc_program_app.h"
#include "dbgout/dbgout.h"
#include "forms/google_oauth.h"
#include "net/net.h"
#include "skin/dialog_templates.h"
#include "text/string_table.h"
#include "zelnorlib/zelnorlib.h"

namespace {

constexpr UINT kPngPanel = 223;
constexpr UINT kPngLogo = 180;
constexpr UINT kPngButton = 172;
constexpr UINT kPngButtonPressed = 171;
constexpr UINT kPngLogout = 227;
constexpr UINT kPngLogoutPressed = 226;
constexpr UINT kPngCheck = 225;
constexpr UINT kPngChecked = 224;
constexpr UINT kBmpBackground = 163;
constexpr int kStatusMs = 5000;
constexpr int kLoginMs = 30000;
constexpr COLORREF kText = 0x262626;  // RGB (38, 38, 38)


USER_SETTING_INFO& Setting() { return theApp.m_UserSetting.m_UserSetting; }

std::unique_ptr<CGdiPlusBitmapResource> Png(UINT id) {
  auto image = std::make_unique<CGdiPlusBitmapResource>();
  if (!image->Load(id)) return nullptr;
  return image;
}

void StyleText(CxStatic& text) {
  text.SetTextFont(QStringLiteral(u"나눔고딕"), 14, FW_SEMIBOLD);
  text.m_crCaption = kText;
  text.m_bSeeThrough = TRUE;
  zelnor::pc::SetWindowExStyle(&text, zelnor::pc::GetWindowExStyle(&text) | WS_EX_TRANSPARENT);
}

void StyleButton(CGdipButton& button, UINT normal, UINT pressed) {
  button.SetImages(normal);
  button.m_pImgPressed = Png(pressed);
  button.SetButtonFont(14, FALSE);
  button.m_crCaption = 0x333333;
  button.m_crCaptionChecked = 0x333333;
  button.m_crCaptionDisabled = 0x707070;
  button.m_nCaptionFormat = DT_CENTER;
}

}  // namespace

CGoogleOAuthDlg::CGoogleOAuthDlg(CGoogleFormDlg* form) : CDialogSK(IDD_GOOGLE_OAUTH, nullptr), m_pGoogleForm(form) {}

CGoogleOAuthDlg::~CGoogleOAuthDlg() { DestroyWindow(); }

CGoogleFormDlg::CGoogleFormDlg(QWidget*) : CDialogSK(IDD_GOOGLE_FORM, nullptr) {
  m_pOAuthDlg = new (std::nothrow) CGoogleOAuthDlg(this);
  connect(&m_btnLogin, &QAbstractButton::clicked, this, [this] { OnBnClickedButtonGoogleLogin(); });
  connect(&m_btnLogout, &QAbstractButton::clicked, this, [this] { OnBnClickedButtonGoogleLogout(); });
  connect(&m_btnCreateAccount, &QAbstractButton::clicked, this, [this] { OnBnClickedButtonGoogleCreateaccount(); });
  connect(&m_btnAutoCheck, &QAbstractButton::clicked, this, [this] { OnBnClickedButtonGoogleAutocheck(); });
  m_timerStatus.setSingleShot(true);
  m_timerStatus.setInterval(kStatusMs);
  connect(&m_timerStatus, &QTimer::timeout, this, [this] { OnTimer(kGoogleStatusTimer); });
  m_timerLogin.setSingleShot(true);
  m_timerLogin.setInterval(kLoginMs);
  connect(&m_timerLogin, &QTimer::timeout, this, [this] { OnTimer(kGoogleLoginTimer); });
}

CGoogleFormDlg::~CGoogleFormDlg() {
  m_timerStatus.stop();
  m_timerLogin.stop();
  delete m_pOAuthDlg;
  m_pOAuthDlg = nullptr;
  DestroyWindow();
}

void CGoogleFormDlg::DoDataExchange() {
  CDialogSK::DoDataExchange();
  DDX_Control(IDC_STATIC_GOOGLE_DESCRIPTION, m_stcDescription);
  DDX_Control(IDC_STATIC_GOOGLE_STATUS, m_stcStatus);
  DDX_Control(IDC_STATIC_GOOGLE_AUTOLOGIN, m_stcAutoLogin);
  DDX_Control(IDC_BUTTON_GOOGLE_AUTOCHECK, m_btnAutoCheck);
  DDX_Control(IDC_BUTTON_GOOGLE_CREATEACCOUNT, m_btnCreateAccount);
  DDX_Control(IDC_BUTTON_GOOGLE_LOGIN, m_btnLogin);
  DDX_Control(IDC_BUTTON_GOOGLE_LOGOUT, m_btnLogout);
}

BOOL CGoogleFormDlg::OnInitDialog() {
  CDialogSK::OnInitDialog();
  SetBackgroundBitmap(kBmpBackground);

  m_imgPanel.Create(QRect(22, 23, 0, 0), this);
  m_imgPanel.SetImage(kPngPanel);
  m_imgPanel.lower();
  m_imgLogo.Create(QRect(35, 40, 0, 0), this);
  m_imgLogo.SetImage(kPngLogo);

  StyleText(m_stcDescription);
  StyleText(m_stcStatus);
  StyleText(m_stcAutoLogin);
  m_stcAutoLogin.resize(150, 65);

  m_btnAutoCheck.SetImages(kPngCheck);
  m_btnAutoCheck.m_pImgAlternate = Png(kPngChecked);
  m_btnAutoCheck.m_bChecked = Setting().GoogleAutoLogin == 1 ? TRUE : FALSE;
  StyleButton(m_btnCreateAccount, kPngButton, kPngButtonPressed);
  StyleButton(m_btnLogin, kPngButton, kPngButtonPressed);
  StyleButton(m_btnLogout, kPngLogout, kPngLogoutPressed);
  // Logout sits where login is and stays hidden until signed in.
  m_btnLogout.move(m_btnLogin.pos());
  m_btnLogout.hide();
  m_btnLogin.show();

  Setting().GoogleLoggedIn = 0;
  UpdateTexts();
  return TRUE;
}

void CGoogleFormDlg::OnFormActivate() { UpdateControlState(); }

LRESULT CGoogleFormDlg::OnUserMessage(CUmEvent& message) {
  switch (message.Message()) {
    case UM_CHANGE_LANGUAGE:
      return OnUmChangeLanguage(message.WParam(), message.LParam());
    case UM_NETWORK_CHANGED:
      return OnUmNetworkChanged(message.WParam(), message.LParam());
    default:
      return CDialogSK::OnUserMessage(message);
  }
}

LRESULT CGoogleFormDlg::OnUmChangeLanguage(WPARAM, LPARAM) {
  UpdateTexts();
  return 0;
}

void CGoogleFormDlg::UpdateTexts() {
  m_stcDescription.SetText(AppString("T00202"));
  m_stcAutoLogin.SetText(AppString("T00190"));
  m_btnCreateAccount.setText(AppString("T00196"));
  m_btnLogin.setText(AppString("T00191"));
  m_btnLogout.setText(AppString("T00192"));
  m_stcStatus.SetText(QString());
}

void CGoogleFormDlg::UpdateControlState() {
  const bool online = Setting().NetworkConnected == 1;
  m_btnLogin.setEnabled(online);
  m_btnCreateAccount.setEnabled(online);
}

void CGoogleFormDlg::ShowStatus(const char* key) {
  m_stcStatus.SetText(AppString(key));
  m_timerStatus.start();
}

bool CGoogleFormDlg::TimerActive(int nIDEvent) const {
  if (nIDEvent == kGoogleStatusTimer) return m_timerStatus.isActive();
  if (nIDEvent == kGoogleLoginTimer) return m_timerLogin.isActive();
  return false;
}

void CGoogleFormDlg::OnTimer(int nIDEvent) {
  if (nIDEvent == kGoogleStatusTimer) {
    m_timerStatus.stop();
    m_stcStatus.SetText(QString());
  } else if (nIDEvent == kGoogleLoginTimer) {
    // No answer from the core: sign out everywhere and forget the token.
    m_timerLogin.stop();
    OnBnClickedButtonGoogleLogout();
    GoogleLoginError();
  }
}

void CGoogleFormDlg::StartAutoLogin() {
  USER_SETTING_INFO& s = Setting();
  s.NetworkConnected = zelnor::platform::net::InternetGetConnectedState() ? 1 : 0;
  s.GoogleLoggedIn = 0;
  UpdateControlState();
  if (s.GoogleAutoLogin != 1) return;
  m_btnAutoCheck.m_bChecked = TRUE;
  theApp.m_UserSetting.UpdateGoogleAutoLogin(1);
  m_btnAutoCheck.repaint();
  if (s.GoogleEmail[0] != 0 && s.GoogleAccessTokenInfo[0] != 0) doGoogleLogin();
}

void CGoogleFormDlg::OnBnClickedButtonGoogleLogin() {
  DbgOut(DBG_UI, DBG_TRACE, "CGoogleFormDlg::OnBnClickedButtonGoogleLogin", __LINE__, 1, L"Clicked Google Login Button");
  m_btnLogin.setEnabled(false);
  if (m_pOAuthDlg) m_pOAuthDlg->DoModal();  // the browser re-enables login when refused or closed
}

void CGoogleFormDlg::OnBnClickedButtonGoogleLogout() {
  DbgOut(DBG_UI, DBG_TRACE, "CGoogleFormDlg::OnBnClickedButtonGoogleLogout", __LINE__, 1, L"Clicked Google Logout button");
  ZelnorLibGoogleLogout();
  CGoogleOAuth::logoutGoogleAccount();
  theApp.m_UserSetting.UpdateGoogleAccessToken(u"");
}

void CGoogleFormDlg::GoogleLoginSuccess() {
  DbgOut(DBG_GENERAL, DBG_ERR, "CGoogleFormDlg::GoogleLoginSuccess", __LINE__, 1, L"[GoogleLoginSuccess] Google Login success\n");
  m_timerLogin.stop();
  ShowStatus("T00203");
  m_btnLogin.hide();
  m_btnLogout.show();
  Setting().GoogleLoggedIn = 1;
}

void CGoogleFormDlg::GoogleLoginError() {
  DbgOut(DBG_GENERAL, DBG_ERR, "CGoogleFormDlg::GoogleLoginError", __LINE__, 1, L"[GoogleLoginError] Google Login error\n");
  m_bErrorLogout = 1;
  m_timerLogin.stop();
  ZelnorLibGoogleLogout();
  Setting().GoogleLoggedIn = 0;
  ShowStatus("T00195");
  UpdateControlState();
}

void CGoogleFormDlg::GoogleLogoutSuccess() {
  DbgOut(DBG_GENERAL, DBG_ERR, "CGoogleFormDlg::GoogleLogoutSuccess", __LINE__, 1,
         L"[GoogleLogoutSuccess] Google Logout success\n");
  m_btnLogout.hide();
  m_btnLogin.show();
  if (m_bErrorLogout == 0) ShowStatus("T00204");
  m_bErrorLogout = 0;
  Setting().GoogleLoggedIn = 0;
  UpdateControlState();
}

void CGoogleFormDlg::GoogleLogoutError() {
  DbgOut(DBG_GENERAL, DBG_ERR, "CGoogleFormDlg::GoogleLogoutError", __LINE__, 1, L"[GoogleLogoutError] Google Logout Error\n");
  m_btnLogout.hide();
  m_btnLogin.show();
  Setting().GoogleLoggedIn = 0;
  if (Setting().NetworkConnected == 1) theApp.m_UserSetting.UpdateGoogleAccessToken(u"");
  UpdateControlState();
}

LRESULT CGoogleFormDlg::OnUmNetworkChanged(WPARAM, LPARAM lParam) {
  USER_SETTING_INFO& s = Setting();
  s.NetworkConnected = static_cast<int32_t>(lParam);
  DbgOut(DBG_GENERAL, DBG_ERR, "CGoogleFormDlg::OnUmNetworkChanged", __LINE__, 1,
         L"google network state = %d, autologin = %d, islogin %d", s.NetworkConnected, s.GoogleAutoLogin,
         s.GoogleLoggedIn);
  if (lParam == 1) {
    if (s.GoogleLoggedIn != 1) {
      if (s.GoogleAutoLogin == 1) {
        if (s.GoogleEmail[0] != 0 && s.GoogleAccessTokenInfo[0] != 0) doGoogleLogin();
      } else if (s.GoogleAutoLogin == 0) {
        m_btnLogin.show();
        m_btnLogout.hide();
        s.GoogleLoggedIn = 0;
      }
    }
  } else {
    ZelnorLibGoogleLogout();
    DbgOut(DBG_GENERAL, DBG_ERR, "CGoogleFormDlg::OnUmNetworkChanged", __LINE__, 1,
           L"NETWORK_UNAVAILABLE : disalbe all controls");
  }
  UpdateControlState();
  return 0;
}
