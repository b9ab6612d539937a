// The Google account dialog over the real main window and the real tunnel library, signed in to
// a private prosody (one per program): the login, its failure, time-out and logout, the
// Internet going away with and without a tunnel tablet, the automatic login, the user
// information a tablet sees, the fields and buttons, the state line, and pictures.
#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QTest>

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "launcher/launcher.h"
#include "net/net.h"
#include "prosody_server.h"
#include "screenshot.h"
#include "srv_dlg_popup.h"
#include "srv_edit_ex.h"
#include "srv_google_dialog.h"
#include "srv_skin_button.h"
#include "srv_statics.h"
#include "srv_test_control.h"
#include "srv_text_look.h"
#include "srv_window_fixture.h"
#include "tunnel_tablet.h"

namespace {

using srv_test::LinesWith;
using srv_test::LogLines;
using zelnor::testing::ProsodyServer;

constexpr const char* kAccount = "alice@localhost";
constexpr int kAnswerMs = 20000;

// The main window with its real Google dialog; what reaches its message map and the states it
// tells the dialog are recorded.
class GoogleWindow : public CVelmar_SrvDlg {
 public:
  explicit GoogleWindow(const SrvDlgTimings& timings) : CVelmar_SrvDlg(timings) {}
  std::vector<UINT> mapped;
  std::vector<int> loginStates;

  void PostGoogleLoginState(int state) override {
    loginStates.push_back(state);
    CVelmar_SrvDlg::PostGoogleLoginState(state);
  }

 protected:
  LRESULT OnMessageMap(UINT message, WPARAM wParam, LPARAM lParam, std::unique_ptr<SrvPosted>& record) override {
    mapped.push_back(message);
    return CVelmar_SrvDlg::OnMessageMap(message, wParam, lParam, record);
  }
};

// The stored account as the registry holds it.
struct StoredAccount {
  std::u16string user;
  std::u16string password;
  uint32_t autoLogin = 0;
};

StoredAccount ReadStoredAccount() {
  SrvOptionMembers options;
  options.CheckReg_Option();
  return {options.m_strGoogleUser, options.m_strGooglePassword, options.m_Opt_GoogleAutoLogin};
}

void StoreAccount(const std::string& user, const std::string& password, uint32_t autoLogin) {
  SrvOptionMembers options;
  options.CheckReg_Option();
  options.m_strGoogleUser = QString::fromStdString(user).toStdU16String();
  options.m_strGooglePassword = QString::fromStdString(password).toStdU16String();
  options.m_Opt_GoogleAutoLogin = autoLogin;
  ASSERT_TRUE(options.SetReg_Option());
}

std::u16string U16(const char* text) { return QString::fromUtf8(text).toStdU16String(); }

// An XMPP server that takes the connection and never says a word.
class SilentServer {
 public:
  SilentServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 && ::listen(fd_, 4) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
      port_ = ntohs(address.sin_port);
    }
  }
  ~SilentServer() { ::close(fd_); }
  uint16_t Port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

class GoogleDialog : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    static bool logStarted = false;
    if (!logStarted) {
      const char* sandbox = std::getenv("ZELNOR_TEST_SANDBOX");
      InitLogFile(std::string(sandbox ? sandbox : "/tmp") + "/srvlog");
      logStarted = true;
    }
    google_test::RunGlibLoopOnce();
    server_ = std::make_unique<ProsodyServer>();
    ASSERT_EQ(server_->Start(), 0) << server_->Log();
    zelnor::platform::launcher::UseSimLauncher();
  }
  static void TearDownTestSuite() { server_.reset(); }

  void SetUp() override {
    if (!server_ || !server_->Started()) GTEST_SKIP() << "no XMPP server";
    google_test::SetPcEnvironment(server_->Port(), server_->CaFile());
    zelnor::platform::net::SetSimConnected(true);
    StoreAccount("", "", 0);
  }

  void TearDown() override {
    if (!dlg_) return;
    // A tunnel tablet a case pretended to have is gone.
    dlg_->m_fGoogleConnected = FALSE;
    if (!dlg_->m_fCloseProgram) dlg_->CloseProgram();
    dlg_->OnDestroy();
    dlg_.reset();
    QCoreApplication::processEvents();
  }

  // The program's start: the Google dialog is made hidden and told the Internet's state.
  void StartWindow(const SrvDlgTimings& timings = {}) {
    logStart_ = LogLines().size();
    dlg_ = std::make_unique<GoogleWindow>(timings);
    dlg_->OnInitDialog();
    google_ = dlg_->GoogleDialog();
    ASSERT_NE(google_, nullptr);
    ASSERT_FALSE(google_->isVisible());
    // The Internet's state reached the dialog.
    ASSERT_TRUE(QTest::qWaitFor([&] { return LogCount("[CDlgGoogle::UpdateLoginProcess]") > 0; }, 5000));
  }

  // The Google button of the main window.
  void ShowDialog() {
    dlg_->OnCommand(IDC_BNT_GOOGLE);
    ASSERT_TRUE(google_->isVisible());
  }

  void LogInWith(const char* email, const char* password) {
    google_->EmailEdit()->setText(QString::fromUtf8(email));
    google_->PasswordEdit()->setText(QString::fromUtf8(password));
    ASSERT_TRUE(google_->LoginButton()->isEnabled());
    google_->LoginButton()->click();
  }

  // Each wait also looks at the state line on every round: it says "signing in" for as long as
  // the sign-in runs.
  bool WaitLoggedIn() { return WaitSigningIn([&] { return dlg_->m_fGoogleLoggedIn == TRUE; }); }
  bool WaitLoginOver() { return WaitSigningIn([&] { return dlg_->m_fGoogleLoginInProgress == FALSE; }); }
  template <typename Done>
  bool WaitSigningIn(Done done) {
    const QString signingIn = dlg_->Text(SrvText::T00193);
    int silent = 0;
    const bool over = QTest::qWaitFor(
        [&] {
          if (dlg_->m_fGoogleLoginInProgress && google_->StateLine() != signingIn) ++silent;
          return done();
        },
        kAnswerMs);
    EXPECT_EQ(silent, 0) << "rounds of the sign-in without its line";
    return over;
  }

  // The message popup's text while it is visible, else "".
  std::string Popup() const {
    CDlgPopup* popup = dlg_->MessagePopup();
    return popup && popup->isVisible() ? popup->GetMessageText().toStdString() : std::string();
  }
  std::string Text(SrvText key) const { return dlg_->Text(key).toStdString(); }
  void ClosePopup() {
    if (CDlgPopup* popup = dlg_->MessagePopup(); popup && popup->isVisible()) popup->OnBnClickedOk();
  }

  // Enabled as a control of its window (a popup over the window disables all of it).
  bool IndicatorEnabled() const { return dlg_->GetDlgItem(IDC_IND_GOOGLE)->isEnabledTo(dlg_.get()); }
  bool Enabled(QWidget* control) const { return control->isEnabledTo(google_); }
  // Lines of this case's log that contain `part`.
  size_t LogCount(const std::string& part) const { return LinesWith(LogLines(), part, logStart_).size(); }

  static inline std::unique_ptr<ProsodyServer> server_;
  std::unique_ptr<GoogleWindow> dlg_;
  CDlgGoogle* google_ = nullptr;
  size_t logStart_ = 0;
};

