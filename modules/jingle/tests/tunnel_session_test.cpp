// Tunnel sessions end to end: two clients, real libnice agents over loopback, pseudo-TCP.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "jingle_wire.h"
#include "tunnel_pair.h"

namespace zjingle::test {
namespace {

constexpr size_t kMiB = 1 << 20;

TEST(TunnelSessionTest, AcceptOpensBothAndCarriesAMebibyteEachWay) {
  TunnelPair pair;
  pair.Open();
  ASSERT_TRUE(pair.WaitBothOpen());
  EXPECT_EQ(pair.initiatorStream->GetState(), SS_OPEN);
  EXPECT_EQ(pair.responderStream->GetState(), SS_OPEN);
  EXPECT_EQ(pair.SentActions(true), std::vector<std::string>({"session-initiate", "result"}));
  EXPECT_EQ(pair.SentActions(false), std::vector<std::string>({"result", "session-accept"}));

  const auto up = Pattern(kMiB, 1), down = Pattern(kMiB, 2);
  std::vector<uint8_t> gotUp, gotDown;
  bool wroteUp = false, wroteDown = false, readUp = false, readDown = false;
  std::thread t1([&] { wroteUp = WriteAll(*pair.initiatorStream, pair.initiatorEvents, up); });
  std::thread t2([&] { wroteDown = WriteAll(*pair.responderStream, pair.responderEvents, down); });
  std::thread t3([&] { readUp = ReadExactly(*pair.responderStream, pair.responderEvents, kMiB, &gotUp); });
  std::thread t4([&] { readDown = ReadExactly(*pair.initiatorStream, pair.initiatorEvents, kMiB, &gotDown); });
  t1.join(), t2.join(), t3.join(), t4.join();
  EXPECT_TRUE(wroteUp && wroteDown && readUp && readDown);
  EXPECT_TRUE(gotUp == up) << "initiator to responder bytes differ";
  EXPECT_TRUE(gotDown == down) << "responder to initiator bytes differ";
  EXPECT_EQ(pair.initiatorEvents.Count(SE_OPEN), 1);
  EXPECT_EQ(pair.initiatorEvents.Count(SE_CLOSE), 0);
  EXPECT_EQ(pair.responderEvents.Count(SE_CLOSE), 0);
}

// Bytes the reader leaves waiting stay in pseudo-TCP: the writer is held back, and nothing
// is dropped when the reader comes back.
TEST(TunnelSessionTest, SlowReaderLosesNothing) {
  TunnelPair pair;
  pair.Open();
  ASSERT_TRUE(pair.WaitBothOpen());
  const auto data = Pattern(4 * kMiB, 3);
  std::atomic<size_t> progress{0};
  int blocks = 0;
  bool wrote = false;
  std::thread writer([&] { wrote = WriteAll(*pair.initiatorStream, pair.initiatorEvents, data, &blocks, &progress); });

  // The reader stays away: the writer must come to a stop well short of the whole.
  size_t stalledAt = 0;
  for (int quiet = 0; quiet < 5;) {
    const size_t before = progress.load();
    std::this_thread::sleep_for(200ms);  // the reader's absence, not a synchronisation
    if (progress.load() == before) {
      ++quiet;
    } else {
      quiet = 0;
    }
    stalledAt = progress.load();
    ASSERT_LT(stalledAt, data.size()) << "the writer was never held back";
  }
  EXPECT_GT(stalledAt, 0u);

  std::vector<uint8_t> got;
  EXPECT_TRUE(ReadExactly(*pair.responderStream, pair.responderEvents, data.size(), &got));
  writer.join();
  EXPECT_TRUE(wrote);
  EXPECT_GT(blocks, 0);
  EXPECT_GT(pair.initiatorEvents.Count(SE_WRITE), 0);
  EXPECT_TRUE(got == data) << "bytes lost or changed while the reader was away";
}

TEST(TunnelSessionTest, DeclineClosesTheInitiatorAndLeavesNothing) {
  TunnelPair pair(Answer::Decline);
  pair.Open();
  ASSERT_TRUE(pair.initiatorEvents.WaitCount(SE_CLOSE, 1));
  EXPECT_NE(pair.initiatorEvents.LastCloseError(), 0);
  EXPECT_EQ(pair.initiatorEvents.Count(SE_OPEN), 0);
  EXPECT_EQ(pair.initiatorStream->GetState(), SS_CLOSED);
  size_t n = 0;
  int error = 0;
  char byte = 0;
  EXPECT_EQ(pair.initiatorStream->Write(&byte, 1, &n, &error), SR_ERROR);
  EXPECT_EQ(pair.Sessions(true), 0u);
  EXPECT_EQ(pair.Sessions(false), 0u);
  EXPECT_EQ(pair.SentActions(false), std::vector<std::string>({"result", "session-terminate/decline"}));
  // A second decline or close changes nothing.
  pair.initiatorStream->Close();
  pair.loop.Run([] {});
  EXPECT_EQ(pair.initiatorEvents.Count(SE_CLOSE), 1);
}

TEST(TunnelSessionTest, UnansweredLeavesTheInitiatorWaiting) {
  TunnelPair pair(Answer::Ignore);
  pair.Open();
  // The responder saw the offer, answered the IQ and kept nothing.
  ASSERT_TRUE(PollUntil([&] { return pair.SentActions(false).size() == 1; }));
  pair.loop.Run([] {});
  EXPECT_EQ(pair.SentActions(false), std::vector<std::string>({"result"}));
  EXPECT_EQ(pair.Sessions(false), 0u);
  EXPECT_EQ(pair.Sessions(true), 1u);
  // Still waiting a while later (a lower bound only).
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(pair.initiatorStream->GetState(), SS_OPENING);
  EXPECT_EQ(pair.initiatorEvents.Count(SE_CLOSE), 0);
  EXPECT_EQ(pair.initiatorEvents.Count(SE_OPEN), 0);
  // Ending the client ends the wait without an event; the sanitizer checks for leaks.
  pair.DestroyClients();
  EXPECT_EQ(pair.initiatorStream->GetState(), SS_CLOSED);
  EXPECT_EQ(pair.initiatorEvents.Count(SE_CLOSE), 0);
}

struct CloseCase {
  const char* name;
  bool initiatorCloses;
};

class CloseTest : public ::testing::TestWithParam<CloseCase> {};

struct CloseEnds {
  TunnelStream& closer;
  EventLog& closerEvents;
  TunnelStream& other;
  EventLog& otherEvents;
};

CloseEnds Ends(TunnelPair& pair, bool initiatorCloses) {
  if (initiatorCloses)
    return {*pair.initiatorStream, pair.initiatorEvents, *pair.responderStream, pair.responderEvents};
  return {*pair.responderStream, pair.responderEvents, *pair.initiatorStream, pair.initiatorEvents};
}

TEST_P(CloseTest, PeerSeesOneCloseAndTheCloserNone) {
  TunnelPair pair;
  pair.Open();
  ASSERT_TRUE(pair.WaitBothOpen());
  const bool initiatorCloses = GetParam().initiatorCloses;
  auto [closer, closerEvents, other, otherEvents] = Ends(pair, initiatorCloses);

  closer.Close();
  closer.Close();  // harmless
  EXPECT_EQ(closer.GetState(), SS_CLOSED);
  char buffer[16];
  size_t n = 0;
  int error = 0;
  EXPECT_EQ(closer.Read(buffer, sizeof buffer, &n, &error), SR_EOS);
  EXPECT_EQ(closer.Write(buffer, sizeof buffer, &n, &error), SR_ERROR);

  ASSERT_TRUE(otherEvents.WaitCount(SE_CLOSE, 1));
  EXPECT_EQ(otherEvents.LastCloseError(), 0);
  EXPECT_EQ(other.GetState(), SS_CLOSED);
  EXPECT_EQ(other.Write(buffer, sizeof buffer, &n, &error), SR_ERROR);
  // Whatever was still queued on the loop has run: still one close, none for the closer.
  pair.loop.Run([] {});
  pair.loop.Run([] {});
  EXPECT_EQ(otherEvents.Count(SE_CLOSE), 1);
  EXPECT_EQ(closerEvents.Count(SE_CLOSE), 0);
  EXPECT_EQ(pair.Sessions(true), 0u);
  EXPECT_EQ(pair.Sessions(false), 0u);
  const auto sent = pair.SentActions(initiatorCloses);
  EXPECT_EQ(sent.back(), "session-terminate/success");
}

// A close right after the last Write: the peer still reads every byte, then the end.
TEST_P(CloseTest, BytesWrittenBeforeTheCloseReachThePeerBeforeItsEnd) {
  TunnelPair pair;
  pair.Open();
  ASSERT_TRUE(pair.WaitBothOpen());
  const bool initiatorCloses = GetParam().initiatorCloses;
  auto [closer, closerEvents, other, otherEvents] = Ends(pair, initiatorCloses);

  // More than pseudo-TCP's windows hold, so that much is still on its way at the close.
  const auto data = Pattern(512 * 1024, 5);
  std::vector<uint8_t> got;
  bool readAll = false;
  // clang before 16 cannot capture a structured binding.
  std::thread reader([&, &reading = other, &readingEvents = otherEvents] {
    readAll = ReadExactly(reading, readingEvents, data.size(), &got);
  });
  ASSERT_TRUE(WriteAll(closer, closerEvents, data));
  closer.Close();
  reader.join();
  EXPECT_TRUE(readAll) << got.size() << " of " << data.size() << " bytes, "
                       << otherEvents.Count(SE_CLOSE) << " close(s)";
  EXPECT_TRUE(got == data) << "bytes lost or changed at the close";
  // Then the end, and nothing after it.
  ASSERT_TRUE(otherEvents.WaitCount(SE_CLOSE, 1));
  EXPECT_EQ(otherEvents.LastCloseError(), 0);
  char byte = 0;
  size_t n = 0;
  int error = 0;
  EXPECT_EQ(other.Read(&byte, 1, &n, &error), SR_EOS);
  EXPECT_EQ(pair.SentActions(initiatorCloses).back(), "session-terminate/success");
}

INSTANTIATE_TEST_SUITE_P(Sides, CloseTest,
                         ::testing::Values(CloseCase{"InitiatorCloses", true}, CloseCase{"ResponderCloses", false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(TunnelSessionTest, DestroyingAClientEndsItsStreamsQuietly) {
  TunnelPair pair;
  pair.Open();
  ASSERT_TRUE(pair.WaitBothOpen());
  pair.loop.Run([&] { pair.responder.reset(); });
  ASSERT_TRUE(pair.initiatorEvents.WaitCount(SE_CLOSE, 1));
  EXPECT_EQ(pair.responderStream->GetState(), SS_CLOSED);
  EXPECT_EQ(pair.responderEvents.Count(SE_CLOSE), 0);
  char byte = 0;
  size_t n = 0;
  int error = 0;
  EXPECT_EQ(pair.responderStream->Write(&byte, 1, &n, &error), SR_ERROR);
  EXPECT_EQ(pair.responderStream->Read(&byte, 1, &n, &error), SR_EOS);
  pair.responderStream->Close();  // after its client is gone
}

TEST(TunnelSessionTest, TwentyOpenCloseCyclesLeaveNoThreadOrFd) {
  TunnelPair pair;
  auto cycle = [&](int i) {
    pair.initiatorEvents.Reset();
    pair.responderEvents.Reset();
    pair.Open("zelnor_tunnel:1:" + std::to_string(i % 2));
    ASSERT_TRUE(pair.WaitBothOpen()) << "cycle " << i;
    const auto data = Pattern(4096, static_cast<uint32_t>(i));
    std::vector<uint8_t> got;
    ASSERT_TRUE(WriteAll(*pair.initiatorStream, pair.initiatorEvents, data));
    ASSERT_TRUE(ReadExactly(*pair.responderStream, pair.responderEvents, data.size(), &got));
    ASSERT_TRUE(got == data);
    const bool initiatorCloses = i % 2 == 0;
    (initiatorCloses ? pair.initiatorStream : pair.responderStream)->Close();
    ASSERT_TRUE((initiatorCloses ? pair.responderEvents : pair.initiatorEvents).WaitCount(SE_CLOSE, 1));
    pair.loop.Run([&] {
      pair.initiatorStream.reset();
      pair.responderStream.reset();
    });
  };
  cycle(0);  // GLib and libnice start what they keep for the process on first use
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  ASSERT_EQ(pair.Sessions(true) + pair.Sessions(false), 0u);
  const int threads = CountEntries("task"), fds = CountEntries("fd");
  for (int i = 1; i <= 20; ++i) {
    cycle(i);
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
  }
  EXPECT_EQ(pair.Sessions(true) + pair.Sessions(false), 0u);
  EXPECT_TRUE(PollUntil([&] { return CountEntries("fd") <= fds && CountEntries("task") <= threads; }, 20s))
      << "fds " << CountEntries("fd") << " (was " << fds << "), threads " << CountEntries("task") << " (was "
      << threads << ")";
}

// One client against a scripted peer: what it answers to each IQ.
class ScriptedPeer : public ::testing::Test {
 protected:
  static constexpr const char* kSelf = "alice@localhost/zelnor";
  static constexpr const char* kPeer = "alice@localhost/tablet";

  void SetUp() override {
    loop_.Run([&] {
      client_ = std::make_unique<TunnelSessionClient>(
          loop_.Context(), kSelf, [this](const zxmpp::Element& e) { sent_.push_back(e); },
          IceConfig{{"127.0.0.1"}, {}});
    });
  }
  void TearDown() override {
    loop_.Run([&] { client_.reset(); });
  }
  // Hands the stanza over on the loop; returns what HandleStanza said.
  bool Deliver(const zxmpp::Element& stanza) {
    bool handled = false;
    loop_.Run([&] { handled = client_->HandleStanza(stanza); });
    return handled;
  }
  std::vector<zxmpp::Element> Sent() {
    std::vector<zxmpp::Element> copy;
    loop_.Run([&] { copy = sent_; });
    return copy;
  }

  LoopThread loop_;
  std::unique_ptr<TunnelSessionClient> client_;
  std::vector<zxmpp::Element> sent_;  // loop thread
};

JingleMessage TransportInfoFor(const std::string& sid) {
  JingleMessage m;
  m.action = Action::TransportInfo;
  m.sid = sid;
  m.ufrag = "u";
  m.pwd = "p";
  return m;
}

std::string ErrorCondition(const zxmpp::Element& iq) {
  const zxmpp::Element* error = iq.Child("error");
  return (error && !error->children.empty()) ? error->children.front().name : "";
}

TEST_F(ScriptedPeer, AnswersEveryIqItTakes) {
  struct Case {
    const char* name;
    zxmpp::Element stanza;
    bool handled;
    std::string replyType;  // "" = no reply
    std::string condition;
  };
  zxmpp::Element badSid = BuildJingleIq(TransportInfoFor("nosuch"), kPeer, kSelf, "i1");
  zxmpp::Element malformed = BuildJingleIq(TransportInfoFor("x"), kPeer, kSelf, "i2");
  malformed.Child("jingle", kNsJingle)->SetAttr("action", "content-modify");
  zxmpp::Element ping("iq", zxmpp::kNsClient);
  ping.SetAttr("type", "get").SetAttr("from", kPeer).SetAttr("id", "i3");
  ping.AddChild(zxmpp::Element("ping", "urn:xmpp:ping"));
  zxmpp::Element message("message", zxmpp::kNsClient);
  zxmpp::Element strayResult("iq", zxmpp::kNsClient);
  strayResult.SetAttr("type", "result").SetAttr("from", kPeer).SetAttr("id", "never-sent");
  const Case cases[] = {
      {"UnknownSid", badSid, true, "error", "item-not-found"},
      {"Malformed", malformed, true, "error", "bad-request"},
      {"OtherIq", ping, false, "", ""},
      {"Message", message, false, "", ""},
      {"StrayResult", strayResult, false, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = Sent().size();
    EXPECT_EQ(Deliver(c.stanza), c.handled);
    const auto sent = Sent();
    if (c.replyType.empty()) {
      EXPECT_EQ(sent.size(), before);
      continue;
    }
    ASSERT_EQ(sent.size(), before + 1);
    EXPECT_EQ(sent.back().Attr("type"), c.replyType);
    EXPECT_EQ(sent.back().Attr("id"), c.stanza.Attr("id"));
    EXPECT_EQ(sent.back().Attr("to"), kPeer);
    EXPECT_EQ(ErrorCondition(sent.back()), c.condition);
  }
}

TEST_F(ScriptedPeer, OnlyThePeerOfASessionMayTalkToIt) {
  std::shared_ptr<TunnelStream> stream;
  EventLog events;
  loop_.Run([&] {
    stream = client_->CreateTunnel(kPeer, "zelnor_tunnel:1:0");
    events.Attach(*stream);
  });
  // Candidates are gathered, then the initiate goes out.
  ASSERT_TRUE(PollUntil([&] { return !Sent().empty(); }));
  const zxmpp::Element initiate = Sent().front();
  auto offer = ParseJingleIq(initiate);
  ASSERT_TRUE(offer.has_value());
  EXPECT_EQ(offer->initiator, kSelf);
  EXPECT_EQ(offer->description, "zelnor_tunnel:1:0");
  EXPECT_FALSE(offer->ufrag.empty());
  ASSERT_FALSE(offer->candidates.empty());
  EXPECT_EQ(offer->candidates.front().ip, "127.0.0.1");
  EXPECT_EQ(initiate.Attr("to"), kPeer);

  // Someone else naming the session gets nothing of it.
  EXPECT_TRUE(Deliver(BuildJingleIq(TransportInfoFor(offer->sid), "mallory@localhost/x", kSelf, "m1")));
  EXPECT_EQ(ErrorCondition(Sent().back()), "item-not-found");
  // The peer's own transport-info is taken (its candidates wait for its accept).
  EXPECT_TRUE(Deliver(BuildJingleIq(TransportInfoFor(offer->sid), kPeer, kSelf, "t1")));
  EXPECT_EQ(Sent().back().Attr("type"), "result");
  EXPECT_EQ(Sent().back().Attr("id"), "t1");
  // The peer refusing the IQ ends the session with an error.
  zxmpp::Element refusal("iq", zxmpp::kNsClient);
  refusal.SetAttr("type", "error").SetAttr("from", kPeer).SetAttr("id", initiate.Attr("id"));
  EXPECT_TRUE(Deliver(refusal));
  ASSERT_TRUE(events.WaitCount(SE_CLOSE, 1));
  EXPECT_NE(events.LastCloseError(), 0);
  EXPECT_EQ(stream->GetState(), SS_CLOSED);
  loop_.Run([&] { EXPECT_EQ(client_->SessionCount(), 0u); });
}

// The STUN host, given as an address or as a name, is where the agents ask for their
// public address.
class StunHostTest : public ScriptedPeer, public ::testing::WithParamInterface<const char*> {};

TEST_P(StunHostTest, AgentsAskTheConfiguredServer) {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const std::string host = std::string(GetParam()) + ":" + std::to_string(ntohs(address.sin_port));
  // Later hosts replace earlier ones; the first usable one counts.
  loop_.Run([&] { client_->SetStunHosts({"127.0.0.9:1"}); });
  loop_.Run([&] { client_->SetStunHosts({"not a host", "127.0.0.1:0", host, "127.0.0.9:1"}); });

  // A name is looked up in the background: each new tunnel tries until one asks.
  std::vector<std::shared_ptr<TunnelStream>> streams;
  uint8_t packet[1500];
  ssize_t got = -1;
  EXPECT_TRUE(PollUntil([&] {
    if (streams.size() < 50) loop_.Run([&] { streams.push_back(client_->CreateTunnel(kPeer, "zelnor_tunnel:1:0")); });
    for (int i = 0; i < 20 && got < 20; ++i) {
      got = recv(fd, packet, sizeof packet, MSG_DONTWAIT);
      if (got < 20) std::this_thread::sleep_for(10ms);
    }
    return got >= 20;
  }));
  close(fd);
  ASSERT_GE(got, 20);
  EXPECT_EQ(packet[0], 0x00);  // a Binding request
  EXPECT_EQ(packet[1], 0x01);
  EXPECT_EQ(packet[2] << 8 | packet[3], got - 20);  // its length field covers the rest
}

INSTANTIATE_TEST_SUITE_P(Hosts, StunHostTest, ::testing::Values("127.0.0.1", "localhost"),
                         [](const auto& info) { return std::string(info.param[0] == 'l' ? "Name" : "Address"); });

}  // namespace
}  // namespace zjingle::test
