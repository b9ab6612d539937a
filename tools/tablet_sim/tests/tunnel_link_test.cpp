// The tablet's tunnel link against a real XMPP server (the private prosody) and a stand-in for
// the PC: our client signed in as alice@localhost/zelnor with the PC's presence and a tunnel
// responder whose streams the test reads and writes through sockets. Sign-in, finding the PC,
// opening and adopting the streams, the session's packets on them (cursor and input on stream
// 0), declined and unanswered streams, a reopening, the tablet's own presence.
#include "tablet_sim_tunnel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fake_pc.h"
#include "prosody_server.h"
#include "test_media.h"

namespace {

using namespace tablet_sim;

constexpr const char* kAccount = "alice@localhost";
// The tests also search the log for this text, so it must be a string that no ordinary log line
// could contain.
constexpr const char* kToken = "zelnor-test-token";
// Options() sets no caps host, so the fake PC has to announce the node of the default one, or the
// link would pass it over.
const std::string kNode = CapsNode(kDefaultCapsHost);

// Checks about every 5 ms, on the steady clock, so that a change of the system time neither cuts
// the wait short nor extends it. The condition runs many times on the calling thread and takes
// whatever locks it needs itself.
bool PollUntil(const std::function<bool()>& condition, int seconds = 20) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // One last look, for a condition that came true during the final sleep.
  return condition();
}

// Collects the log of a link. Lines may be added by another thread while the test reads, so each
// access takes the mutex.
struct Lines {
  std::mutex mutex;
  std::vector<std::string> lines;
  TunnelLink::LogFn Fn() {
    // The function keeps a pointer to this object, so a Lines has to outlive the link that logs
    // into it. The tests declare it before the link, which makes it the later one to be destroyed.
    return [this](const std::string& line) {
      std::lock_guard lock(mutex);
      lines.push_back(line);
    };
  }
  // A prefix is enough, since the rest of a line may hold details that a test does not want to
  // fix, such as what follows the PC's name.
  bool Has(const std::string& prefix) {
    std::lock_guard lock(mutex);
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(prefix); });
  }
  std::string Text() {
    std::lock_guard lock(mutex);
    std::string text;
    for (const std::string& line : lines) text += line + "\n";
    return text;
  }
};

// The PC as the tablet sees it over XMPP: signed in, announced, answering tunnels. The core
// signs in with the token, the standalone server with the account's password (PLAIN).
class FakePc {
 public:
  // kNone neither accepts nor declines: the session is left as it is, and the tablet's Connect has
  // to run into its own time limit.
  enum class Answer { kAccept, kDecline, kNone };

  // Signs in and then gets ready for tunnels, in that order, because the tunnel client is built
  // with the JID that the server bound. EXPECT is used here since ASSERT returns from the
  // function, which a constructor does not allow; after a failure the constructor therefore goes
  // on.
  FakePc(uint16_t port, const std::string& caFile,
         zxmpp::ClientSettings::Auth auth = zxmpp::ClientSettings::Auth::Token) {
    EXPECT_EQ(signal_.Start(), TSIM_OK);
    zxmpp::ClientSettings settings;
    settings.user = "alice";
    settings.domain = "localhost";
    settings.resource = kPcResource;
    settings.serverHost = "127.0.0.1";
    settings.serverPort = port;
    settings.auth = auth;
    settings.secret =
        auth == zxmpp::ClientSettings::Auth::Token ? kToken : zelnor::testing::ProsodyServer::kPassword;
    settings.caFile = caFile;
    signal_.Run([&] {
      // The client hands its tasks to the signalling thread, the same one it is created, used and
      // destroyed on.
      client_ = std::make_unique<zxmpp::Client>([this](zxmpp::Client::Task task) { signal_.Post(std::move(task)); });
      client_->OnStateChange = [this](zxmpp::State state) { state_ = state; };
      client_->OnStanza = [this](const zxmpp::Element& stanza) {
        // Stanzas can arrive before the tunnel client exists, hence the null check. What the
        // tunnel client does not take is kept only if it is a presence.
        if (tunnels_ && tunnels_->HandleStanza(stanza)) return;
        if (stanza.name == "presence") {
          std::lock_guard lock(mutex_);
          presences_.push_back(stanza);
        }
      };
      EXPECT_EQ(client_->Connect(settings), 0);
    });
    // Waited for outside Run: a wait on the signalling thread would hold up the very tasks that
    // bring the state to Open.
    EXPECT_TRUE(PollUntil([&] { return state_ == zxmpp::State::Open; })) << "the fake PC did not sign in";
    signal_.Run([&] {
      zjingle::IceConfig ice;
      ice.localAddresses = {"127.0.0.1"};
      tunnels_ = std::make_unique<zjingle::TunnelSessionClient>(
          signal_.Context(), client_->BoundJid(), [this](const zxmpp::Element& s) { client_->Send(s); }, ice);
      tunnels_->SignalIncomingTunnel = [this](zjingle::TunnelSessionClient* client, const std::string& peer,
                                              const std::string& description, zjingle::TunnelSession* session) {
        // The lock is held for the whole handler, so the answer cannot change between the two
        // checks below, and Asked() shows the request also when it is declined or ignored.
        std::lock_guard lock(mutex_);
        asked_.push_back(peer + " " + description);
        if (answer_ == Answer::kDecline) client->DeclineTunnel(session);
        if (answer_ != Answer::kAccept) return;
        UniqueFd ours, theirs;
        // Inside a lambda ASSERT leaves only the lambda: the test is marked as failed but runs on.
        ASSERT_TRUE(TunnelBridge::MakePair(&ours, &theirs));
        // One end of the pair goes to the bridge, which carries it to and from the tunnel; the
        // other stays in streams_ as the socket the test reads and writes.
        bridges_.push_back(std::make_unique<TunnelBridge>(signal_.Context(), client->AcceptTunnel(session), ours.Release()));
        streams_.push_back({description, std::move(theirs)});
      };
    });
  }

