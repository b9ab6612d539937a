// Signing the PC in and out against a private prosody, through the core's exports, and the
// presence a tablet of the same account receives.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "../noti/core_log.h"
#include "core_test_util.h"
#include "prosody_server.h"
#include "sysinfo/sysinfo.h"
#include "xmpp_client.h"
#include "zelnorcore.h"
#include "zelnorcore_global.h"
#include "zelnorcore_xmpp.h"

namespace {

using core_test::Eventually;
using core_test::notifications;
using core_test::notiMutex;
using core_test::Record;
using zelnor::testing::ProsodyServer;

// Drives the core's login and logout exports and judges them by the notifications the core raises.
// The fixture empties the shared notification list, starts the core, and hands over server
// address, port and CA file through environment variables, which are in place before a test calls
// login. The return code of a login tells only whether the call was accepted; the outcome arrives
// later as a notification, so tests poll with Eventually and count entries under notiMutex. The
// last test adds a second XMPP client as the tablet and examines the stanza it receives.
constexpr const char* kAccount = "alice@localhost";
constexpr const char* kToken = "zelnor-test-token";
constexpr const char* kPassword = "zelnor-test-password";

// Takes notiMutex itself, so a caller must not hold it: std::mutex is not recursive.
int CountGoogle(int32_t subtype) {
  std::lock_guard<std::mutex> lock(notiMutex);
  return static_cast<int>(std::count_if(notifications.begin(), notifications.end(), [&](const auto& n) {
    return n.type == ZELNOR_NOTI_TYPE_GOOGLE && n.subtype == subtype;
  }));
}

// Adds success and error together, so a test can demand exactly one outcome whichever it is. The
// two counts are taken under separate locks, which does no harm because entries are only added
// while a test runs.
int LoginResults() {
  return CountGoogle(ZELNOR_NOTI_SUBTYPE_GOOGLE_LOGIN_SUCCESS) + CountGoogle(ZELNOR_NOTI_SUBTYPE_GOOGLE_LOGIN_ERROR);
}

// Standard padded Base64, written out so the secret search can build the encoded form itself.
// Three input bytes become four characters; one left over gives two characters and "==", two left
// over give three and "=". For example "M" (0x4D) becomes "TQ==".
std::string Base64(const std::string& in) {
  static const char* k = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    // Each char goes through uint8_t first; a plain char of 0x80 or above could be negative and
    // would smear sign bits over the other positions.
    const uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
    out += {k[v >> 18], k[(v >> 12) & 63], k[(v >> 6) & 63], k[v & 63]};
  }
  if (i + 1 == in.size()) {
    const uint32_t v = uint8_t(in[i]) << 16;
    out += {k[v >> 18], k[(v >> 12) & 63], '=', '='};
  } else if (i + 2 == in.size()) {
    const uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8);
    out += {k[v >> 18], k[(v >> 12) & 63], k[(v >> 6) & 63], '='};
  }
  return out;
}

// Every form a secret could take in a log line.
void ExpectNoSecret(const std::string& log) {
  // SASL PLAIN and X-OAUTH2 send Base64 of NUL, user, NUL, secret, so the bare secret would not be
  // found in a logged auth stanza. The explicit lengths keep the NULs, which a C string
  // constructor would stop at: 1 + 15 + 1 = 17 for the full account, 1 + 5 + 1 = 7 for "alice".
  const std::string forms[] = {kToken, kPassword, Base64(std::string("\0alice@localhost\0", 17) + kToken),
                               Base64(std::string("\0alice\0", 7) + kToken), Base64(std::string("\0alice\0", 7) + kPassword)};
  for (const std::string& secret : forms) EXPECT_EQ(log.find(secret), std::string::npos) << "secret in log: " << secret;
}

// A TCP port on loopback that nothing listens on, and a listener that counts connections.
struct Listener {
  int fd = -1;
  uint16_t port = 0;
  Listener() {
    // Close-on-exec keeps the socket out of child processes, which would otherwise hold the port
    // open after close.
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 in the zeroed address lets the kernel pick a free port; getsockname below reads back
    // which one.
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    listen(fd, 4);
  }
  ~Listener() { close(fd); }
  // A listening socket polls readable once a connection is waiting. The kernel completes the
  // handshake without accept, so an attempt shows up here even though nobody accepts it.
  bool ConnectionWithin(int ms) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, ms) > 0;
  }
};