// ---- The fields and buttons ----

// The e-mail test, and the Login button that follows both fields.
TEST_F(GoogleDialog, TheLoginButtonNeedsAValidEmailAndAPassword) {
  StartWindow();
  struct Case {
    const char* email;
    const char* password;
    bool emailValid;
    bool loginEnabled;
  };
  const Case cases[] = {
      {"a@b", "x", true, true},       {"", "x", false, false},      {"@b", "x", false, false},
      {"a@", "x", false, false},      {"a@@b", "x", false, false},  {"a@b@c", "x", false, false},
      {"a@b", "", true, false},       {"tab@x.org", "x", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.email) + " / " + c.password);
    EXPECT_EQ(CDlgGoogle::IsValidEmail(QString::fromUtf8(c.email)), c.emailValid);
    google_->EmailEdit()->setText(QString::fromUtf8(c.email));
    google_->PasswordEdit()->setText(QString::fromUtf8(c.password));
    EXPECT_EQ(Enabled(google_->LoginButton()), c.loginEnabled);
    EXPECT_FALSE(google_->ShowsLogout());
  }
}

// The Google button shows the dialog over the main window and disables it; it is dragged by
// its background; Close hides the dialog and gives the main window back. Enter in a field is
// the Login button's command, Esc is Close. The test-control socket opens and closes it too.
TEST_F(GoogleDialog, TheGoogleButtonShowsItAndCloseGivesTheWindowBack) {
  StartWindow();
  dlg_->move(100, 80);
  ShowDialog();
  EXPECT_FALSE(dlg_->isEnabled());
  EXPECT_TRUE(google_->isEnabled());
  EXPECT_EQ(google_->size(), QSize(400, 310));
  const QRect main = dlg_->frameGeometry();
  const QRect own = google_->frameGeometry();
  EXPECT_EQ(own.left(), main.left() + (main.width() - own.width()) / 2);
  EXPECT_EQ(own.top(), main.top() + (main.height() - own.height()) / 2);

  // Dragged by the background, also over a text.
  for (QWidget* spot : {static_cast<QWidget*>(google_), google_->GetDlgItem(CDlgGoogle::IDC_ST_DESCRIPTION)}) {
    const QPoint start = google_->pos();
    const QPoint from(5, 5), to(25, 15);
    QMouseEvent press(QEvent::MouseButtonPress, from, spot->mapToGlobal(from), Qt::LeftButton, Qt::LeftButton, {});
    QApplication::sendEvent(spot, &press);
    QMouseEvent move(QEvent::MouseMove, to, spot->mapToGlobal(to), Qt::NoButton, Qt::LeftButton, {});
    QApplication::sendEvent(spot, &move);
    QMouseEvent release(QEvent::MouseButtonRelease, to, spot->mapToGlobal(to), Qt::LeftButton, Qt::NoButton, {});
    QApplication::sendEvent(spot, &release);
    EXPECT_EQ(google_->pos(), start + QPoint(20, 10)) << spot->objectName().toStdString();
  }

  // Enter with the fields empty: the request for the account, although the button is disabled.
  google_->EmailEdit()->clear();
  google_->PasswordEdit()->clear();
  google_->EmailEdit()->setFocus();
  QTest::keyClick(google_->EmailEdit(), Qt::Key_Return);
  EXPECT_EQ(Popup(), Text(SrvText::T00197));
  EXPECT_EQ(dlg_->m_pQVXmppSocket, nullptr);
  ClosePopup();

  QTest::keyClick(google_, Qt::Key_Escape);
  EXPECT_FALSE(google_->isVisible());
  EXPECT_TRUE(dlg_->isEnabled());

  CSrvTestControl control(dlg_.get());
  EXPECT_EQ(control.Answer("COMMAND 7"), "OK");
  ASSERT_TRUE(QTest::qWaitFor([&] { return google_->isVisible(); }, 5000));
  EXPECT_FALSE(dlg_->isEnabled());
  EXPECT_EQ(control.Answer("ANSWER CLOSE"), "OK");
  ASSERT_TRUE(QTest::qWaitFor([&] { return !google_->isVisible(); }, 5000));
  EXPECT_TRUE(dlg_->isEnabled());
  EXPECT_EQ(control.Answer("ANSWER CLOSE"), "NO");
}