  ~FakePc() {
    // Torn down from the user to the used: the bridges before the client that accepted their
    // sessions, and that before the XMPP client it sends its stanzas through. All of it happens on
    // the signalling thread, where these objects live.
    signal_.Run([&] {
      bridges_.clear();
      tunnels_.reset();
      if (client_) client_->Close();
    });
    // A second Run, so that tasks posted to the loop during the first one, by Close for example,
    // still find the client alive.
    signal_.Run([&] { client_.reset(); });
    signal_.Stop();
  }

  // The PC counts as present only once this is sent; signing in alone does not do it. The last
  // field of ext is the computer name, which the tablet logs as "fake PC". Another node makes the
  // PC a stranger to the tablet.
  void Announce(const std::string& node = kNode) {
    zxmpp::Element presence("presence", zxmpp::kNsClient);
    presence.AddTextChild("status", "");
    presence.AddTextChild("priority", "0");
    zxmpp::Element caps("c", kNsCaps);
    caps.SetAttr("node", node);
    caps.SetAttr("ver", "");
    caps.SetAttr("ext", "zelnor,1,2,1,0,6,1,8,fake PC");
    presence.AddChild(std::move(caps));
    signal_.Run([&] { EXPECT_TRUE(client_->Send(presence)); });
  }

  // Counts for the tunnels asked for from now on, so a test calls it before Connect.
  void SetAnswer(Answer answer) {
    std::lock_guard lock(mutex_);
    answer_ = answer;
  }

  // The PC's socket of the accepted tunnel with this description (-1 until it came).
  int Stream(const std::string& description) {
    // The descriptor is only lent: streams_ still owns it, and CloseStreams ends its use.
    std::lock_guard lock(mutex_);
    for (auto& [desc, fd] : streams_) {
      // The first match wins. After a reopening that would be the old socket, had CloseStreams not
      // emptied the list.
      if (desc == description && fd) return fd.Get();
    }
    return -1;
  }
  // The PC closes every stream.
  void CloseStreams() {
    // Run comes before the lock. The handler of incoming tunnels takes the same mutex on the
    // signalling thread, so waiting for that thread with the mutex held could block both for good.
    signal_.Run([&] { bridges_.clear(); });
    std::lock_guard lock(mutex_);
    streams_.clear();
  }
  std::vector<std::string> Asked() {
    // A copy is returned, so the caller can look through it without the lock while more requests
    // come in.
    std::lock_guard lock(mutex_);
    return asked_;
  }
  std::vector<zxmpp::Element> Presences() {
    std::lock_guard lock(mutex_);
    return presences_;
  }

 private:
  SignalThread signal_;
  std::unique_ptr<zxmpp::Client> client_;
  std::unique_ptr<zjingle::TunnelSessionClient> tunnels_;
  std::vector<std::unique_ptr<TunnelBridge>> bridges_;  // signalling thread
  // Written by the client's callback on the signalling thread and polled by the constructor, hence
  // atomic.
  std::atomic<zxmpp::State> state_{zxmpp::State::None};
  // Guards the answer, the streams and the two lists below. The bridges need no lock, as they are
  // touched only by tasks of the signalling thread.
  std::mutex mutex_;
  Answer answer_ = Answer::kAccept;
  std::vector<std::pair<std::string, UniqueFd>> streams_;
  std::vector<std::string> asked_;
  std::vector<zxmpp::Element> presences_;
};

