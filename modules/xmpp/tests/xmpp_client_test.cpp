// The client against a private prosody (sign-in, failures, stanzas, IQs, teardown) and against
// a scripted server for the bytes on the wire.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <utility>  // before Boost.Asio 1.74, which needs std::exchange under C++20

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <memory>
#include <string>
#include <vector>

#include "client_test_util.h"
#include "fake_xmpp_server.h"
#include "prosody_server.h"
#include "xmpp_client.h"
#include "xmpp_jid.h"

namespace zxmpp {
namespace {

using testing::Base64;
using testing::LocalSettings;
using testing::PollUntil;
using testing::Recorder;
using testing::SerialDispatcher;
using zelnor::testing::ProsodyServer;

constexpr const char* kWrongToken = "wrong-token-7b1e";
constexpr const char* kWrongPassword = "wrong-password-51c";

// No log line carries a secret, nor the base64 forms it travels in.
void ExpectNoSecretIn(const std::vector<std::string>& logs, const std::string& secret) {
  // The base64 forms cover the whole sign-in message: NUL, name, NUL, secret. The token goes with
  // the full address, the password with the bare user name. The NULs are joined on as std::string
  // because a literal would end at the first one. The secret must not be empty: an empty string is
  // found in every line.
  const std::vector<std::string> forms = {secret, Base64(std::string(1, '\0') + "alice@localhost" + '\0' + secret),
                                          Base64(std::string(1, '\0') + "alice" + '\0' + secret)};
  for (const std::string& line : logs)
    for (const std::string& form : forms) EXPECT_EQ(line.find(form), std::string::npos) << "secret in log: " << line;
}

uint16_t PortWithNobodyListening() {
  // In our own network namespace nothing listens but what the test starts.
  return 1;
}

// One row of the sign-in table. Without a running server its options are ignored and the port is
// one where nothing listens; without trust the client gets an empty CA file. The field end is the
// state in which the sign-in settles, Open or Closed, not the state after the test's own Close.
struct LoginCase {
  const char* name;
  std::vector<std::string> serverOptions;
  bool serverRuns;
  bool trustCertificate;
  ClientSettings::Auth auth;
  const char* secret;
  State end;
  CloseReason reason;
};

// GoogleTest finds this by argument lookup and prints the case's name in place of the struct's raw
// bytes.
void PrintTo(const LoginCase& c, std::ostream* os) { *os << c.name; }

class Login : public ::testing::TestWithParam<LoginCase> {};

// Each login ends in OPEN (then CLOSED by Close) or in exactly one CLOSED with its reason;
// every callback runs on the dispatcher; no secret is logged.
TEST_P(Login, EndsOnceWithTheReason) {
  const LoginCase& c = GetParam();
  ProsodyServer server;
  uint16_t port = PortWithNobodyListening();
  if (c.serverRuns) {
    ASSERT_EQ(server.Start(c.serverOptions), 0) << server.Log();
    port = server.Port();
  }
  // The loop and the recorder live outside the client's scope, because callbacks use both until
  // the client is gone.
  SerialDispatcher loop;
  Recorder events;
  {
    Client client(loop.Dispatcher());
    events.Attach(client);
    ASSERT_EQ(client.Connect(LocalSettings(port, c.trustCertificate ? server.CaFile() : "", c.auth, c.secret)), 0);
    ASSERT_TRUE(PollUntil([&] { return events.Ended(); })) << server.Log();
    // Only a successful sign-in has to be closed by the test. The second Close checks that
    // repeating it adds no further CLOSED to the list compared below.
    if (c.end == State::Open) {
      EXPECT_EQ(client.BoundJid(), "alice@localhost/zelnor");
      EXPECT_EQ(client.GetState(), State::Open);
      client.Close();
      client.Close();
      ASSERT_TRUE(PollUntil([&] { return events.Last() == State::Closed; }));
    }
    EXPECT_EQ(client.GetCloseReason(), c.reason);
    EXPECT_EQ(client.GetState(), State::Closed);
    EXPECT_FALSE(client.SendRaw("<presence/>"));
    // Runs what is queued while the client still exists; the Drain after the scope runs what its
    // destruction may have left behind. Only then is the record complete enough to compare.
    loop.Drain();
  }
  loop.Drain();
  // Compared as a whole list, so a missing, repeated or misplaced state fails. Success gives
  // Start, Opening, Open, Closed; a failed sign-in gives the same without Open.
  std::vector<State> expected = {State::Start, State::Opening};
  if (c.end == State::Open) expected.push_back(State::Open);
  expected.push_back(State::Closed);
  EXPECT_EQ(events.States(), expected);
  for (std::thread::id id : events.Threads()) EXPECT_EQ(id, loop.Id());
  ExpectNoSecretIn(events.Logs(), c.secret);
  // The server's real secrets are checked in every case too, since c.secret may be one of the
  // wrong ones.
  ExpectNoSecretIn(events.Logs(), ProsodyServer::kToken);
  ExpectNoSecretIn(events.Logs(), ProsodyServer::kPassword);
}

using Auth = ClientSettings::Auth;
// AuthFailed stands for a secret the server refused, AuthUnavailable for a server that doesn't
// offer the one mechanism this kind of secret may use. Both rows without STARTTLS expect
// TlsFailed, so the sign-in has to end before any secret is sent. The lambda makes the row's name
// part of the test's name, so names must be unique and hold no spaces or hyphens.
INSTANTIATE_TEST_SUITE_P(
    Cases, Login,
    ::testing::Values(
        LoginCase{"RightToken", {}, true, true, Auth::Token, ProsodyServer::kToken, State::Open, CloseReason::LoggedOut},
        LoginCase{"RightPassword", {}, true, true, Auth::Password, ProsodyServer::kPassword, State::Open,
                  CloseReason::LoggedOut},
        LoginCase{"WrongToken", {}, true, true, Auth::Token, kWrongToken, State::Closed, CloseReason::AuthFailed},
        LoginCase{"WrongPassword", {}, true, true, Auth::Password, kWrongPassword, State::Closed,
                  CloseReason::AuthFailed},
        // The token never falls back to PLAIN, though PLAIN is offered.
        LoginCase{"TokenWithoutOauth2", {"--no-oauth2"}, true, true, Auth::Token, ProsodyServer::kToken,
                  State::Closed, CloseReason::AuthUnavailable},
        LoginCase{"PasswordWithoutPlain", {"--no-plain"}, true, true, Auth::Password, ProsodyServer::kPassword,
                  State::Closed, CloseReason::AuthUnavailable},
        LoginCase{"NothingListening", {}, false, false, Auth::Token, ProsodyServer::kToken, State::Closed,
                  CloseReason::ConnectFailed},
        LoginCase{"UntrustedCertificate", {}, true, false, Auth::Token, ProsodyServer::kToken, State::Closed,
                  CloseReason::TlsFailed},
        LoginCase{"TokenWithoutStarttls", {"--no-tls"}, true, true, Auth::Token, ProsodyServer::kToken, State::Closed,
                  CloseReason::TlsFailed},
        LoginCase{"PasswordWithoutStarttls", {"--no-tls"}, true, true, Auth::Password, ProsodyServer::kPassword,
                  State::Closed, CloseReason::TlsFailed}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LoginSettings, IncompleteOrRepeatedConnectIsRefused) {
  struct Bad {
    const char* what;
    std::function<void(ClientSettings&)> spoil;
  };
  const std::vector<Bad> bad = {
      {"no user", [](ClientSettings& s) { s.user.clear(); }},
      {"no domain", [](ClientSettings& s) { s.domain.clear(); }},
      {"no secret", [](ClientSettings& s) { s.secret.clear(); }},
      {"user with @", [](ClientSettings& s) { s.user = "a@b"; }},
      {"user with space", [](ClientSettings& s) { s.user = "a b"; }},
      {"port 0", [](ClientSettings& s) { s.serverPort = 0; }},
  };
  // Each row spoils one field of settings that are otherwise accepted, so the refusal can only
  // come from that field. A refused Connect returns -1 and leaves no trace: no callback, and the
  // state stays None, not Closed.
  for (const Bad& b : bad) {
    Recorder events;
    Client client;
    events.Attach(client);
    ClientSettings s = LocalSettings(5222, "", Auth::Token, "t");
    b.spoil(s);
    EXPECT_EQ(client.Connect(s), -1) << b.what;
    EXPECT_TRUE(events.States().empty()) << b.what;
    EXPECT_EQ(client.GetState(), State::None) << b.what;
    // Without a connection there is no id to wait for, so SendIq returns an empty one.
    EXPECT_EQ(client.SendIq(Element("iq", kNsClient), [](const Element&) {}), "") << b.what;
  }
  Client client;
  // Returns 0 though nothing listens: Connect only starts the attempt, and a failure to connect is
  // reported later. The second call is refused whether or not the first attempt has already
  // failed.
  ASSERT_EQ(client.Connect(LocalSettings(PortWithNobodyListening(), "", Auth::Token, "t")), 0);
  EXPECT_EQ(client.Connect(LocalSettings(PortWithNobodyListening(), "", Auth::Token, "t")), -1);
}

// A server that takes the connection and says nothing: the sign-in gives up after its time.
TEST(LoginTimeout, SilentServerEndsTheSignIn) {
  boost::asio::io_context io;
  // Port 0 lets the system choose. The socket is listening, so the kernel completes the TCP
  // connection without an accept; connecting succeeds and only the handshake limit can end the
  // sign-in.
  boost::asio::ip::tcp::acceptor silent(io, {boost::asio::ip::make_address("127.0.0.1"), 0});  // never accepts
  Recorder events;
  Client client;
  events.Attach(client);
  ClientSettings s = LocalSettings(silent.local_endpoint().port(), "", Auth::Token, "t");
  s.handshakeTimeoutMs = 300;
  // Taken before Connect, so the measured time includes the whole 300 ms wait and the lower bound
  // below can't fail by a late start of the clock.
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(client.Connect(s), 0);
  ASSERT_TRUE(PollUntil([&] { return events.Last() == State::Closed; }));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
  // Running out of time after the connection stands counts as StreamError; ConnectFailed is for a
  // connection that never came about.
  EXPECT_EQ(client.GetCloseReason(), CloseReason::StreamError);
  EXPECT_EQ(events.States(), (std::vector<State>{State::Start, State::Opening, State::Closed}));
}

// Close from inside the OPEN callback, and a second Close from the test thread: one CLOSED.
TEST(LoginClose, FromInsideACallback) {
  ProsodyServer server;
  ASSERT_EQ(server.Start(), 0) << server.Log();
  SerialDispatcher loop;
  Client client(loop.Dispatcher());
  std::atomic<int> opens{0}, closes{0};
  client.OnStateChange = [&](State s) {
    if (s == State::Open) {
      ++opens;
      // Runs on the loop's thread, which must also deliver CLOSED. A Close that waited for that
      // callback would block here forever.
      client.Close();
    }
    if (s == State::Closed) ++closes;
  };
  ASSERT_EQ(client.Connect(LocalSettings(server.Port(), server.CaFile(), Auth::Token, ProsodyServer::kToken)), 0);
  ASSERT_TRUE(PollUntil([&] { return closes > 0; }));
  // Closing an already closed client must change neither the count nor the reason. The Drain gives
  // a stray second CLOSED time to show up.
  client.Close();
  loop.Drain();
  EXPECT_EQ(opens, 1);
  EXPECT_EQ(closes, 1);
  EXPECT_EQ(client.GetCloseReason(), CloseReason::LoggedOut);
}

// Two clients of one account: presence from one reaches the other; an IQ between them and
// one to the server come back to the request's callback, not to OnStanza.
TEST(Stanzas, PresenceAndIqRoundTrip) {
  ProsodyServer server;
  ASSERT_EQ(server.Start(), 0) << server.Log();
  SerialDispatcher loop;
  Recorder ra, rb;  // outlive the clients, whose callbacks write into them
  Client a(loop.Dispatcher()), b(loop.Dispatcher());
  ra.Attach(a);
  rb.Attach(b);
  // b answers every IQ get addressed to it.
  b.OnStanza = [&, inner = b.OnStanza](const Element& stanza) {
    inner(stanza);
    if (stanza.name == "iq" && stanza.Attr("type") == "get") {
      Element reply("iq", kNsClient);
      // Addressed back to the sender with the request's own id, by which a matches the answer to
      // its callback.
      reply.SetAttr("type", "result").SetAttr("to", stanza.Attr("from")).SetAttr("id", stanza.Attr("id"));
      // AddChild hands back the child it added, so this sets the text of <answer>. The & has to be
      // escaped on the wire and come back as it was.
      reply.AddChild(Element("answer", "urn:zelnor:test")).text = "42 & more";
      EXPECT_TRUE(b.Send(reply));
    }
  };
  ASSERT_EQ(a.Connect(LocalSettings(server.Port(), server.CaFile(), Auth::Token, ProsodyServer::kToken, "a")), 0);
  ASSERT_EQ(b.Connect(LocalSettings(server.Port(), server.CaFile(), Auth::Password, ProsodyServer::kPassword, "b")), 0);
  ASSERT_TRUE(PollUntil([&] { return ra.Last() == State::Open && rb.Last() == State::Open; }));
  ASSERT_EQ(b.BoundJid(), "alice@localhost/b");

  // A server passes broadcast presence only to resources that have announced themselves, so b must
  // do so before a's presence can reach it.
  ASSERT_TRUE(b.SendRaw("<presence/>"));
  Element presence("presence", kNsClient);
  // Text beyond ASCII plus markup characters, to check both the encoding and the escaping on the
  // way through the server.
  presence.AddTextChild("status", "Grüße & <hello>");
  ASSERT_TRUE(a.Send(presence));
  const Element* seen = nullptr;
  // Declared outside the lambda because seen points into it. Each poll replaces the list, but the
  // poll that sets seen is the last one, so the pointer stays valid below.
  std::vector<Element> got;
  ASSERT_TRUE(PollUntil([&] {
    got = rb.Stanzas();
    for (const Element& s : got)
      if (s.name == "presence" && s.Attr("from") == "alice@localhost/a") seen = &s;
    return seen != nullptr;
  }));
  ASSERT_NE(seen->Child("status"), nullptr);
  EXPECT_EQ(seen->Child("status")->text, "Grüße & <hello>");

  std::atomic<bool> answered{false};
  // A plain object written on the loop's thread. It is read only after answered was seen true, and
  // that atomic store and load put the write before the read; pingType below relies on pong in the
  // same way.
  Element reply;
  Element iq("iq", kNsClient);
  iq.SetAttr("type", "get").SetAttr("to", "alice@localhost/b");
  iq.AddChild(Element("question", "urn:zelnor:test"));
  const std::string id = a.SendIq(iq, [&](const Element& r) {
    EXPECT_EQ(std::this_thread::get_id(), loop.Id());
    reply = r;
    answered = true;
  });
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(PollUntil([&] { return answered.load(); }));
  EXPECT_EQ(reply.Attr("type"), "result");
  EXPECT_EQ(reply.Attr("id"), id);
  EXPECT_EQ(reply.Attr("from"), "alice@localhost/b");
  ASSERT_NE(reply.Child("answer", "urn:zelnor:test"), nullptr);
  EXPECT_EQ(reply.Child("answer")->text, "42 & more");

  std::atomic<bool> pong{false};
  Element ping("iq", kNsClient);
  // No "to" attribute, so the request is for the server and not for another client.
  ping.SetAttr("type", "get");
  ping.AddChild(Element("ping", "urn:xmpp:ping"));
  std::string pingType;
  ASSERT_FALSE(a.SendIq(ping, [&](const Element& r) {
                  pingType = r.Attr("type");
                  pong = true;
                }).empty());
  ASSERT_TRUE(PollUntil([&] { return pong.load(); }));
  EXPECT_EQ(pingType, "result");
  // Lets the remaining stanzas arrive in the recorder first; otherwise the check below could miss
  // a reply that was still queued.
  loop.Drain();
  for (const Element& s : ra.Stanzas()) EXPECT_NE(s.name, "iq") << "a reply reached OnStanza: " << s.ToString();
  a.Close();
  b.Close();
  ASSERT_TRUE(PollUntil([&] { return ra.Last() == State::Closed && rb.Last() == State::Closed; }));
}

// An IQ result carrying our id but sent by another account is no answer: the request's
// callback waits for the one it went to.
TEST(Stanzas, IqReplyOnlyFromWhereItWent) {
  ProsodyServer server;
  ASSERT_EQ(server.Start(), 0) << server.Log();
  SerialDispatcher loop;
  Recorder ra, rb, rm;  // outlive the clients, whose callbacks write into them
  Client a(loop.Dispatcher()), b(loop.Dispatcher()), mallory(loop.Dispatcher());
  ra.Attach(a);
  rb.Attach(b);
  rm.Attach(mallory);
  // Alice's settings with only the user changed afterwards: a second account on the same server,
  // using the same token.
  ClientSettings ms = LocalSettings(server.Port(), server.CaFile(), Auth::Token, ProsodyServer::kToken, "m");
  ms.user = "mallory";
  ASSERT_EQ(a.Connect(LocalSettings(server.Port(), server.CaFile(), Auth::Token, ProsodyServer::kToken, "a")), 0);
  ASSERT_EQ(b.Connect(LocalSettings(server.Port(), server.CaFile(), Auth::Token, ProsodyServer::kToken, "b")), 0);
  ASSERT_EQ(mallory.Connect(ms), 0);
  ASSERT_TRUE(PollUntil([&] { return ra.Last() == State::Open && rb.Last() == State::Open && rm.Last() == State::Open; }));

  // Guards answers, which the callback fills on the loop's thread while the test's thread polls
  // it.
  std::mutex m;
  std::vector<std::string> answers;
  Element iq("iq", kNsClient);
  iq.SetAttr("type", "get").SetAttr("to", "alice@localhost/b");
  iq.AddChild(Element("question", "urn:zelnor:test"));
  const std::string id = a.SendIq(iq, [&](const Element& r) {
    std::lock_guard<std::mutex> lock(m);
    answers.push_back(r.Attr("from"));
  });
  ASSERT_FALSE(id.empty());
  // Waits until b holds the request, so it is surely pending at a when the forged answer is sent.
  // Here b only records and doesn't answer by itself, which leaves the order of the two answers to
  // the test.
  ASSERT_TRUE(PollUntil([&] {
    for (const Element& s : rb.Stanzas())
      if (s.name == "iq" && s.Attr("id") == id) return true;
    return false;
  }));
  // The forged answer goes first and reaches a as a plain stanza.
  ASSERT_TRUE(mallory.SendRaw("<iq type='result' to='alice@localhost/a' id='" + id + "'/>"));
  // Seeing the forged result among a's plain stanzas shows that it was handled and passed over.
  // Sending the true answer without this wait would leave open which of the two came first.
  ASSERT_TRUE(PollUntil([&] {
    for (const Element& s : ra.Stanzas())
      if (s.name == "iq" && s.Attr("from") == "mallory@localhost/m") return true;
    return false;
  }));
  // The same text as the forged one. The difference is the "from", which the server fills in with
  // the address of the sending client.
  ASSERT_TRUE(b.SendRaw("<iq type='result' to='alice@localhost/a' id='" + id + "'/>"));
  ASSERT_TRUE(PollUntil([&] {
    std::lock_guard<std::mutex> lock(m);
    return !answers.empty();
  }));
  loop.Drain();
  std::lock_guard<std::mutex> lock(m);
  // Exactly one entry. Had the forged result been accepted, the list would hold
  // "mallory@localhost/m".
  EXPECT_EQ(answers, std::vector<std::string>{"alice@localhost/b"});
}

// Destroyed at any point of the sign-in: nothing runs afterwards, nothing leaks (ASan).
TEST(Teardown, DestroyWhileConnectingAndWhileOpen) {
  ProsodyServer server;
  ASSERT_EQ(server.Start(), 0) << server.Log();
  // One server serves all three rounds, but each gets a fresh loop, client and counters, so
  // nothing from one round can run in the next.
  for (State at : {State::Start, State::Opening, State::Open}) {
    SerialDispatcher loop;
    std::atomic<bool> gone{false};
    std::atomic<int> late{0};
    auto client = std::make_unique<Client>(loop.Dispatcher());
    std::atomic<State> last{State::None};
    client->OnStateChange = [&](State s) {
      // Counts only callbacks that begin after the destructor has returned; those during it are
      // allowed.
      if (gone) ++late;
      last = s;
    };
    client->OnLog = [&](int, const std::string&) {
      if (gone) ++late;
    };
    ASSERT_EQ(client->Connect(LocalSettings(server.Port(), server.CaFile(), Auth::Token, ProsodyServer::kToken)), 0);
    // States only go forward: None < Start < Opening < Open < Closed.
    ASSERT_TRUE(PollUntil([&] { return last.load() >= at; }));
    // The sign-in goes on while the test polls, so the state may already be later than the one
    // waited for: at names the earliest point, not the exact one.
    client.reset();
    gone = true;
    // Tasks the client posted before it was destroyed may still be queued. They run now and must
    // not reach the callbacks, or late goes up.
    loop.Drain();
    EXPECT_EQ(late, 0) << "callbacks after the destructor, destroyed at state " << static_cast<int>(at);
  }
}

// Without a dispatcher callbacks run on the client's own thread; the client may be destroyed
// from one of them.
TEST(Teardown, DestroyFromItsOwnCallback) {
  ProsodyServer server;
  ASSERT_EQ(server.Start(), 0) << server.Log();
  auto client = std::make_unique<Client>();
  std::atomic<bool> destroyed{false};
  client->OnStateChange = [&](State s) {
    if (s == State::Open) {
      // The destructor runs on the client's own thread, inside the callback that thread is
      // delivering. A destructor that simply joined that thread would wait for itself.
      client.reset();
      destroyed = true;
    }
  };
  ASSERT_EQ(client->Connect(LocalSettings(server.Port(), server.CaFile(), Auth::Token, ProsodyServer::kToken)), 0);
  // The flag is set after reset has returned, so this also waits for the destructor to finish.
  ASSERT_TRUE(PollUntil([&] { return destroyed.load(); }));
}

// ---- the bytes on the wire, against a scripted server

struct WireCase {
  const char* name;
  testing::FakeServerOptions server;
  Auth auth;
  const char* secret;
  // Whether the server is expected to complete its TLS handshake.
  bool tls;
  std::string authSent;  // the exact element, "" when no <auth> may be sent at all
  CloseReason reason;
  const char* certificateFor = "localhost";  // the server's (trusted) certificate names this host
};

void PrintTo(const WireCase& c, std::ostream* os) { *os << c.name; }

class Wire : public ::testing::TestWithParam<WireCase> {
 protected:
  // Runs once for the whole suite, so the two certificates are made a single time and shared by
  // the cases through dir_.
  static void SetUpTestSuite() {
    dir_ = std::string(getenv("ZELNOR_RUNTIME_DIR") ? getenv("ZELNOR_RUNTIME_DIR") : "/tmp") + "/wire.XXXXXX";
    // mkdtemp writes the directory's real name over the six X in place. The length doesn't change,
    // so the string remains valid.
    ASSERT_NE(mkdtemp(dir_.data()), nullptr);
    ASSERT_TRUE(testing::MakeTestCertificate(dir_));
    ASSERT_TRUE(testing::MakeTestCertificate(dir_, "otherhost"));
  }
  static inline std::string dir_;
};

TEST_P(Wire, SendsExactlyThis) {
  const WireCase& c = GetParam();
  // The same certificate is given to the server and, as the CA file, to the client. It is
  // therefore trusted in every case, and with "otherhost" only the name can be the cause of the
  // failure.
  const std::string cert = dir_ + "/" + c.certificateFor;
  testing::FakeXmppServer server(cert + ".crt", cert + ".key", c.server);
  ASSERT_NE(server.Port(), 0) << server.Error();
  Recorder events;
  // No dispatcher here, so callbacks come on the client's own thread; the recorder's lock makes
  // that harmless. It is declared first and so outlives the client.
  Client client;
  events.Attach(client);
  ASSERT_EQ(client.Connect(LocalSettings(server.Port(), cert + ".crt", c.auth, c.secret)), 0);
  ASSERT_TRUE(PollUntil([&] { return events.Last() == State::Closed; }));
  EXPECT_EQ(client.GetCloseReason(), c.reason);
  // CLOSED at the client doesn't mean the server has read everything. Once its thread has
  // finished, the recorded text is complete.
  ASSERT_TRUE(PollUntil([&] { return server.Finished(); })) << server.Error();
  EXPECT_EQ(server.TlsDone(), c.tls);
  const std::string received = server.Received();
  if (c.authSent.empty()) {
    EXPECT_EQ(received.find("<auth"), std::string::npos) << received;
  } else {
    const size_t at = received.find("<auth");
    ASSERT_NE(at, std::string::npos) << received;
    // Compares as many characters as the row gives, starting at "<auth". A row can state the whole
    // element or only its beginning. Quotes and the order of attributes count.
    EXPECT_EQ(received.substr(at, c.authSent.size()), c.authSent);
  }
  // The secret must not appear as it is, only inside the base64 text. Without TLS this covers what
  // went over the wire in the clear.
  EXPECT_EQ(received.find(c.secret), std::string::npos);
  ExpectNoSecretIn(events.Logs(), c.secret);
}

// Ends in a space, so that each row can go straight on with its own attributes.
const std::string kSaslOpen = "<auth xmlns=\"urn:ietf:params:xml:ns:xmpp-sasl\" ";

// An empty {} for the server means STARTTLS with both mechanisms; otherwise the braces give
// STARTTLS yes or no, the mechanisms and the text after <proceed/>. Rows that get as far as <auth>
// expect AuthFailed, because the scripted server refuses every sign-in. In the last row the
// injected features offer only PLAIN, which a token may not use: a client that believed them would
// end with AuthUnavailable and send no <auth>, so X-OAUTH2 and AuthFailed show that it used the
// ones received over TLS.
INSTANTIATE_TEST_SUITE_P(
    Cases, Wire,
    ::testing::Values(
        WireCase{"TokenAuthForm", {}, Auth::Token, "tok-123", true,
                 kSaslOpen + "mechanism=\"X-OAUTH2\" auth:service=\"oauth2\" "
                             "xmlns:auth=\"http://www.google.com/talk/protocol/auth\">" +
                     Base64(std::string(1, '\0') + "alice@localhost" + '\0' + "tok-123") + "</auth>",
                 CloseReason::AuthFailed},
        WireCase{"PasswordAuthForm", {}, Auth::Password, "pw-456", true,
                 kSaslOpen + "mechanism=\"PLAIN\">" + Base64(std::string(1, '\0') + "alice" + '\0' + "pw-456") + "</auth>",
                 CloseReason::AuthFailed},
        WireCase{"TokenNeverFallsBackToPlain", {true, {"PLAIN"}, ""}, Auth::Token, "tok-123", true, "",
                 CloseReason::AuthUnavailable},
        WireCase{"NoStarttlsNoPassword", {false, {"PLAIN"}, ""}, Auth::Password, "pw-456", false, "",
                 CloseReason::TlsFailed},
        // Trusted, but issued to another name than the account's domain.
        WireCase{"CertificateForAnotherHost", {}, Auth::Token, "tok-123", false, "", CloseReason::TlsFailed,
                 "otherhost"},
        WireCase{"NoStarttlsNoToken", {false, {"X-OAUTH2"}, ""}, Auth::Token, "tok-123", false, "",
                 CloseReason::TlsFailed},
        // Features slipped in after <proceed/>, in the clear, are dropped: the real ones come
        // over TLS.
        WireCase{"InjectedAfterProceedIsDropped",
                 {true,
                  {"X-OAUTH2"},
                  "<stream:features><mechanisms xmlns='urn:ietf:params:xml:ns:xmpp-sasl'><mechanism>PLAIN</mechanism>"
                  "</mechanisms></stream:features>"},
                 Auth::Token, "tok-123", true,
                 kSaslOpen + "mechanism=\"X-OAUTH2\"", CloseReason::AuthFailed}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zxmpp