// Each test gets an empty notification list and a freshly started core. The server is not started
// here, because tests differ in its options and one needs none.
class GoogleLogin : public ::testing::Test {
 protected:
  void SetUp() override {
    core_test::WithoutHelperService();
    {
      // Cleared before the core starts and Record is registered, so the counts hold only what this
      // test caused.
      std::lock_guard<std::mutex> lock(notiMutex);
      notifications.clear();
    }
    ASSERT_EQ(ZelnorCore_Startup(), 0);
    ZelnorLibRegisterNotification(Record);
    setenv("ZELNOR_XMPP_SERVER", "127.0.0.1", 1);
    setenv("ZELNOR_ICE_ADDRESSES", "127.0.0.1", 1);
    unsetenv("ZELNOR_XMPP_CAPS_HOST");
  }
  void TearDown() override {
    // Client first, server last: logging out and stopping the core while prosody still runs keeps
    // a lost connection from mixing into the shutdown.
    ZelnorLibGoogleLogout();
    ZelnorCore_Cleanup();
    server_.reset();
  }
  // Starts prosody with these options and points the core at it.
  void StartServer(std::vector<std::string> options = {}) {
    server_.emplace(std::move(options));
    ASSERT_TRUE(server_->Started()) << server_->Log();
    setenv("ZELNOR_XMPP_PORT", std::to_string(server_->Port()).c_str(), 1);
    setenv("ZELNOR_XMPP_CA_FILE", server_->CaFile().c_str(), 1);
  }
  std::optional<ProsodyServer> server_;
};

// Right token, wrong token, no X-OAUTH2, no server, a certificate nobody trusts, a password
// offered no STARTTLS: each login ends in exactly one of 256 and 257, and no secret is logged.
struct LoginCase {
  // Becomes the suffix of the test name, so it must be unique and hold only characters googletest
  // accepts there.
  const char* name;
  std::vector<std::string> serverOptions;
  // Chooses the export: true logs in with OAuth2, false with a password.
  bool token;
  const char* secret;
  enum { Normal, NoServer, Untrusted } where;
  int32_t result;
};

class LoginOutcome : public GoogleLogin, public ::testing::WithParamInterface<LoginCase> {};

TEST_P(LoginOutcome, EndsInOneResult) {
  const LoginCase& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(StartServer(c.serverOptions));
  std::optional<Listener> silent;
  if (c.where == LoginCase::NoServer) {
    silent.emplace();
    close(silent->fd);  // the port is free again: connect is refused
    // The destructor closes fd again. With -1 that call merely fails; the old number might by then
    // belong to another descriptor, such as the core's socket.
    silent->fd = -1;
    // Overrides the port StartServer set, so prosody runs but the core is sent to the closed port.
    setenv("ZELNOR_XMPP_PORT", std::to_string(silent->port).c_str(), 1);
  }
  if (c.where == LoginCase::Untrusted) unsetenv("ZELNOR_XMPP_CA_FILE");
  // Marked before the login, so the search at the end covers the attempt and the logout.
  const core_log::Mark log;

  const int rc = c.token ? ZelnorLibGoogleOAuth2Login(kAccount, c.secret) : ZelnorLibGoogleLogin(kAccount, c.secret);
  // Zero is expected even in the cases that end in an error, since the failure is reported by
  // notification and not by this code.
  ASSERT_EQ(rc, 0);
  ASSERT_TRUE(Eventually([] { return LoginResults() > 0; }, std::chrono::seconds(40)));
  EXPECT_EQ(CountGoogle(c.result), 1);
  EXPECT_EQ(LoginResults(), 1);

  EXPECT_EQ(ZelnorLibGoogleLogout(), 0);
  EXPECT_EQ(LoginResults(), 1) << "a second result after logout";
  // Logout must also drop the client object after a failed login, not just after a successful one.
  EXPECT_EQ(Global.m_pXmppLib.load(), nullptr);
  ExpectNoSecret(log.Since());
}

