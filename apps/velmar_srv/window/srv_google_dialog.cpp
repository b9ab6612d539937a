// The Google account dialog: its look, the login state machine and the main window's part of
// it (the dialog's creation, the posts to it, the automatic login after an address change).
#include "srv_google_dialog.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QUrl>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "launcher/launcher.h"
#include "shell/gdiplus_bitmap.h"
#include "shell/window_place.h"
#include "shell/window_show.h"
#include "srv_dlg.h"
#include "srv_edit_ex.h"
#include "srv_log.h"
#include "srv_skin_button.h"
#include "srv_statics.h"
#include "srv_ui.h"

#ifndef ZELNOR_SRV_SIGNUP_URL_DEFAULT
// A build can define its own address beforehand; the environment variable read in
// SrvGoogleSignupUrl still goes before either.
#define ZELNOR_SRV_SIGNUP_URL_DEFAULT ""
#endif

namespace {

constexpr unsigned IDB_GOOGLE_BACKGROUND = 287;
// Login (and Create Account), Logout, Close: normal, pressed, hover.
constexpr unsigned kLoginSkin[3] = {289, 288, 290};
constexpr unsigned kLogoutSkin[3] = {292, 291, 293};
constexpr unsigned kCloseSkin[3] = {145, 160, 159};
constexpr COLORREF kBlack = 0x000000;
constexpr COLORREF kWhite = 0xFFFFFF;
// The library takes e-mail and password as NUL-terminated texts of at most this many bytes.
constexpr qsizetype kAccountTextBytes = 1023;

// A text in the system's 8-bit encoding, cut to the library's limit between characters.
QByteArray AnsiText(const QString& text) {
  // The limit counts bytes, while the fields count characters. In UTF-8, 600 two-byte characters
  // make 1200 bytes: byte 1023 is the second half of a character, so n steps back to 1022 and 511
  // whole characters remain.
  QByteArray bytes = text.toLocal8Bit();
  if (bytes.size() <= kAccountTextBytes) return bytes;
  qsizetype n = kAccountTextBytes;
  // Never half a UTF-8 sequence.
  while (n > 0 && (static_cast<unsigned char>(bytes[n]) & 0xC0) == 0x80) --n;
  bytes.truncate(n);
  return bytes;
}

void Wipe(QByteArray& bytes) {
  // The bytes are overwritten before clear, which only lets the buffer go. The array must be the
  // sole holder of its data: fill detaches a shared one and would zero a copy.
  bytes.fill('\0');
  bytes.clear();
}

}  // namespace

std::string SrvGoogleSignupUrl() {
  // A variable that exists but is empty still counts as set: the result is then empty, and
  // OnBnClickedCreateAccount refuses it for having no web scheme.
  if (const char* url = std::getenv("ZELNOR_SRV_SIGNUP_URL")) return url;
  return ZELNOR_SRV_SIGNUP_URL_DEFAULT;
}