// Sign-in without an e-mail or a password: nothing is tried, the popup (for Enter and the
// button's command alike) asks for both instead of telling of a failure, and neither the
// fields nor the stored account, password and automatic login change. The posted login of the
// automatic login shows nothing.
TEST_F(GoogleDialog, WithoutEmailOrPasswordItAsksForThemAndTriesNothing) {
  StoreAccount("bob@example.org", "stored-secret", 0);
  StartWindow();
  ShowDialog();
  google_->AutoLoginCheck()->click();
  ASSERT_EQ(ReadStoredAccount().autoLogin, 1u);
  enum class Start { kEnter, kCommand, kPosted };
  struct Case {
    const char* email;
    const char* password;
    Start start;
  };
  const Case cases[] = {
      {"", "", Start::kEnter},   {"carol@example.org", "", Start::kEnter}, {"", "typed", Start::kEnter},
      {"", "", Start::kCommand}, {"", "", Start::kPosted},                {"carol@example.org", "", Start::kPosted},
  };
  size_t asked = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.email) + " / " + c.password + " / " + std::to_string(static_cast<int>(c.start)));
    google_->EmailEdit()->setText(QString::fromUtf8(c.email));
    google_->PasswordEdit()->setText(QString::fromUtf8(c.password));
    if (c.start == Start::kEnter) {
      google_->PasswordEdit()->setFocus();
      QTest::keyClick(google_->PasswordEdit(), Qt::Key_Enter);
    } else if (c.start == Start::kCommand) {
      google_->OnBnClickedLogin();
    } else {
      google_->PostMessage(UM_SRV_GOOGLE_LOGIN, 0, 0);
      QCoreApplication::processEvents();
    }
    ++asked;
    EXPECT_EQ(Popup(), c.start == Start::kPosted ? "" : Text(SrvText::T00197));
    EXPECT_NE(Popup(), Text(SrvText::T00195));
    ClosePopup();
    EXPECT_EQ(dlg_->m_pQVXmppSocket, nullptr);
    EXPECT_FALSE(dlg_->m_fGoogleLoginInProgress);
    EXPECT_FALSE(dlg_->LoginTimerActive());
    EXPECT_EQ(google_->StateLine().toStdString(), "");
    EXPECT_EQ(google_->EmailEdit()->text().toStdString(), c.email);
    EXPECT_EQ(google_->PasswordEdit()->text().toStdString(), c.password);
    EXPECT_TRUE(Enabled(google_->EmailEdit()));
    const StoredAccount stored = ReadStoredAccount();
    EXPECT_EQ(stored.user, U16("bob@example.org"));
    EXPECT_EQ(stored.password, U16("stored-secret"));
    EXPECT_EQ(stored.autoLogin, 1u);
    EXPECT_EQ(LogCount("[CDlgGoogle::ProcessLogin] e-mail or password missing, no proceed further"), asked);
  }
  EXPECT_EQ(LogCount("m_pQVXmppSocket->GoogleLogin, result:"), 0u);
}

// Offline from the start: the line says there is no network, from the dialog's first showing
// on; neither the automatic login nor Enter tries a sign-in, and the stored account stays.
// The network back, the line goes and the automatic login signs in.
TEST_F(GoogleDialog, OfflineTheLineSaysSoAndNothingIsTriedUntilTheNetworkIsBack) {
  StoreAccount(kAccount, ProsodyServer::kPassword, 1);
  zelnor::platform::net::SetSimConnected(false);
  StartWindow();
  ShowDialog();
  EXPECT_EQ(google_->StateLine().toStdString(), Text(SrvText::T00194));
  EXPECT_TRUE(google_->GetDlgItem(CDlgGoogle::IDC_ST_LOGIN_STATE)->isVisible());
  for (int id : {CDlgGoogle::IDC_EDIT_EMAIL, CDlgGoogle::IDC_EDIT_PASSWORD, CDlgGoogle::IDC_CHK_AUTOLOGIN,
                 CDlgGoogle::IDC_BTN_CREATE_ACCOUNT, CDlgGoogle::IDC_BTN_LOGIN}) {
    EXPECT_FALSE(Enabled(google_->GetDlgItem(id))) << id;
  }
  QTest::keyClick(google_, Qt::Key_Return);
  QTest::qWait(50);
  EXPECT_EQ(dlg_->m_pQVXmppSocket, nullptr);
  EXPECT_FALSE(dlg_->m_fGoogleLoginInProgress);
  EXPECT_EQ(Popup(), "");
  EXPECT_EQ(google_->StateLine().toStdString(), Text(SrvText::T00194));
  EXPECT_EQ(LogCount("[CDlgGoogle::ProcessLogin] no network, no proceed further"), 2u)
      << "the automatic login at the start and Enter";
  const StoredAccount stored = ReadStoredAccount();
  EXPECT_EQ(stored.user, U16(kAccount));
  EXPECT_EQ(stored.password, U16(ProsodyServer::kPassword));
  EXPECT_EQ(stored.autoLogin, 1u);

  zelnor::platform::net::SetSimConnected(true);
  dlg_->CheckNetworkStatus();
  ASSERT_TRUE(QTest::qWaitFor([&] { return dlg_->m_fGoogleLoginInProgress == TRUE; }, 5000));
  EXPECT_EQ(google_->StateLine().toStdString(), Text(SrvText::T00193));
  ASSERT_TRUE(WaitLoggedIn());
  EXPECT_EQ(google_->StateLine().toStdString(), "");
}