INSTANTIATE_TEST_SUITE_P(
    Logins, LoginOutcome,
    ::testing::Values(
        LoginCase{"RightToken", {}, true, kToken, LoginCase::Normal, ZELNOR_NOTI_SUBTYPE_GOOGLE_LOGIN_SUCCESS},
        LoginCase{"RightPassword", {}, false, kPassword, LoginCase::Normal, ZELNOR_NOTI_SUBTYPE_GOOGLE_LOGIN_SUCCESS},
        LoginCase{"WrongToken", {}, true, "not-the-token", LoginCase::Normal, ZELNOR_NOTI_SUBTYPE_GOOGLE_LOGIN_ERROR},
        LoginCase{"NoOAuth2Offered", {"--no-oauth2"}, true, kToken, LoginCase::Normal,
                  ZELNOR_NOTI_SUBTYPE_GOOGLE_LOGIN_ERROR},
        LoginCase{"NoServer", {}, true, kToken, LoginCase::NoServer, ZELNOR_NOTI_SUBTYPE_GOOGLE_LOGIN_ERROR},
        LoginCase{"UntrustedCertificate", {}, true, kToken, LoginCase::Untrusted,
                  ZELNOR_NOTI_SUBTYPE_GOOGLE_LOGIN_ERROR},
        LoginCase{"PasswordWithoutStartTls", {"--no-tls"}, false, kPassword, LoginCase::Normal,
                  ZELNOR_NOTI_SUBTYPE_GOOGLE_LOGIN_ERROR}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(GoogleLogin, LogoutAfterOpenRaisesLogoutSuccessOnce) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  ASSERT_EQ(ZelnorLibGoogleOAuth2Login(kAccount, kToken), 0);
  ASSERT_TRUE(Eventually([] { return CountGoogle(ZELNOR_NOTI_SUBTYPE_GOOGLE_LOGIN_SUCCESS) == 1; },
                         std::chrono::seconds(30)));
  EXPECT_EQ(ZelnorLibGoogleLogout(), 0);
  // The connection's own CLOSED follows the logout and must raise nothing more.
  EXPECT_EQ(CountGoogle(ZELNOR_NOTI_SUBTYPE_GOOGLE_LOGOUT_SUCCESS), 1);
  EXPECT_EQ(CountGoogle(ZELNOR_NOTI_SUBTYPE_GOOGLE_LOGOUT_ERROR), 0);
  EXPECT_EQ(ZelnorCore_Google_Client(), nullptr);
  // Signed out: logout only logs.
  EXPECT_EQ(ZelnorLibGoogleLogout(), 0);
  EXPECT_EQ(CountGoogle(ZELNOR_NOTI_SUBTYPE_GOOGLE_LOGOUT_SUCCESS), 1);
}

TEST_F(GoogleLogin, SecondLoginKeepsTheFirstSession) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  ASSERT_EQ(ZelnorLibGoogleOAuth2Login(kAccount, kToken), 0);
  // Read straight after the call, without waiting for the connection: the client object must exist
  // as soon as login returns 0.
  QVXmppLib* first = Global.m_pXmppLib.load();
  ASSERT_NE(first, nullptr);
  // A login while one is in progress returns 0 but must neither replace the client nor raise a
  // result of its own. The unchanged pointer shows the first, the single result the second.
  EXPECT_EQ(ZelnorLibGoogleOAuth2Login(kAccount, kToken), 0);
  EXPECT_EQ(Global.m_pXmppLib.load(), first);
  ASSERT_TRUE(Eventually([] { return LoginResults() == 1; }, std::chrono::seconds(30)));
  EXPECT_EQ(CountGoogle(ZELNOR_NOTI_SUBTYPE_GOOGLE_LOGIN_SUCCESS), 1);
}

TEST_F(GoogleLogin, CoreStoppedRefuses) {
  // The server is up, so the refusals below can only come from the stopped core.
  ASSERT_NO_FATAL_FAILURE(StartServer());
  ZelnorCore_Cleanup();
  EXPECT_EQ(ZelnorLibGoogleOAuth2Login(kAccount, kToken), -1);
  EXPECT_EQ(ZelnorLibGoogleLogin(kAccount, kPassword), -1);
  EXPECT_EQ(Global.m_pXmppLib.load(), nullptr);
  // Started again because TearDown logs out and cleans up, and should meet a running core as in
  // the other tests.
  ASSERT_EQ(ZelnorCore_Startup(), 0);
}

TEST_F(GoogleLogin, BadAccountsNeverConnect) {
  Listener listener;
  setenv("ZELNOR_XMPP_PORT", std::to_string(listener.port).c_str(), 1);
  // In turn: empty, no "@", no user, no domain, and a resource where only a bare account is
  // accepted. Both exports must refuse each one, and a logout afterwards still returns 0.
  for (const char* account : {"", "user", "@localhost", "a@", "a@localhost/res"}) {
    for (const bool token : {true, false}) {
      EXPECT_EQ(token ? ZelnorLibGoogleOAuth2Login(account, kToken) : ZelnorLibGoogleLogin(account, kPassword), -1)
          << account;
      EXPECT_EQ(ZelnorLibGoogleLogout(), 0);
    }
  }
  // The wait leaves time for a connection made in the background after the call returned.
  EXPECT_FALSE(listener.ConnectionWithin(300)) << "a bad account reached the server";
  EXPECT_EQ(LoginResults(), 0);
}