CDlgGoogle::CDlgGoogle(CVelmar_SrvDlg* mainDlg)
    : QWidget(nullptr, Qt::Dialog | Qt::FramelessWindowHint), m_pMainDlg(mainDlg) {
  setObjectName(QStringLiteral("280"));
  // The three helpers below make each control a child of the dialog, so Qt deletes them with it,
  // and name it by its dialog id.
  auto text = [this](int id, const QRect& rect, int fontHeight, COLORREF color) {
    auto* label = new CTransparentStatic(this);
    label->setObjectName(QString::number(id));
    label->setGeometry(rect);
    label->setWordWrap(true);
    label->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    label->setFont(SrvFont(fontHeight, 700));
    label->SetTextColor(color);
    return label;
  };
  auto edit = [this](int id, const QRect& rect) {
    auto* field = new CEditEx(this);
    field->setObjectName(QString::number(id));
    field->setGeometry(rect);
    // This limits UTF-16 units, not bytes, so a text that fits the field can still be too long
    // once encoded; AnsiText makes the final cut.
    field->setMaxLength(static_cast<int>(kAccountTextBytes));
    return field;
  };
  // The skin is taken as a reference to an array of exactly three, so a set with another count
  // does not compile.
  auto button = [this](int id, const QRect& rect, const unsigned (&skin)[3]) {
    auto* b = new CxSkinButton(this);
    b->setObjectName(QString::number(id));
    b->setGeometry(rect);
    b->setFont(SrvFont(13, 700));
    b->SetSkin(skin[0], skin[1], skin[2], 0);
    b->SetTextColor(kBlack);
    return b;
  };
  m_stTitle = text(IDC_ST_TITLE, QRect(30, 2, 360, 25), 17, kWhite);
  m_stDescription = text(IDC_ST_DESCRIPTION, QRect(25, 50, 342, 65), 15, kBlack);
  m_stDescription->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  m_stEmail = text(IDC_ST_EMAIL, QRect(30, 125, 100, 25), 13, kBlack);
  m_editEmail = edit(IDC_EDIT_EMAIL, QRect(160, 125, 170, 25));
  m_stPassword = text(IDC_ST_PASSWORD, QRect(30, 155, 100, 25), 13, kBlack);
  m_editPassword = edit(IDC_EDIT_PASSWORD, QRect(160, 155, 170, 25));
  m_editPassword->SetPassword(true);
  m_chkAutoLogin = new QCheckBox(this);
  m_chkAutoLogin->setObjectName(QString::number(IDC_CHK_AUTOLOGIN));
  m_chkAutoLogin->setGeometry(160, 182, 170, 25);
  m_chkAutoLogin->setFont(SrvFont(13, 700));
  {
    // Black text on a white brush; grey while it cannot be used (offline).
    QPalette pal = m_chkAutoLogin->palette();
    SetEnabledColor(pal, QPalette::WindowText, Qt::black);
    pal.setColor(QPalette::Base, Qt::white);
    m_chkAutoLogin->setPalette(pal);
    m_chkAutoLogin->setBackgroundRole(QPalette::Base);
    m_chkAutoLogin->setAutoFillBackground(true);
  }
  m_btnCreateAccount = button(IDC_BTN_CREATE_ACCOUNT, QRect(55, 215, 140, 28), kLoginSkin);
  m_btnLogin = button(IDC_BTN_LOGIN, QRect(205, 215, 140, 28), kLoginSkin);
  m_btnClose = button(IDC_BTN_CLOSE, QRect(160, 270, 88, 28), kCloseSkin);
  // One line in the free band between the buttons; the longest text of each language fits it.
  m_stLoginState = text(IDC_ST_LOGIN_STATE, QRect(20, 246, 360, 22), 13, kBlack);
  m_stLoginState->setWordWrap(false);
  m_stLoginState->setAlignment(Qt::AlignCenter);
  // The test button has no use: it stays hidden.
  m_btnTest = button(IDC_BTN_TEST, QRect(0, 0, 0, 0), kLoginSkin);
  m_btnTest->hide();

  // The signals are connected before OnInitDialog runs, so that filling in a stored account
  // already sets m_nPasswordPresent and the Login button through textChanged.
  connect(m_btnLogin, &QAbstractButton::clicked, this, &CDlgGoogle::OnBnClickedLogin);
  connect(m_btnClose, &QAbstractButton::clicked, this, &CDlgGoogle::OnBnClickedClose);
  connect(m_btnCreateAccount, &QAbstractButton::clicked, this, &CDlgGoogle::OnBnClickedCreateAccount);
  // clicked, not toggled: it fires for the user's click but not for setChecked, so filling the box
  // in OnInitDialog does not write the options back.
  connect(m_chkAutoLogin, &QAbstractButton::clicked, this, &CDlgGoogle::OnBnClickedAutoLogin);
  connect(m_editEmail, &QLineEdit::textChanged, this, [this] { UpdateLoginButton(); });
  connect(m_editPassword, &QLineEdit::textChanged, this, [this](const QString& password) {
    // Set first, because UpdateLoginButton reads this flag and not the field.
    m_nPasswordPresent = password.isEmpty() ? 0 : 1;
    UpdateLoginButton();
  });
  OnInitDialog();
}

CDlgGoogle::~CDlgGoogle() = default;