// The state line's texts, signing in and offline, in each language: the table's own text, drawn
// in the language's face (NanumGothic for Korean and English, VL PGothic for Japanese) and
// whole on its one line.
TEST_F(GoogleDialog, TheStateLineFitsInEachLanguage) {
  SilentServer silent;
  ASSERT_NE(silent.Port(), 0);
  zelnor::platform::net::SetSimConnected(false);
  StartWindow();
  ShowDialog();
  struct Language {
    uint32_t code;
    const char* iso;
    QStringList faces;
  };
  const Language languages[] = {
      {VELMAR_LANGUAGE_ENGLISH, "en", {"NanumGothic", QString::fromUtf8("나눔고딕")}},
      {VELMAR_LANGUAGE_KOREAN, "ko", {"NanumGothic", QString::fromUtf8("나눔고딕")}},
      {VELMAR_LANGUAGE_JAPANESE, "ja", {"VL PGothic", QString::fromUtf8("VL Pゴシック")}}};
  const auto* line = qobject_cast<const QLabel*>(google_->GetDlgItem(CDlgGoogle::IDC_ST_LOGIN_STATE));
  ASSERT_NE(line, nullptr);
  auto check = [&](SrvText key) {
    for (const Language& language : languages) {
      SCOPED_TRACE(language.iso);
      dlg_->m_Opt_Language = language.code;
      dlg_->UpdateLanguageTexts();
      EXPECT_EQ(line->text(), dlg_->Text(key));
      EXPECT_NE(line->text(), QStringLiteral("ERROR"));
      const QString face = QFontInfo(line->font()).family();
      EXPECT_TRUE(language.faces.contains(face)) << face.toStdString();
      const QFontMetrics metrics(line->font());
      const QRect room = line->contentsRect();
      EXPECT_LE(metrics.horizontalAdvance(line->text()), room.width()) << line->text().toStdString();
      EXPECT_LE(metrics.height(), room.height());
    }
    dlg_->m_Opt_Language = VELMAR_LANGUAGE_ENGLISH;
    dlg_->UpdateLanguageTexts();
  };
  check(SrvText::T00194);

  // A sign-in to a server that never answers stays at "signing in".
  zelnor::platform::net::SetSimConnected(true);
  dlg_->CheckNetworkStatus();
  ASSERT_TRUE(QTest::qWaitFor([&] { return Enabled(google_->EmailEdit()); }, 5000));
  setenv("ZELNOR_XMPP_PORT", std::to_string(silent.Port()).c_str(), 1);
  LogInWith(kAccount, ProsodyServer::kPassword);
  ASSERT_TRUE(dlg_->m_fGoogleLoginInProgress);
  check(SrvText::T00193);
}

// Create Account opens the configured page, and only a web page.
TEST_F(GoogleDialog, CreateAccountOpensOnlyAWebPage) {
  StartWindow();
  struct Case {
    const char* address;  // nullptr: the build's own
    bool opened;
  };
  const Case cases[] = {
      {nullptr, true},
      {"https://accounts.example/signup", true},
      {"HTTP://accounts.example/", true},
      {"file:///etc/passwd", false},
      {"/usr/bin/xterm", false},
      {"javascript:alert(1)", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address ? c.address : "(the build's)");
    if (c.address) {
      setenv("ZELNOR_SRV_SIGNUP_URL", c.address, 1);
    } else {
      unsetenv("ZELNOR_SRV_SIGNUP_URL");
    }
    zelnor::platform::launcher::ClearSimOpened();
    google_->OnBnClickedCreateAccount();
    const std::vector<std::string> opened = zelnor::platform::launcher::SimOpened();
    if (c.opened) {
      ASSERT_EQ(opened.size(), 1u);
      EXPECT_EQ(opened[0], SrvGoogleSignupUrl());
      EXPECT_TRUE(opened[0].rfind("http", 0) == 0 || opened[0].rfind("HTTP", 0) == 0);
    } else {
      EXPECT_TRUE(opened.empty());
    }
  }
  unsetenv("ZELNOR_SRV_SIGNUP_URL");
}

// ---- Login and logout ----