// The PC's presence as the tablet of the same account receives it.
TEST_F(GoogleLogin, TabletSeesPcPresence) {
  // The name carries an ampersand, which XML must escape, and a two-byte UTF-8 letter. The hex
  // escape ends at "q" because that is no hex digit; a letter from a to f there would be
  // swallowed.
  zelnor::platform::SetSimComputerName("r&d-\xC3\xA9quipe");
  const std::string name = zelnor::platform::GetSysInfo().ComputerName();
  // The name is read back from the system info and checked, since without these characters the
  // comparison of "ext" below would prove nothing about escaping.
  ASSERT_NE(name.find('&'), std::string::npos);
  ASSERT_TRUE(std::any_of(name.begin(), name.end(), [](char ch) { return static_cast<unsigned char>(ch) >= 0x80; }))
      << name;
  ASSERT_NO_FATAL_FAILURE(StartServer());

  // Declared before the tablet, so they are destroyed after it: its handlers hold references to
  // them.
  std::mutex mutex;
  std::vector<zxmpp::Element> seen;
  std::atomic<int> state{0};
  zxmpp::Client tablet;
  tablet.OnStateChange = [&](zxmpp::State s) { state = static_cast<int>(s); };
  tablet.OnStanza = [&](const zxmpp::Element& stanza) {
    std::lock_guard<std::mutex> lock(mutex);
    if (stanza.name == "presence") seen.push_back(stanza);
  };
  zxmpp::ClientSettings settings;
  settings.user = "alice";
  settings.domain = "localhost";
  settings.resource = "tablet";
  settings.serverHost = "127.0.0.1";
  settings.serverPort = server_->Port();
  settings.secret = kToken;
  settings.caFile = server_->CaFile();
  ASSERT_EQ(tablet.Connect(settings), 0);
  ASSERT_TRUE(Eventually([&] { return state == static_cast<int>(zxmpp::State::Open); }, std::chrono::seconds(30)));
  // A server delivers presence only to resources that have announced themselves, so the tablet
  // must do this before the PC signs in.
  ASSERT_TRUE(tablet.SendRaw("<presence/>"));

  ASSERT_EQ(ZelnorLibGoogleOAuth2Login(kAccount, kToken), 0);
  std::optional<zxmpp::Element> pc;
  ASSERT_TRUE(Eventually(
      [&] {
        // The handler may append at the same time. The match is copied into pc, so the checks
        // afterwards need no lock.
        std::lock_guard<std::mutex> lock(mutex);
        for (const auto& p : seen)
          if (p.Attr("from") == "alice@localhost/zelnor") pc = p;
        return pc.has_value();
      },
      std::chrono::seconds(30)));

  // No type attribute means available.
  EXPECT_FALSE(pc->HasAttr("type"));
  std::vector<std::string> order;
  for (const auto& child : pc->children) order.push_back(child.name);
  EXPECT_EQ(order, (std::vector<std::string>{"status", "priority", "c", "x"}));
  ASSERT_EQ(pc->children.size(), 4u);
  EXPECT_EQ(pc->children[0].text, "");
  EXPECT_EQ(pc->children[1].text, "0");
  const zxmpp::Element& caps = pc->children[2];
  EXPECT_EQ(caps.ns, "http://jabber.org/protocol/caps");
  EXPECT_EQ(caps.Attr("node"), "http://www.zelnor.com/xmpp/client/caps");
  // The attribute must be present though its value is empty, hence two checks.
  EXPECT_TRUE(caps.HasAttr("ver"));
  EXPECT_EQ(caps.Attr("ver"), "");
  // The product number 1, the six product bytes 2,1,0,6,1,8, then the name, unescaped again by the
  // tablet's parser.
  EXPECT_EQ(caps.Attr("ext"), "zelnor,1,2,1,0,6,1,8," + name);
  const zxmpp::Element& delay = pc->children[3];
  EXPECT_EQ(delay.ns, "jabber:x:delay");
  const std::string stamp = delay.Attr("stamp");
  // The time is the current one, so only its shape is checked: eight date digits, "T" and an
  // eight-character time make 17.
  ASSERT_EQ(stamp.size(), 17u) << stamp;
  EXPECT_EQ(stamp[8], 'T');
  EXPECT_EQ(stamp[11], ':');
  EXPECT_EQ(stamp[14], ':');
}

}  // namespace