void CDlgGoogle::OnInitDialog() {
  m_bmpBackground = LoadBitmapResource(IDB_GOOGLE_BACKGROUND);
  // The window takes the size of its background, which paintEvent therefore draws unscaled from
  // the corner.
  setFixedSize(m_bmpBackground.size());
  // The stored account, the options and the language texts are read from the main window here, so
  // they have to be loaded before the dialog is made.
  m_editEmail->setText(QString::fromStdU16String(m_pMainDlg->m_strGoogleUser));
  m_editPassword->setText(QString::fromStdU16String(m_pMainDlg->m_strGooglePassword));
  m_chkAutoLogin->setChecked(m_pMainDlg->m_Opt_GoogleAutoLogin == 1);
  UpdateTexts();
  // This comes after the fields are filled, since a stored valid account enables Login through
  // textChanged. Offline everything but Close is shut until kGoogleInternetReachable opens it
  // again.
  if (!m_pMainDlg->m_fInternetConnectionAvailable) {
    EnableEdits(false);
    m_chkAutoLogin->setEnabled(false);
    m_btnCreateAccount->setEnabled(false);
    SetLoginLook();
    m_btnLogin->setEnabled(false);
  }
  UpdateStateLine();
}

QString CDlgGoogle::Text(SrvText key) const { return m_pMainDlg->Text(key); }

QWidget* CDlgGoogle::GetDlgItem(int id) const {
  switch (id) {
    case IDC_ST_TITLE: return m_stTitle;
    case IDC_ST_DESCRIPTION: return m_stDescription;
    case IDC_ST_EMAIL: return m_stEmail;
    case IDC_ST_PASSWORD: return m_stPassword;
    case IDC_EDIT_EMAIL: return m_editEmail;
    case IDC_EDIT_PASSWORD: return m_editPassword;
    case IDC_CHK_AUTOLOGIN: return m_chkAutoLogin;
    case IDC_BTN_CLOSE: return m_btnClose;
    case IDC_BTN_LOGIN: return m_btnLogin;
    case IDC_BTN_TEST: return m_btnTest;
    case IDC_BTN_CREATE_ACCOUNT: return m_btnCreateAccount;
    case IDC_ST_LOGIN_STATE: return m_stLoginState;
    default: return nullptr;
  }
}

void CDlgGoogle::UpdateTexts() {
  m_stTitle->SetWindowText(Text(SrvText::T00187));
  m_stDescription->SetWindowText(Text(SrvText::T00202));
  m_stEmail->SetWindowText(Text(SrvText::T00188));
  m_stPassword->SetWindowText(Text(SrvText::T00189));
  m_chkAutoLogin->setText(Text(SrvText::T00190));
  // The look is remembered in m_bLogoutLook, so a change of language while logged in keeps the
  // Logout text.
  m_btnLogin->setText(Text(m_bLogoutLook ? SrvText::T00192 : SrvText::T00191));
  m_btnCreateAccount->setText(Text(SrvText::T00196));
  m_btnClose->setText(Text(SrvText::T00001));
  UpdateStateLine();
}

void CDlgGoogle::UpdateStateLine() {
  const CVelmar_SrvDlg& main = *m_pMainDlg;
  // A running sign-in goes before the missing network: when both hold, the line shows the sign-in.
  if (main.m_fGoogleLoginInProgress) {
    m_stLoginState->SetWindowText(Text(SrvText::T00193));
  } else if (!main.m_fInternetConnectionAvailable) {
    m_stLoginState->SetWindowText(Text(SrvText::T00194));
  } else {
    m_stLoginState->SetWindowText(QString());
  }
}

QString CDlgGoogle::StateLine() const { return m_stLoginState->text(); }

void CDlgGoogle::CenterOnParent() {
  move(CentredOnWindow(m_pMainDlg, WindowFrame(this).size()).topLeft());
}

bool CDlgGoogle::IsValidEmail(const QString& text) {
  const qsizetype at = text.indexOf(QLatin1Char('@'));
  // "a@b" passes with at = 1 and 2 < 3. "@b" fails with at = 0, "a@" fails because 2 < 2 is false,
  // and an empty text gives at = -1.
  return at > 0 && text.count(QLatin1Char('@')) == 1 && at + 1 < text.size();
}