// The right password: status 0, the T00203 popup over the visible dialog, the Logout look, the
// indicator disabled and the account stored. Logout: status 2, T00204, the object released,
// the password forgotten. The password never reaches the log.
TEST_F(GoogleDialog, TheRightPasswordLogsInAndLogoutReleasesTheObject) {
  StartWindow();
  ShowDialog();
  ASSERT_TRUE(IndicatorEnabled());
  LogInWith(kAccount, ProsodyServer::kPassword);
  // Logging in: the fields and the button wait for the answer.
  EXPECT_TRUE(dlg_->m_fGoogleLoginInProgress);
  EXPECT_TRUE(dlg_->LoginTimerActive());
  EXPECT_FALSE(Enabled(google_->EmailEdit()));
  EXPECT_FALSE(Enabled(google_->PasswordEdit()));
  EXPECT_FALSE(Enabled(google_->LoginButton()));
  EXPECT_EQ(google_->StateLine().toStdString(), Text(SrvText::T00193));
  EXPECT_TRUE(google_->GetDlgItem(CDlgGoogle::IDC_ST_LOGIN_STATE)->isVisible());
  ASSERT_NE(dlg_->m_pQVXmppSocket, nullptr);
  std::weak_ptr<QVXmppSocket> socket = dlg_->m_pQVXmppSocket;

  ASSERT_TRUE(WaitLoggedIn());
  EXPECT_FALSE(dlg_->m_fGoogleLoginInProgress);
  EXPECT_FALSE(dlg_->LoginTimerActive());
  EXPECT_EQ(dlg_->loginStates, std::vector<int>({kGoogleInternetReachable, kGoogleLoggedIn}));
  EXPECT_STREQ(dlg_->m_szGoogleSelfJid, "alice@localhost/zelnor");
  ASSERT_TRUE(QTest::qWaitFor([&] { return !Popup().empty(); }, 5000));
  EXPECT_EQ(Popup(), Text(SrvText::T00203));
  EXPECT_EQ(google_->StateLine().toStdString(), "") << "the result ends the line";
  EXPECT_FALSE(IndicatorEnabled());
  EXPECT_TRUE(google_->ShowsLogout());
  EXPECT_EQ(google_->LoginButton()->text().toStdString(), Text(SrvText::T00192));
  EXPECT_TRUE(Enabled(google_->LoginButton()));
  const StoredAccount stored = ReadStoredAccount();
  EXPECT_EQ(stored.user, U16(kAccount));
  EXPECT_EQ(stored.password, U16(ProsodyServer::kPassword));
  ClosePopup();

  google_->LoginButton()->click();
  EXPECT_FALSE(dlg_->m_fGoogleLoggedIn);
  EXPECT_EQ(dlg_->m_pQVXmppSocket, nullptr);
  EXPECT_TRUE(socket.expired());
  EXPECT_EQ(Popup(), Text(SrvText::T00204));
  EXPECT_TRUE(IndicatorEnabled());
  EXPECT_FALSE(google_->ShowsLogout());
  EXPECT_TRUE(Enabled(google_->EmailEdit()));
  EXPECT_TRUE(google_->PasswordEdit()->text().isEmpty());
  EXPECT_FALSE(Enabled(google_->LoginButton()));
  EXPECT_TRUE(ReadStoredAccount().password.empty());
  // The library's own report of the logout, already on its way, changes nothing more.
  QTest::qWait(100);
  EXPECT_FALSE(dlg_->m_fGoogleLoggedIn);
  EXPECT_EQ(dlg_->m_pQVXmppSocket, nullptr);

  EXPECT_EQ(LinesWith(LogLines(), ProsodyServer::kPassword).size(), 0u);
  EXPECT_EQ(LogCount("[CDlgGoogle::ProcessLogin] m_pQVXmppSocket->GoogleLogin, result: 1"), 1u);
}

// A wrong password: the library closes before any JID, status 1, T00195, and the password is
// gone from the field and the registry. The next login first releases the failed one's object.
TEST_F(GoogleDialog, AWrongPasswordFailsForgetsThePasswordAndIsReplacedByTheNextLogin) {
  StartWindow();
  ShowDialog();
  LogInWith(kAccount, "not-the-password");
  std::weak_ptr<QVXmppSocket> failed = dlg_->m_pQVXmppSocket;
  ASSERT_TRUE(WaitLoginOver());
  EXPECT_FALSE(dlg_->m_fGoogleLoggedIn);
  EXPECT_EQ(dlg_->loginStates, std::vector<int>({kGoogleInternetReachable, kGoogleLoginFailed}));
  EXPECT_EQ(Popup(), Text(SrvText::T00195));
  EXPECT_EQ(google_->StateLine().toStdString(), "");
  EXPECT_TRUE(google_->PasswordEdit()->text().isEmpty());
  EXPECT_TRUE(Enabled(google_->EmailEdit()));
  EXPECT_FALSE(Enabled(google_->LoginButton()));
  const StoredAccount stored = ReadStoredAccount();
  EXPECT_EQ(stored.user, U16(kAccount));
  EXPECT_TRUE(stored.password.empty());
  EXPECT_FALSE(failed.expired()) << "kept until the next login";
  ClosePopup();

  LogInWith(kAccount, ProsodyServer::kPassword);
  EXPECT_TRUE(failed.expired());
  ASSERT_TRUE(WaitLoggedIn());
}