// gtest builds a new fixture for each test, so each has an XMPP server of its own and no presence
// is left over from another test.
class TunnelLinkTest : public ::testing::Test {
 protected:
  // A fatal failure here keeps gtest from running the test's body, which could do nothing without
  // a server.
  void SetUp() override { ASSERT_EQ(server_.Start(), 0) << server_.Log(); }

  // Options that lead to a successful Connect with an announced PC; the failure tests change a
  // single one or two of them. ICE is kept to loopback, and the account must be the one FakePc
  // signs in with.
  TunnelOptions Options() {
    TunnelOptions options;
    options.account = kAccount;
    options.token = kToken;
    options.server = "127.0.0.1";
    options.port = server_.Port();
    options.caFile = server_.CaFile();
    options.iceAddresses = {"127.0.0.1"};
    options.timeoutMs = 15000;
    return options;
  }

  zelnor::testing::ProsodyServer server_;
  Lines lines_;
};

// Each case builds its own simulator, link and PC on the one server, then drives both ends: the
// simulator's calls on the tablet's side, raw packets on the sockets that the fake PC hands out.
TEST_F(TunnelLinkTest, FindsThePcAndRunsTheSessionOverStreamsZeroAndOne) {
  // Either may sign in first: the server tells each of the other. The tablet signs in with the
  // token also when the PC, as the standalone server does, signed in with the password.
  struct Case {
    const char* what;
    bool pcFirst;
    zxmpp::ClientSettings::Auth auth;
  };
  const Case cases[] = {
      {"the PC signed in first", true, zxmpp::ClientSettings::Auth::Token},
      {"the tablet signed in first", false, zxmpp::ClientSettings::Auth::Token},
      {"the PC signed in with the password", true, zxmpp::ClientSettings::Auth::Password},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const bool pcFirst = c.pcFirst;
    const zxmpp::ClientSettings::Auth auth = c.auth;
    Lines lines;
    TabletSim sim;
    // With this the simulator takes the cursor from the CONTROL connection and sends input there,
    // as a tunnel has no connections for them.
    sim.SetTunnelMode(true);
    ASSERT_EQ(sim.EnableCursor(), TSIM_OK);
    TunnelLink link(lines.Fn());
    std::unique_ptr<FakePc> pc;
    if (pcFirst) {
      pc = std::make_unique<FakePc>(server_.Port(), server_.CaFile(), auth);
      pc->Announce();
    }
    // Runs in both orders, so that the join below needs no condition; with the PC first it returns
    // at once. It may write pc without a lock because the main thread does not touch pc again
    // until after the join.
    std::thread late([&] {
      if (pcFirst) return;
      // Once the tablet is in, the PC comes.
      PollUntil([&] { return link.SignedIn(); });
      pc = std::make_unique<FakePc>(server_.Port(), server_.CaFile(), auth);
      pc->Announce();
    });
    const int connected = link.Connect(&sim, Options());
    // Joined before the ASSERT: that one returns on failure, and destroying a thread that is still
    // joinable ends the whole program.
    late.join();
    ASSERT_EQ(connected, TSIM_OK) << link.LastError() << "\n" << lines.Text();
    for (const char* line : {"signed in as alice@localhost/tablet", "found the PC alice@localhost/zelnor (\"fake PC\"",
                             "stream 0 open", "stream 1 open", "READY"}) {
      EXPECT_TRUE(lines.Has(line)) << line << "\n" << lines.Text();
    }
    // Comparing the whole list also shows the order, stream 0 before stream 1, and that no third
    // tunnel was asked for.
    EXPECT_EQ(pc->Asked(), (std::vector<std::string>{"alice@localhost/tablet zelnor_tunnel:1:0",
                                                     "alice@localhost/tablet zelnor_tunnel:1:1"}));
    const int control = pc->Stream("zelnor_tunnel:1:0");
    const int data = pc->Stream("zelnor_tunnel:1:1");
    ASSERT_GE(control, 0);
    ASSERT_GE(data, 0);

    // A request on stream 0 and its answer.
    fake_pc::Script answer([&] {
      // The PC's half of the exchange runs beside this thread, as Certify below does not return
      // until it has the answer.
      VELMAR_HEADER header{};
      std::vector<uint8_t> payload;
      ASSERT_TRUE(fake_pc::ReadPacket(control, &header, &payload, 10000));
      EXPECT_EQ(header.minor_type, VELMAR_MINOR_CERTIFICATION);
      // The payload 1, 0, 0, 0 is the number 1 in little-endian order, which Certify gives back as
      // autoAdmission.
      EXPECT_TRUE(fake_pc::WriteAll(
          control, test_media::Packet(VELMAR_MAJOR_RESPONSE, VELMAR_MINOR_CERTIFICATION, {1, 0, 0, 0})));
    });
    uint32_t autoAdmission = 0;
    EXPECT_EQ(sim.Certify(&autoAdmission), TSIM_OK) << sim.LastError();
    EXPECT_EQ(autoAdmission, 1u);

    // Cursor packets come on stream 0, and the input goes out there.
    ASSERT_TRUE(fake_pc::WriteAll(control, test_media::Packet(VELMAR_MAJOR_DATA, VELMAR_DATA_CUR_POSITION,
                                                              test_media::CursorPosition(1, 10, 20, 0))));
    EXPECT_EQ(sim.WaitCursorPackets(1, 10000), TSIM_OK) << sim.LastError();
    ASSERT_EQ(sim.SendRpMouse(0, 1, 2, 0), TSIM_OK);
    VELMAR_HEADER header{};
    std::vector<uint8_t> payload;
    ASSERT_TRUE(fake_pc::ReadPacket(control, &header, &payload, 10000));
    // Read from the control socket: had the input gone out on stream 1, the read above would have
    // run into its 10 seconds.
    EXPECT_EQ(header.major_type, VELMAR_MAJOR_DATA);
    EXPECT_EQ(header.minor_type, VELMAR_DATA_RP_MOUSE_INPUT);

    // Stream 1 is the DATA connection.
    ASSERT_TRUE(fake_pc::WriteAll(data, test_media::Packet(VELMAR_MAJOR_NOTIFICATION, 77, {9, 9})));
    Packet packet;
    // Connection, major and minor type are all named, so the same packet arriving on CONTROL would
    // not satisfy the wait.
    EXPECT_EQ(sim.WaitPacket(VELMAR_PORT_TYPE_DATA, VELMAR_MAJOR_NOTIFICATION, 77, 10000, &packet), TSIM_OK)
        << sim.LastError();
    EXPECT_EQ(sim.ViolationCount(), 0u);

    // Nothing secret was printed.
    EXPECT_EQ(lines.Text().find(kToken), std::string::npos);
    link.Close();
    EXPECT_EQ(sim.WaitClosed(VELMAR_PORT_TYPE_CONTROL, 10000), TSIM_OK);
    EXPECT_EQ(sim.WaitClosed(VELMAR_PORT_TYPE_DATA, 10000), TSIM_OK);
  }
}