void CDlgGoogle::UpdateLoginButton() {
  // Only the enabled state changes here, not the look, so a button that shows Logout keeps doing
  // so while the account is complete. An incomplete account falls back to the disabled Login look.
  if (IsValidEmail(m_editEmail->text()) && m_nPasswordPresent) {
    m_btnLogin->setEnabled(true);
    return;
  }
  SetLoginLook();
  m_btnLogin->setEnabled(false);
}

void CDlgGoogle::SetLoginLook() {
  // Set together with the skin and the text, because UpdateTexts later chooses the button's text
  // from this flag alone.
  m_bLogoutLook = false;
  m_btnLogin->SetTextColor(kBlack);
  m_btnLogin->setText(Text(SrvText::T00191));
  m_btnLogin->SetSkin(kLoginSkin[0], kLoginSkin[1], kLoginSkin[2], 0);
}

void CDlgGoogle::SetLogoutLook() {
  m_bLogoutLook = true;
  m_btnLogin->SetTextColor(kWhite);
  m_btnLogin->setText(Text(SrvText::T00192));
  m_btnLogin->SetSkin(kLogoutSkin[0], kLogoutSkin[1], kLogoutSkin[2], 0);
}

void CDlgGoogle::EnableEdits(bool enable) {
  m_editEmail->setEnabled(enable);
  m_editPassword->setEnabled(enable);
}

void CDlgGoogle::EnableGoogleIndicator(bool enable) {
  if (QWidget* indicator = m_pMainDlg->GetDlgItem(IDC_IND_GOOGLE)) indicator->setEnabled(enable);
}

void CDlgGoogle::FillUserInfo(__QVXMPP_USER_INFO* info) const {
  // Zeroing first leaves the rest of computerName zero after a short name: one of 5 bytes is
  // followed by 27 zeros in the 32-byte field.
  std::memset(info, 0, sizeof(*info));
  info->product = 1;
  info->bytes[0] = 2;
  info->bytes[1] = 1;
  info->bytes[2] = 0;
  // The cast keeps only the low 8 bits of each version number: 10 stays 10, while 300 would become
  // 44.
  info->bytes[3] = static_cast<uint8_t>(m_pMainDlg->m_OS_Ver_major);
  info->bytes[4] = static_cast<uint8_t>(m_pMainDlg->m_OS_Ver_minor);
  info->bytes[5] = m_pMainDlg->m_SrvFlags;
  const QByteArray name = m_pMainDlg->m_strComputerName.toLocal8Bit();
  std::memcpy(info->computerName, name.constData(),
              std::min(static_cast<size_t>(name.size()), sizeof(info->computerName)));
}

void CDlgGoogle::ShowPopup(SrvText message, bool always) {
  // Statuses can arrive while the dialog is closed, as after an automatic login; their popups are
  // then dropped. Only RunLogin passes `always`, for an attempt that a button started.
  if (!always && !isVisible()) return;
  m_pMainDlg->ShowPopupMessage(0, this, Text(SrvText::T00020), Text(message));
}

void CDlgGoogle::SaveAccount() {
  // Whatever the fields hold at this moment is stored. A caller that wants the password forgotten
  // clears the field first, and the empty text then replaces the stored one.
  m_pMainDlg->m_strGoogleUser = m_editEmail->text().toStdU16String();
  m_pMainDlg->m_strGooglePassword = m_editPassword->text().toStdU16String();
  if (!m_pMainDlg->SetReg_Option()) m_pMainDlg->CheckReg_Option();
}

void CDlgGoogle::CommonTail() {
  // The status has already chosen the look; this enables the button if the account is complete.
  // Offline that step is skipped, because a complete account would otherwise open Login without a
  // network.
  if (m_pMainDlg->m_fInternetConnectionAvailable) UpdateLoginButton();
  SaveAccount();
}

void CDlgGoogle::ReleaseSocket() {
  // A reference to the main window's own pointer, so the reset below empties it there.
  // RunLoginStatus takes the empty pointer as the sign that no login is awaited.
  std::shared_ptr<QVXmppSocket>& socket = m_pMainDlg->m_pQVXmppSocket;
  if (!socket) return;
  // Deinitialize joins the library's threads: nothing of this login is posted after it. A
  // streaming thread still holding the object lets it go after its last write.
  socket->Deinitialize();
  socket.reset();
}