// No answer within 31 ticks of the login timer: status 5, T00220, the attempt's object
// released, so its late report cannot turn the dialog round.
TEST_F(GoogleDialog, ALoginWithoutAnAnswerTimesOutAfterThirtyOneTicks) {
  SilentServer silent;
  ASSERT_NE(silent.Port(), 0);
  SrvDlgTimings timings;
  timings.loginTimerPeriod = std::chrono::milliseconds(1);
  StartWindow(timings);
  ShowDialog();
  setenv("ZELNOR_XMPP_PORT", std::to_string(silent.Port()).c_str(), 1);
  const size_t ticksBefore = LogCount("[CVelmar_SrvDlg::OnTimer] m_nLoginElapsedTime:");
  LogInWith(kAccount, ProsodyServer::kPassword);
  ASSERT_TRUE(WaitLoginOver());
  EXPECT_EQ(LogCount("[CVelmar_SrvDlg::OnTimer] m_nLoginElapsedTime:") - ticksBefore, 31u);
  EXPECT_FALSE(dlg_->LoginTimerActive());
  EXPECT_EQ(dlg_->loginStates, std::vector<int>({kGoogleInternetReachable, kGoogleLoginTimedOut}));
  EXPECT_EQ(Popup(), Text(SrvText::T00220));
  EXPECT_EQ(google_->StateLine().toStdString(), "");
  EXPECT_FALSE(dlg_->m_fGoogleLoggedIn);
  EXPECT_EQ(dlg_->m_pQVXmppSocket, nullptr);
  EXPECT_TRUE(Enabled(google_->EmailEdit()));
  ClosePopup();

  // The given-up login's failure arriving late: no popup, the password stays.
  auto late = std::make_unique<__QVXMPP_SIGNAL_INFO>();
  late->value = QVXMPP_STATE_CLOSED;
  const WPARAM record = reinterpret_cast<WPARAM>(late.get());
  dlg_->PostMessage(UM_QVXMPP_STATE_CHANGE, record, 0, std::move(late));
  ASSERT_TRUE(QTest::qWaitFor([&] { return dlg_->loginStates.size() == 3; }, 5000));
  QTest::qWait(50);
  EXPECT_EQ(Popup(), "");
  EXPECT_EQ(google_->PasswordEdit()->text().toStdString(), ProsodyServer::kPassword);
  EXPECT_EQ(ReadStoredAccount().password, U16(ProsodyServer::kPassword));
  EXPECT_TRUE(Enabled(google_->LoginButton()));
}

// A second login while one runs starts nothing.
TEST_F(GoogleDialog, ASecondLoginWhileOneRunsOnlyLogs) {
  StartWindow();
  LogInWith(kAccount, ProsodyServer::kPassword);
  QVXmppSocket* first = dlg_->m_pQVXmppSocket.get();
  google_->ProcessLogin(TRUE, TRUE);
  EXPECT_EQ(dlg_->m_pQVXmppSocket.get(), first);
  EXPECT_EQ(LogCount("[CDlgGoogle::ProcessLogin] already logged in or on processing, no proceed further"), 1u);
  ASSERT_TRUE(WaitLoggedIn());
  EXPECT_EQ(dlg_->m_pQVXmppSocket.get(), first);
  EXPECT_EQ(LogCount("m_pQVXmppSocket->GoogleLogin, result:"), 1u);
}

// The Internet goes away while logged in and no tablet uses the tunnel: logged out at once,
// the controls disabled until it comes back.
TEST_F(GoogleDialog, TheInternetGoneWithoutATabletLogsOut) {
  StartWindow();
  LogInWith(kAccount, ProsodyServer::kPassword);
  ASSERT_TRUE(WaitLoggedIn());
  zelnor::platform::net::SetSimConnected(false);
  dlg_->CheckNetworkStatus();
  ASSERT_TRUE(QTest::qWaitFor([&] { return dlg_->m_pQVXmppSocket == nullptr; }, kAnswerMs));
  EXPECT_EQ(dlg_->loginStates, std::vector<int>({kGoogleInternetReachable, kGoogleLoggedIn,
                                                kGoogleInternetUnreachable, kGoogleLoggedOut}));
  EXPECT_FALSE(dlg_->m_fGoogleLoggedIn);
  EXPECT_FALSE(dlg_->m_fGoogleLogoutTriggered);
  EXPECT_TRUE(IndicatorEnabled());
  for (int id : {CDlgGoogle::IDC_EDIT_EMAIL, CDlgGoogle::IDC_EDIT_PASSWORD, CDlgGoogle::IDC_CHK_AUTOLOGIN,
                 CDlgGoogle::IDC_BTN_CREATE_ACCOUNT, CDlgGoogle::IDC_BTN_LOGIN}) {
    EXPECT_FALSE(Enabled(google_->GetDlgItem(id))) << id;
  }
  EXPECT_EQ(Popup(), "") << "the dialog is hidden";
  EXPECT_EQ(google_->StateLine().toStdString(), Text(SrvText::T00194));
  // Offline, "Sign in automatically" is drawn greyed, lighter than online (with room for the
  // face's anti-aliasing).
  const int offline = srv_test::DarkestCaptionLevel(*google_->AutoLoginCheck());
  google_->grab().save(QString::fromStdString(zelnor_test::ScreenshotPath("srv-google-offline.png")));

  zelnor::platform::net::SetSimConnected(true);
  dlg_->CheckNetworkStatus();
  ASSERT_TRUE(QTest::qWaitFor([&] { return Enabled(google_->EmailEdit()); }, 5000));
  EXPECT_TRUE(Enabled(google_->AutoLoginCheck()));
  const int online = srv_test::DarkestCaptionLevel(*google_->AutoLoginCheck());
  EXPECT_LT(online, 90);
  EXPECT_GT(offline, online + 40) << "the disabled check box is drawn like an enabled one";
  EXPECT_EQ(google_->StateLine().toStdString(), "");
}