// A single PC that announces itself once serves all cases: every case signs in anew, and the
// server tells each new tablet of the PC that is already there.
TEST_F(TunnelLinkTest, StreamsThePcDeclinesOrNeverAnswersFailTheConnect) {
  struct Case {
    const char* what;
    FakePc::Answer answer;
    // Without a value the link uses its usual description for the stream; a value such as "zz" is
    // sent in its place and shows up in the log line.
    std::optional<std::string> description;
    int expected;
    const char* line;
  };
  // A decline ends Connect as closed and names the stream. Without an answer the time limit ends
  // it, and the message lists both streams, "0, 1", since neither opened.
  const Case cases[] = {
      {"declined", FakePc::Answer::kDecline, std::nullopt, TSIM_ERROR_CLOSED, "stream 0 closed by the PC before it opened"},
      {"a raw description, declined", FakePc::Answer::kDecline, "zz", TSIM_ERROR_CLOSED,
       "stream 0 closed by the PC before it opened (\"zz\" declined)"},
      {"unanswered", FakePc::Answer::kNone, std::nullopt, TSIM_ERROR_TIMEOUT, "TunnelLink::Connect: stream 0, 1 not open"},
  };
  FakePc pc(server_.Port(), server_.CaFile());
  pc.Announce();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Lines lines;
    TabletSim sim;
    TunnelLink link(lines.Fn());
    // Set before Connect, since the tunnels are asked for during that call.
    pc.SetAnswer(c.answer);
    TunnelOptions options = Options();
    options.description = c.description;
    // The time limit covers the sign-in too, which alone took over 3 s on a loaded machine.
    if (c.answer == FakePc::Answer::kNone) options.timeoutMs = 8000;
    EXPECT_EQ(link.Connect(&sim, options), c.expected) << lines.Text();
    EXPECT_TRUE(lines.Has(c.line)) << lines.Text();
    EXPECT_FALSE(lines.Has("READY"));
    // After a failed Connect the simulator must not be left with a connection that looks open.
    EXPECT_FALSE(sim.IsOpen(VELMAR_PORT_TYPE_CONTROL));
  }
}