// ---- Login and logout ----

void CDlgGoogle::ProcessLogin(BOOL fLogin, BOOL showPopup) {
  // RunLogin leaves by many early returns; wrapping it here refreshes the state line after each of
  // them.
  RunLogin(fLogin, showPopup);
  UpdateStateLine();
}

void CDlgGoogle::RunLogin(BOOL fLogin, BOOL showPopup) {
  CVelmar_SrvDlg& main = *m_pMainDlg;
  WriteLog(L"[CDlgGoogle::ProcessLogin] m_fGoogleLoggedIn: %d, m_fGoogleConnected: %d, fLogin: %d\n",
           main.m_fGoogleLoggedIn, main.m_fGoogleConnected.load(), fLogin);
  if (!fLogin) {
    if (!main.m_fGoogleLoggedIn) {
      WriteLog(L"[CDlgGoogle::ProcessLogin] already logged out, no proceed further\n");
      return;
    }
    // The button stays shut until the logout is complete, so a second click cannot ask for it
    // again.
    SetLoginLook();
    m_btnLogin->setEnabled(false);
    if (main.m_fGoogleConnected) {
      // The disconnect closes the streams first and then logs out.
      if (main.m_fGoogleLogoutTriggered) {
        WriteLog(L"[CDlgGoogle::ProcessLogin] logout already triggered; ignore current request\n");
      } else {
        // The flag is shared with the loss of network in RunLoginStatus, so the two together post
        // one close request per logout. The controls and the stored account follow later, when
        // kGoogleLoggedOut arrives.
        main.m_fGoogleLogoutTriggered = TRUE;
        main.PostMessage(UM_SRV_CLOSESOCKET_FROM_WT, 0, 0);
      }
      return;
    }
    // With no connection there are no streams to close, so the logout is made directly and its
    // status is handled at once instead of being awaited.
    if (main.m_pQVXmppSocket) main.m_pQVXmppSocket->GoogleLogout(nullptr);
    UpdateLoginProcess(kGoogleLoggedOut);
    return;
  }

  // A logout handed to the disconnect is still pending: it would end the new login's object.
  if (main.m_fGoogleLoggedIn || main.m_fGoogleLoginInProgress || main.m_fGoogleLogoutTriggered) {
    WriteLog(L"[CDlgGoogle::ProcessLogin] already logged in or on processing, no proceed further\n");
    return;
  }
  // Offline the fields are closed and the state line says why; an attempt would only fail and
  // take the stored password with it.
  if (!main.m_fInternetConnectionAvailable) {
    WriteLog(L"[CDlgGoogle::ProcessLogin] no network, no proceed further\n");
    return;
  }
  const QString email = m_editEmail->text();
  const QString password = m_editPassword->text();
  // Nothing to sign in with: nothing is tried, the fields and the stored account stay.
  if (email.isEmpty() || password.isEmpty()) {
    WriteLog(L"[CDlgGoogle::ProcessLogin] e-mail or password missing, no proceed further\n");
    if (showPopup) ShowPopup(SrvText::T00197, true);
    return;
  }
  // From here every way out has to clear this flag again: the failure path below, or the status
  // that ends the login. Left set, it would make the check above refuse each later attempt.
  main.m_fGoogleLoginInProgress = TRUE;
  QByteArray user = AnsiText(email);
  QByteArray secret = AnsiText(password);
  __QVXMPP_USER_INFO info;
  FillUserInfo(&info);
  // The object of an earlier login that failed or timed out goes before the new one.
  ReleaseSocket();
  // The local pointer keeps the object alive to the end of this function, even if the main
  // window's pointer is emptied meanwhile.
  auto socket = std::make_shared<QVXmppSocket>();
  main.m_pQVXmppSocket = socket;
  socket->Initialize(&main.Poster());
  socket->SetUserInfo(&info);
  // Emptied before the login starts, so the clearing cannot erase anything written once it runs.
  main.m_szGoogleSelfJid[0] = '\0';
  const int result = socket->GoogleLogin(user.constData(), secret.constData());
  // Only after the call, which reads the password from this very buffer.
  Wipe(secret);
  WriteLog(L"[CDlgGoogle::ProcessLogin] m_pQVXmppSocket->GoogleLogin, result: %d\n", result);
  // Success means only that the attempt has started. Whether the account was accepted comes later,
  // as a UM_SRV_GOOGLE_LOGIN_STATE message.
  if (result == QVXMPP_RESULT_SUCCESS) {
    main.StartLoginTimer();
    socket->SetFetchSize(main.m_bUseCustomFetchSize == 1 ? main.m_custom_fetch_size : QVXMPP_DEFAULT_FETCH_SIZE);
    // The fields stay closed during the attempt and for as long as the login lasts, so SaveAccount
    // on success stores the same account that was sent. Failure, timeout and logout open them
    // again when there is a network.
    EnableEdits(false);
    SetLoginLook();
    m_btnLogin->setEnabled(false);
    return;
  }
  if (showPopup) ShowPopup(SrvText::T00195, true);
  main.m_fGoogleLoginInProgress = FALSE;
  // The password was not empty, so clearing it fires textChanged, which disables Login.
  // SaveAccount then stores the empty password, and a later automatic login stops at the check for
  // missing fields.
  m_editPassword->clear();
  SaveAccount();
}