// With a tablet on the tunnel the logout is handed to the disconnect: the window is asked to
// close the connection, and the object stays for it. A second status 4 and a login meanwhile
// only log.
TEST_F(GoogleDialog, TheInternetGoneWithATunnelTabletDisconnectsFirst) {
  StartWindow();
  LogInWith(kAccount, ProsodyServer::kPassword);
  ASSERT_TRUE(WaitLoggedIn());
  dlg_->m_fGoogleConnected = TRUE;
  dlg_->m_fInternetConnectionAvailable = FALSE;
  QVXmppSocket* socket = dlg_->m_pQVXmppSocket.get();
  dlg_->mapped.clear();

  google_->UpdateLoginProcess(kGoogleInternetUnreachable);
  EXPECT_FALSE(dlg_->m_fGoogleLoggedIn);
  EXPECT_TRUE(dlg_->m_fGoogleLogoutTriggered);
  EXPECT_EQ(dlg_->m_pQVXmppSocket.get(), socket);
  EXPECT_TRUE(IndicatorEnabled());

  // Logged out as far as the dialog knows; a second status 4 and any login wait for the
  // disconnect.
  dlg_->m_fGoogleLoggedIn = TRUE;
  google_->UpdateLoginProcess(kGoogleInternetUnreachable);
  EXPECT_EQ(LogCount("[CDlgGoogle::UpdateLoginProcess] logout already triggered; ignore current request"), 1u);
  dlg_->m_fGoogleLoggedIn = FALSE;
  google_->ProcessLogin(TRUE, FALSE);
  EXPECT_EQ(dlg_->m_pQVXmppSocket.get(), socket);
  EXPECT_EQ(LogCount("[CDlgGoogle::ProcessLogin] already logged in or on processing, no proceed further"), 1u);

  ASSERT_TRUE(QTest::qWaitFor(
      [&] { return std::count(dlg_->mapped.begin(), dlg_->mapped.end(), UM_SRV_CLOSESOCKET_FROM_WT) > 0; }, 5000));
  EXPECT_EQ(std::count(dlg_->mapped.begin(), dlg_->mapped.end(), UM_SRV_CLOSESOCKET_FROM_WT), 1);
}

// The user's Logout with a tablet on the tunnel goes the same way.
TEST_F(GoogleDialog, LogoutWithATunnelTabletDisconnectsFirst) {
  StartWindow();
  ShowDialog();
  LogInWith(kAccount, ProsodyServer::kPassword);
  ASSERT_TRUE(WaitLoggedIn());
  ClosePopup();
  dlg_->m_fGoogleConnected = TRUE;
  dlg_->mapped.clear();
  google_->LoginButton()->click();
  EXPECT_TRUE(dlg_->m_fGoogleLogoutTriggered);
  EXPECT_NE(dlg_->m_pQVXmppSocket, nullptr);
  EXPECT_FALSE(Enabled(google_->LoginButton()));
  EXPECT_EQ(Popup(), "") << "no logout yet";
  google_->ProcessLogin(FALSE, TRUE);
  EXPECT_EQ(LogCount("[CDlgGoogle::ProcessLogin] logout already triggered; ignore current request"), 1u);
  ASSERT_TRUE(QTest::qWaitFor(
      [&] { return std::count(dlg_->mapped.begin(), dlg_->mapped.end(), UM_SRV_CLOSESOCKET_FROM_WT) > 0; }, 5000));
  EXPECT_EQ(std::count(dlg_->mapped.begin(), dlg_->mapped.end(), UM_SRV_CLOSESOCKET_FROM_WT), 1);
}

// ---- Automatic login, and what a tablet sees ----