// Two ways to fail before a stream is asked for. In the first the sign-in works and the search for
// the PC runs out of time; in the second the server refuses the sign-in itself.
TEST_F(TunnelLinkTest, NoPcOrAWrongTokenFailTheConnect) {
  {
    SCOPED_TRACE("a PC with a foreign caps node is no PC of ours");
    FakePc pc(server_.Port(), server_.CaFile());
    pc.Announce("http://example.com/xmpp/client/caps");
    TabletSim sim;
    TunnelLink link(lines_.Fn());
    TunnelOptions options = Options();
    // The sign-in comes out of the same time; on a loaded machine it alone can take seconds.
    options.timeoutMs = 6000;
    EXPECT_EQ(link.Connect(&sim, options), TSIM_ERROR_TIMEOUT);
    EXPECT_NE(link.LastError().find("no PC of alice@localhost announced itself"), std::string::npos) << link.LastError();
    // No tunnel request went to the stranger, although it has the right account and resource.
    EXPECT_TRUE(pc.Asked().empty());
  }
  {
    SCOPED_TRACE("a wrong token");
    TabletSim sim;
    TunnelLink link(lines_.Fn());
    TunnelOptions options = Options();
    options.token = "not-the-token";
    // A refusal is a plain error and not a timeout: the link must not wait out its 15 seconds for
    // an answer it already has. No PC is needed for this case.
    EXPECT_EQ(link.Connect(&sim, options), TSIM_ERROR);
    EXPECT_NE(link.LastError().find("refused"), std::string::npos) << link.LastError();
    EXPECT_FALSE(link.SignedIn());
    // The log is checked for the wrong token too, as a failing sign-in is where one would most
    // easily be printed.
    EXPECT_EQ(lines_.Text().find("not-the-token"), std::string::npos);
  }
}

// The same link and simulator go through Connect three times: it opens the streams, is refused
// while they are open, and opens them again once the PC has closed them.
TEST_F(TunnelLinkTest, ReopensStreamsOnTheSameSignInAndAnnouncesItsShow) {
  FakePc pc(server_.Port(), server_.CaFile());
  pc.Announce();
  TabletSim sim;
  TunnelLink link(lines_.Fn());
  ASSERT_EQ(link.Connect(&sim, Options()), TSIM_OK) << lines_.Text();
  // Opening again while the streams are open is refused.
  EXPECT_EQ(link.Connect(&sim, Options()), TSIM_ERROR_ARGUMENT);

  pc.CloseStreams();
  // Both ends must have been seen before the next Connect, which would otherwise be refused like
  // the one above.
  EXPECT_EQ(sim.WaitClosed(VELMAR_PORT_TYPE_CONTROL, 10000), TSIM_OK);
  EXPECT_EQ(sim.WaitClosed(VELMAR_PORT_TYPE_DATA, 10000), TSIM_OK);
  ASSERT_EQ(link.Connect(&sim, Options()), TSIM_OK) << lines_.Text();
  EXPECT_TRUE(sim.IsOpen(VELMAR_PORT_TYPE_CONTROL));
  EXPECT_TRUE(sim.IsOpen(VELMAR_PORT_TYPE_DATA));
  // Two streams for each of the two successful calls; the refused call in between must not have
  // asked for any.
  EXPECT_EQ(pc.Asked().size(), 4u);
  {
    // The mutex is taken by hand because the lines are counted directly here. Text() or Has()
    // inside this block would lock it a second time and hang.
    std::lock_guard lock(lines_.mutex);
    EXPECT_EQ(std::count_if(lines_.lines.begin(), lines_.lines.end(),
                            [](const std::string& l) { return l.starts_with("signed in as"); }),
              1);
  }

  ASSERT_EQ(link.SendPresence("away"), TSIM_OK);
  EXPECT_TRUE(PollUntil([&] {
    // Presences() returns a new copy at each poll, and the loop keeps that copy alive while it
    // runs.
    for (const zxmpp::Element& presence : pc.Presences()) {
      const zxmpp::Element* show = presence.Child("show");
      // The sender is checked because other presences can be in the list as well, and show may be
      // missing: the tablet's first presence, sent as online, has none.
      if (presence.Attr("from") == "alice@localhost/tablet" && show != nullptr && show->text == "away") return true;
    }
    return false;
  }));
}

}  // namespace