void CDlgGoogle::UpdateLoginProcess(int status) {
  // As in ProcessLogin, the wrapper updates the state line even when the status is ignored.
  RunLoginStatus(status);
  UpdateStateLine();
}

void CDlgGoogle::RunLoginStatus(int status) {
  CVelmar_SrvDlg& main = *m_pMainDlg;
  WriteLog(L"[CDlgGoogle::UpdateLoginProcess] fgl: %d, fgc: %d, status: %d, ica: %d\n", main.m_fGoogleLoggedIn,
           main.m_fGoogleConnected.load(), status, main.m_fInternetConnectionAvailable);
  const bool reachable = main.m_fInternetConnectionAvailable != FALSE;
  switch (status) {
    case kGoogleLoggedIn:
    case kGoogleLoginFailed:
      // The outcome of a login given up (timed out, replaced) that was already on its way.
      if (!main.m_pQVXmppSocket) {
        WriteLog(L"[CDlgGoogle::UpdateLoginProcess] no login object, status %d ignored\n", status);
        return;
      }
      if (status == kGoogleLoggedIn) {
        ShowPopup(SrvText::T00203);
        main.m_fGoogleLoggedIn = TRUE;
        main.m_fGoogleLoginInProgress = FALSE;
        // The look is set before CommonTail, whose UpdateLoginButton enables the button without
        // changing it.
        SetLogoutLook();
        EnableGoogleIndicator(false);
      } else {
        ShowPopup(SrvText::T00195);
        main.m_fGoogleLoginInProgress = FALSE;
        main.m_fGoogleLoggedIn = FALSE;
        SetLoginLook();
        // Without a network the fields stay closed; kGoogleInternetReachable opens them when it
        // returns.
        if (reachable) EnableEdits(true);
        // The refused password is forgotten: CommonTail stores the emptied field. The login object
        // stays until the next RunLogin or a logout releases it.
        m_editPassword->clear();
      }
      CommonTail();
      break;
    case kGoogleLoggedOut:
      ShowPopup(SrvText::T00204);
      main.m_fGoogleLoginInProgress = FALSE;
      main.m_fGoogleLoggedIn = FALSE;
      SetLoginLook();
      if (reachable) EnableEdits(true);
      EnableGoogleIndicator(true);
      // Once the pointer is empty, a late "logged in" or "failed" from this object is ignored by
      // the check above.
      ReleaseSocket();
      CommonTail();
      break;
    case kGoogleInternetReachable:
      // A login that is running or established needs nothing from this status, and opening the
      // fields would let the user edit the account in use.
      if (main.m_fGoogleLoggedIn || main.m_fGoogleLoginInProgress || main.m_fGoogleConnected) return;
      EnableEdits(true);
      m_chkAutoLogin->setEnabled(true);
      m_btnCreateAccount->setEnabled(true);
      UpdateLoginButton();
      // Posted rather than called, so the login starts after this status is finished, and without
      // popups for an attempt that fails at once.
      if (main.m_Opt_GoogleAutoLogin) PostMessage(UM_SRV_GOOGLE_LOGIN, 0, 0);
      break;
    case kGoogleInternetUnreachable:
      // Neither the password field nor the stored account is touched here, unlike after a refused
      // login, so the account is still there for an automatic login when the network returns.
      if (main.m_fGoogleLoggedIn) {
        if (!main.m_fGoogleConnected) {
          main.m_fGoogleLoggedIn = FALSE;
          if (main.m_pQVXmppSocket) main.m_pQVXmppSocket->GoogleLogout(nullptr);
        } else if (main.m_fGoogleLogoutTriggered) {
          WriteLog(L"[CDlgGoogle::UpdateLoginProcess] logout already triggered; ignore current request\n");
        } else {
          // Cleared at once, without waiting for the streams to close: the main window must not
          // count as logged in while it is offline.
          main.m_fGoogleLoggedIn = FALSE;
          main.m_fGoogleLogoutTriggered = TRUE;
          main.PostMessage(UM_SRV_CLOSESOCKET_FROM_WT, 0, 0);
        }
      }
      EnableEdits(false);
      m_chkAutoLogin->setEnabled(false);
      m_btnCreateAccount->setEnabled(false);
      SetLoginLook();
      m_btnLogin->setEnabled(false);
      EnableGoogleIndicator(true);
      break;
    case kGoogleLoginTimedOut:
      // Unlike a refused login, a timeout says nothing about the password, so the field is kept
      // and CommonTail stores it as it stands.
      ShowPopup(SrvText::T00220);
      main.m_fGoogleLoginInProgress = FALSE;
      main.m_fGoogleLoggedIn = FALSE;
      SetLoginLook();
      if (reachable) EnableEdits(true);
      // The attempt is over: its late outcome must not turn the dialog round (a "failed"
      // popup and the stored password cleared long after the user was told it timed out).
      ReleaseSocket();
      CommonTail();
      break;
    default:
      break;
  }
}