// With auto-login stored, the start logs in with the stored account and shows no popup; the
// address change's own login request and a later status 3 start nothing more. The user record
// carries the version, the flags and the computer name, and a tablet of the account sees them
// in the PC's presence.
TEST_F(GoogleDialog, AutoLoginAtTheStartLogsInWithoutPopupsAndTellsTabletsAboutThePc) {
  StoreAccount(kAccount, ProsodyServer::kPassword, 1);
  StartWindow();
  ASSERT_TRUE(WaitLoggedIn());
  EXPECT_TRUE(google_->AutoLoginCheck()->isChecked());
  EXPECT_EQ(google_->EmailEdit()->text().toStdString(), kAccount);
  EXPECT_EQ(LogCount("m_pQVXmppSocket->GoogleLogin, result: 1"), 1u);
  EXPECT_EQ(LogCount("[CDlgGoogle::ProcessLogin] already logged in or on processing"), 1u);
  QTest::qWait(50);
  EXPECT_EQ(Popup(), "");
  EXPECT_FALSE(IndicatorEnabled());

  dlg_->CheckNetworkStatus();
  dlg_->GoogleLoginIfWanted();
  QTest::qWait(50);
  EXPECT_EQ(LogCount("[CVelmar_SrvDlg::StartThread_IpChangeCheck] no need to login again"), 1u);
  EXPECT_EQ(LogCount("m_pQVXmppSocket->GoogleLogin, result:"), 1u);
  EXPECT_TRUE(dlg_->m_fGoogleLoggedIn);

  __QVXMPP_USER_INFO info;
  std::memset(&info, 0xAB, sizeof(info));
  google_->FillUserInfo(&info);
  const auto* bytes = reinterpret_cast<const uint8_t*>(&info);
  const std::vector<uint8_t> head(bytes, bytes + 9);
  EXPECT_EQ(head, std::vector<uint8_t>({0x01, 0x00, 0x00, 0x00, 0x02, 0x01, 0x00, 0x06, 0x01}));
  EXPECT_EQ(bytes[9], dlg_->m_SrvFlags);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes + 10), 6), "TESTPC");
  EXPECT_TRUE(std::all_of(bytes + 16, bytes + sizeof(info), [](uint8_t b) { return b == 0; }));

  google_test::TunnelTablet tablet;
  google_test::TabletAccount account;
  account.port = server_->Port();
  account.caFile = server_->CaFile();
  account.token = ProsodyServer::kToken;
  ASSERT_TRUE(tablet.SignIn(account)) << tablet.Error();
  ASSERT_EQ(tablet.WaitForPc(), "alice@localhost/zelnor");
  const std::string ext = "zelnor,1,2,1,0,6,1," + std::to_string(dlg_->m_SrvFlags) + ",TESTPC";
  int fromPc = 0;
  for (const auto& presence : tablet.Presences()) {
    if (presence.from != "alice@localhost/zelnor") continue;
    ++fromPc;
    const zxmpp::Element* caps = presence.stanza.Child("c", "http://jabber.org/protocol/caps");
    ASSERT_NE(caps, nullptr);
    EXPECT_EQ(caps->Attr("ext"), ext);
  }
  EXPECT_GE(fromPc, 1);
}

// The check box stores the auto-login switch at once.
TEST_F(GoogleDialog, TheAutoLoginBoxIsStoredAtOnce) {
  StartWindow();
  google_->AutoLoginCheck()->click();
  EXPECT_EQ(dlg_->m_Opt_GoogleAutoLogin, 1u);
  EXPECT_EQ(ReadStoredAccount().autoLogin, 1u);
  google_->AutoLoginCheck()->click();
  EXPECT_EQ(ReadStoredAccount().autoLogin, 0u);
}

// ---- Pictures ----

// Logged out, signing in and logged in, then the fields empty after Enter and the network gone,
// in each language. A popup over the dialog is drawn into its picture where it stands.
TEST_F(GoogleDialog, Pictures) {
  const char* dir = std::getenv("ZELNOR_SCREENSHOT_DIR");
  if (!dir) GTEST_SKIP() << "no ZELNOR_SCREENSHOT_DIR";
  QDir().mkpath(dir);
  StartWindow();
  ShowDialog();
  struct Language {
    uint32_t code;
    const char* iso;
  };
  const Language languages[] = {
      {VELMAR_LANGUAGE_ENGLISH, "en"}, {VELMAR_LANGUAGE_KOREAN, "ko"}, {VELMAR_LANGUAGE_JAPANESE, "ja"}};
  auto save = [&](const char* state, const Language& language) {
    EXPECT_EQ(google_->GetDlgItem(CDlgGoogle::IDC_ST_TITLE)->property("text").toString(), dlg_->Text(SrvText::T00187));
    QImage picture = google_->grab().toImage();
    if (CDlgPopup* popup = dlg_->MessagePopup(); popup && popup->isVisible()) {
      QPainter painter(&picture);
      painter.drawPixmap(popup->frameGeometry().topLeft() - google_->frameGeometry().topLeft(), popup->grab());
    }
    const QString name = QStringLiteral("%1/srv_google_%2_%3.png").arg(dir, state, language.iso);
    EXPECT_TRUE(picture.save(name)) << name.toStdString();
  };
  auto setLanguage = [&](uint32_t code) {
    dlg_->m_Opt_Language = code;
    dlg_->UpdateLanguageTexts();
  };
  auto pictures = [&](const char* state) {
    for (const Language& language : languages) {
      setLanguage(language.code);
      save(state, language);
    }
    setLanguage(VELMAR_LANGUAGE_ENGLISH);
  };
  google_->EmailEdit()->setText(QString::fromUtf8(kAccount));
  google_->PasswordEdit()->setText(QString::fromUtf8(ProsodyServer::kPassword));
  pictures("logged_out");
  google_->LoginButton()->click();
  pictures("logging_in");
  ASSERT_TRUE(WaitLoggedIn());
  ClosePopup();
  pictures("logged_in");
  google_->LoginButton()->click();
  ClosePopup();

  // Enter with both fields empty, each language's popup in its own language.
  for (const Language& language : languages) {
    setLanguage(language.code);
    google_->EmailEdit()->clear();
    google_->PasswordEdit()->clear();
    google_->EmailEdit()->setFocus();
    QTest::keyClick(google_->EmailEdit(), Qt::Key_Return);
    save("empty_fields", language);
    ClosePopup();
  }
  setLanguage(VELMAR_LANGUAGE_ENGLISH);

  zelnor::platform::net::SetSimConnected(false);
  dlg_->CheckNetworkStatus();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !Enabled(google_->AutoLoginCheck()); }, 5000));
  pictures("offline");
}

}  // namespace