// ---- Controls ----

void CDlgGoogle::OnBnClickedLogin() {
  if (!m_pMainDlg->m_fGoogleLoggedIn) {
    ProcessLogin(TRUE, TRUE);
    return;
  }
  // Logging out by the button also forgets the password: the emptied field is stored when
  // kGoogleLoggedOut reaches CommonTail. The login flag, not the button's look, decides which way
  // a click goes.
  m_editPassword->clear();
  ProcessLogin(FALSE, TRUE);
}

void CDlgGoogle::OnBnClickedClose() {
  // Hiding ends neither a login nor an attempt: statuses are still handled, only without their
  // popups. The object is kept and shown again next time.
  hide();
  m_pMainDlg->OnGoogleDialogEnded();
}

void CDlgGoogle::OnBnClickedAutoLogin() {
  m_pMainDlg->m_Opt_GoogleAutoLogin = m_chkAutoLogin->isChecked() ? 1 : 0;
  if (!m_pMainDlg->SetReg_Option()) m_pMainDlg->CheckReg_Option();
}

void CDlgGoogle::OnBnClickedCreateAccount() {
  const std::string url = SrvGoogleSignupUrl();
  // Only a web page is opened, never a program or a local file.
  const QString scheme = QUrl(QString::fromStdString(url)).scheme().toLower();
  if (scheme != QLatin1String("http") && scheme != QLatin1String("https")) {
    WriteLog(L"[CDlgGoogle::OnBnClickedCreateAccount] not a web address, not opened: %S\n", url.c_str());
    return;
  }
  const int ret = zelnor::platform::launcher::Open(url);
  WriteLog(L"[CDlgGoogle::OnBnClickedCreateAccount] ret, %d\n", ret);
}

// ---- Messages and the window ----

void CDlgGoogle::PostMessage(UINT message, WPARAM wParam, LPARAM) {
  // Always queued, even from the GUI thread, so the caller never runs the handler inside its own
  // call. With the dialog as context, Qt drops the call if the dialog is destroyed first. The
  // lParam is not passed on.
  QMetaObject::invokeMethod(this, [this, message, wParam] { OnMessage(message, wParam); }, Qt::QueuedConnection);
}

void CDlgGoogle::OnMessage(UINT message, WPARAM wParam) {
  if (message == UM_SRV_GOOGLE_LOGIN_STATE) {
    UpdateLoginProcess(static_cast<int>(wParam));
  } else if (message == UM_SRV_GOOGLE_LOGIN) {
    // Nobody clicked for this login, so it runs with showPopup FALSE and missing fields or an
    // immediate failure are only logged.
    ProcessLogin(TRUE, FALSE);
  }
}

void CDlgGoogle::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.drawImage(QPoint(0, 0), m_bmpBackground);
}

void CDlgGoogle::mousePressEvent(QMouseEvent* event) {
  // A frameless window has no title bar to move it by, so a left press on the dialog's own surface
  // starts a drag.
  if (event->button() == Qt::LeftButton) m_drag.Start(event->position().toPoint());
  QWidget::mousePressEvent(event);
}

void CDlgGoogle::mouseMoveEvent(QMouseEvent* event) {
  // A move that the drag used goes no further; others get Qt's usual handling.
  if (!m_drag.Move(event)) QWidget::mouseMoveEvent(event);
}

void CDlgGoogle::mouseReleaseEvent(QMouseEvent* event) {
  m_drag.Release(event);
  QWidget::mouseReleaseEvent(event);
}

void CDlgGoogle::keyPressEvent(QKeyEvent* event) {
  // A plain QWidget, unlike QDialog, gives Enter and Escape no meaning of their own. Enter does
  // not look at whether the Login button is enabled, so RunLogin's own checks decide.
  switch (event->key()) {
    // The hidden default button: Enter in a field is the Login button's command.
    case Qt::Key_Return:
    case Qt::Key_Enter:
      OnBnClickedLogin();
      return;
    case Qt::Key_Escape:
      OnBnClickedClose();
      return;
    default:
      QWidget::keyPressEvent(event);
  }
}

// Alt+F4 or the window manager's close is Close.
void CDlgGoogle::closeEvent(QCloseEvent* event) {
  // Ignored so that Qt does not close the window itself; the Close button's path hides it and
  // tells the main window.
  event->ignore();
  OnBnClickedClose();
}

// ---- The main window's side ----

void CVelmar_SrvDlg::ShowGoogleDialog() {
  // Made here only if it does not exist yet; later calls show the same dialog with its fields and
  // login state.
  if (!m_pDlgGoogle) m_pDlgGoogle = new CDlgGoogle(this);
  m_pDlgGoogle->CenterOnParent();
  zelnor::shell::SetOwnerWindow(m_pDlgGoogle, this);
  // Has to precede show: Qt does not apply a change of modality to a window that is already
  // visible.
  m_pDlgGoogle->setWindowModality(Qt::WindowModal);
  m_pDlgGoogle->show();
  m_pDlgGoogle->raise();
  m_pDlgGoogle->activateWindow();
}

bool CVelmar_SrvDlg::GoogleDialogVisible() const { return m_pDlgGoogle && m_pDlgGoogle->isVisible(); }

void CVelmar_SrvDlg::GoogleLoginIfWanted() {
  if (m_Opt_GoogleAutoLogin != 1) return;
  WriteLog(L"[CVelmar_SrvDlg::StartThread_IpChangeCheck] m_fGoogleLoggedIn: %d\n", m_fGoogleLoggedIn);
  // This spares a needless message; RunLogin checks the flags again on delivery, since they can
  // change while the message waits in the queue.
  if (m_fGoogleLoggedIn) {
    WriteLog(L"[CVelmar_SrvDlg::StartThread_IpChangeCheck] no need to login again\n");
    return;
  }
  WriteLog(L"[CVelmar_SrvDlg::StartThread_IpChangeCheck] start login\n");
  if (m_pDlgGoogle) m_pDlgGoogle->PostMessage(UM_SRV_GOOGLE_LOGIN, 0, 0);
}

void CVelmar_SrvDlg::PostGoogleLoginState(int state) {
  // Without a dialog the status is dropped, not kept for one made later.
  if (m_pDlgGoogle) m_pDlgGoogle->PostMessage(UM_SRV_GOOGLE_LOGIN_STATE, static_cast<WPARAM>(state), 0);
}
