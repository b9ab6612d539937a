// The tunnel mode's own parts: how the tablet tells the PC's presence from others, and the
// bridge between a tunnel stream and a socket, between two real tunnel session clients (ICE on
// loopback), under back-pressure, before the stream opens, at its end and when declined.
#include "tablet_sim_tunnel.h"

#include <cerrno>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fake_pc.h"
#include "test_media.h"

namespace {

using namespace tablet_sim;

// Gives the condition one last try after the deadline. Some conditions here call signal_.Run, so
// the wait must not be made on the signalling thread, which would then sleep between its own
// tasks.
bool PollUntil(const std::function<bool()>& condition, int seconds = 20) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return condition();
}

// For input that a test writes itself: if the text does not parse, the failure shows the parser's
// reason and the text, and the test goes on with whatever the element holds.
zxmpp::Element Parse(const std::string& xml) {
  zxmpp::Element element;
  std::string why;
  EXPECT_TRUE(zxmpp::ParseElement(xml, &element, &why)) << why << ": " << xml;
  return element;
}

// ------------------------------------------------------------------------------------------
// The PC's presence.

const char* const kNode = "http://www.zelnor.com/xmpp/client/caps";

// A complete presence of the PC with one or two things to vary. The arguments are pasted in
// unescaped, so they must already be valid XML. The delay element shows, in the cases where the PC
// is recognised, that a stored presence counts as well as a fresh one.
std::string PcPresenceXml(const std::string& from, const std::string& node, const std::string& extra = "",
                          const std::string& type = "") {
  return "<presence xmlns='jabber:client' from='" + from + "'" + (type.empty() ? "" : " type='" + type + "'") + ">" +
         extra + "<status/><priority>0</priority><c xmlns='http://jabber.org/protocol/caps' node='" + node +
         "' ver='' ext='zelnor,1,2,1,0,6,1,8,PC &amp; Bür'/>" +
         "<x xmlns='jabber:x:delay' stamp='20260101T10:00:00'/></presence>";
}

// The refused cases mostly differ from the first one in a single point, so each shows one rule.
// The account is compared without regard to letter case, the resource exactly:
// "Alice@LocalHost/zelnor" is the PC, "alice@localhost/Zelnor" is not. A sign-off counts without
// caps, since it carries none.
TEST(TunnelPresence, TellsThePcFromEveryoneElse) {
  // Parse gives an optional result; the star is right only because the text is a known good JID.
  const zxmpp::Jid self = *zxmpp::Jid::Parse("alice@localhost");
  using Kind = PcPresence::Kind;
  struct Case {
    const char* what;
    std::string xml;
    Kind kind;
    std::string jid;
  };
  const Case cases[] = {
      {"the PC", PcPresenceXml("alice@localhost/zelnor", kNode), Kind::kAvailable, "alice@localhost/zelnor"},
      {"the account in other letters", PcPresenceXml("Alice@LocalHost/zelnor", kNode), Kind::kAvailable,
       "Alice@LocalHost/zelnor"},
      {"away is still there", PcPresenceXml("alice@localhost/zelnor", kNode, "<show>away</show>"), Kind::kAvailable,
       "alice@localhost/zelnor"},
      {"signed out", "<presence xmlns='jabber:client' from='alice@localhost/zelnor' type='unavailable'/>",
       Kind::kUnavailable, "alice@localhost/zelnor"},
      {"another resource", PcPresenceXml("alice@localhost/zelnor2", kNode), Kind::kNotPc, ""},
      {"the resource in other letters", PcPresenceXml("alice@localhost/Zelnor", kNode), Kind::kNotPc, ""},
      {"our own presence", PcPresenceXml("alice@localhost/tablet", kNode), Kind::kNotPc, ""},
      {"another account", PcPresenceXml("bob@localhost/zelnor", kNode), Kind::kNotPc, ""},
      {"another account signs out", "<presence xmlns='jabber:client' from='bob@localhost/zelnor' type='unavailable'/>",
       Kind::kNotPc, ""},
      {"the bare account", PcPresenceXml("alice@localhost", kNode), Kind::kNotPc, ""},
      {"a foreign caps node", PcPresenceXml("alice@localhost/zelnor", "http://example.com/caps"), Kind::kNotPc, ""},
      {"no caps", "<presence xmlns='jabber:client' from='alice@localhost/zelnor'><priority>0</priority></presence>",
       Kind::kNotPc, ""},
      {"caps in a foreign namespace",
       "<presence xmlns='jabber:client' from='alice@localhost/zelnor'><c xmlns='urn:other' node='" +
           std::string(kNode) + "'/></presence>",
       Kind::kNotPc, ""},
      {"an error", PcPresenceXml("alice@localhost/zelnor", kNode, "", "error"), Kind::kNotPc, ""},
      {"a probe", PcPresenceXml("alice@localhost/zelnor", kNode, "", "probe"), Kind::kNotPc, ""},
      {"no sender", "<presence xmlns='jabber:client'><c xmlns='http://jabber.org/protocol/caps' node='" +
                        std::string(kNode) + "'/></presence>",
       Kind::kNotPc, ""},
      {"a message", "<message xmlns='jabber:client' from='alice@localhost/zelnor'/>", Kind::kNotPc, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const PcPresence pc = ReadPcPresence(Parse(c.xml), self, kNode);
    EXPECT_EQ(pc.kind, c.kind);
    // The JID is kept as the sender wrote it, not brought to lower case, and stays empty for
    // everything that is not the PC.
    EXPECT_EQ(pc.jid, c.jid);
  }
}

// The name is the ninth field of ext, counted after empty fields are dropped. From
// "zelnor,,1,2,,1,0,6,1,8,,PC" nine fields remain and the last is "PC". In "PC,kitchen" the comma
// makes "kitchen" a tenth field, which is ignored, and with nothing after the 8 the name is empty.
TEST(TunnelPresence, ReadsTheComputerNameAndShow) {
  const zxmpp::Jid self = *zxmpp::Jid::Parse("alice@localhost/tablet");
  struct Case {
    const char* what;
    std::string ext;
    std::string name;
  };
  const Case cases[] = {
      {"as written", "zelnor,1,2,1,0,6,1,8,PC &amp; Bür", "PC & Bür"},
      {"doubled commas", "zelnor,,1,2,,1,0,6,1,8,,PC", "PC"},
      {"a comma in the name cuts it", "zelnor,1,2,1,0,6,1,8,PC,kitchen", "PC"},
      {"no name", "zelnor,1,2,1,0,6,1,8,", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string xml = "<presence xmlns='jabber:client' from='alice@localhost/zelnor'><show>dnd</show>"
                            "<c xmlns='http://jabber.org/protocol/caps' node='" +
                            std::string(kNode) + "' ver='' ext='" + c.ext + "'/></presence>";
    const PcPresence pc = ReadPcPresence(Parse(xml), self, kNode);
    // Fatal, because name and show mean something only for a presence that was recognised as the
    // PC's.
    ASSERT_EQ(pc.kind, PcPresence::Kind::kAvailable);
    EXPECT_EQ(pc.name, c.name);
    EXPECT_EQ(pc.show, "dnd");
  }
}

// The tablet's presence is written out as XML, parsed and given to the reader of the PC's
// presence, so that writer and reader have to agree on the node, the fields and the escaping of
// "&". The name has no comma, as a comma would cut it.
TEST(TunnelPresence, TheTabletAnnouncesItselfOnlineUnlessToldOtherwise) {
  const zxmpp::Element online = TabletPresence(kNode, "tablet & co", "");
  // Online is expressed by leaving out show altogether, not by an empty element.
  EXPECT_EQ(online.Child("show"), nullptr);
  ASSERT_NE(online.Child("priority"), nullptr);
  EXPECT_EQ(online.Child("priority")->text, "0");
  // Read back as a PC's would be: the same node and the name intact.
  zxmpp::Element echoed = Parse(online.ToString(""));
  // The sender has to be put in by hand, as it is the server that normally adds it. It needs the
  // PC's resource, or the reader would refuse it whatever else it holds.
  echoed.SetAttr("from", "alice@localhost/zelnor");
  const PcPresence read = ReadPcPresence(echoed, *zxmpp::Jid::Parse("alice@localhost"), kNode);
  EXPECT_EQ(read.kind, PcPresence::Kind::kAvailable);
  EXPECT_EQ(read.name, "tablet & co");

  const zxmpp::Element away = TabletPresence(kNode, "t", "away");
  ASSERT_NE(away.Child("show"), nullptr);
  EXPECT_EQ(away.Child("show")->text, "away");
}

TEST(TunnelOptions, ComeFromTheEnvironment) {
  struct Case {
    const char* what;
    std::vector<std::pair<const char*, const char*>> env;
    bool ok;
    uint16_t port;
    std::vector<std::string> ice;
  };
  const Case cases[] = {
      {"defaults", {{"TABLET_SIM_TOKEN", "t"}}, true, 5222, {}},
      {"port and addresses",
       {{"TABLET_SIM_TOKEN", "t"}, {"ZELNOR_XMPP_PORT", "15222"}, {"ZELNOR_ICE_ADDRESSES", "127.0.0.1,,10.0.0.1"}},
       true,
       15222,
       {"127.0.0.1", "10.0.0.1"}},
      {"no token", {}, false, 0, {}},
      {"port 0", {{"TABLET_SIM_TOKEN", "t"}, {"ZELNOR_XMPP_PORT", "0"}}, false, 0, {}},
      {"port too big", {{"TABLET_SIM_TOKEN", "t"}, {"ZELNOR_XMPP_PORT", "65536"}}, false, 0, {}},
      {"port not a number", {{"TABLET_SIM_TOKEN", "t"}, {"ZELNOR_XMPP_PORT", "52x"}}, false, 0, {}},
  };
  const char* names[] = {"TABLET_SIM_TOKEN", "ZELNOR_XMPP_SERVER", "ZELNOR_XMPP_PORT", "ZELNOR_XMPP_CA_FILE",
                         "ZELNOR_XMPP_CAPS_HOST", "ZELNOR_ICE_ADDRESSES"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Everything is cleared first, the variables of the machine as well as those of the case
    // before, or the defaults could not be checked.
    for (const char* name : names) unsetenv(name);
    for (const auto& [name, value] : c.env) setenv(name, value, 1);
    TunnelOptions options;
    std::string why;
    EXPECT_EQ(TunnelOptionsFromEnvironment(&options, &why), c.ok) << why;
    // A refusal must come with a reason. The port and addresses of such a case are placeholders
    // that are not compared.
    if (!c.ok) {
      EXPECT_FALSE(why.empty());
      continue;
    }
    EXPECT_EQ(options.port, c.port);
    EXPECT_EQ(options.iceAddresses, c.ice);
    EXPECT_EQ(options.server, "talk.google.com");
    EXPECT_EQ(options.capsHost, kDefaultCapsHost);
  }
  // The environment belongs to the whole process, so nothing is left behind for the tests that
  // follow.
  for (const char* name : names) unsetenv(name);
}

// ------------------------------------------------------------------------------------------
// The bridge, between two tunnel session clients that hand their stanzas to each other.

constexpr const char* kTabletJid = "alice@localhost/tablet";
constexpr const char* kPcJid = "alice@localhost/zelnor";

// Joins two tunnel clients on one signalling thread: stanzas are passed by hand instead of through
// an XMPP server, while the streams themselves run over ICE. The tests see only the outer sockets,
// one pair on each side, with a bridge between socket and tunnel.
class BridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(signal_.Start(), TSIM_OK);
    zjingle::IceConfig ice;
    ice.localAddresses = {"127.0.0.1"};
    signal_.Run([&] {
      // The address of pc_ is passed and not its value, because pc_ is still null at this point
      // and is filled in by the next statement.
      tablet_ = std::make_unique<zjingle::TunnelSessionClient>(
          signal_.Context(), kTabletJid, [this](const zxmpp::Element& stanza) { Deliver(stanza, &pc_); }, ice);
      pc_ = std::make_unique<zjingle::TunnelSessionClient>(
          signal_.Context(), kPcJid, [this](const zxmpp::Element& stanza) { Deliver(stanza, &tablet_); }, ice);
      pc_->SignalIncomingTunnel = [this](zjingle::TunnelSessionClient* client, const std::string&,
                                         const std::string& description, zjingle::TunnelSession* session) {
        // Read when the request arrives, so a test must set it before it calls Open.
        if (decline_) {
          client->DeclineTunnel(session);
          return;
        }
        UniqueFd ours, theirs;
        ASSERT_TRUE(TunnelBridge::MakePair(&ours, &theirs));
        pcBridges_.push_back(
            std::make_unique<TunnelBridge>(signal_.Context(), client->AcceptTunnel(session), ours.Release()));
        // Only the map is shared with the test's thread and needs the lock; the bridges stay with
        // the signalling thread.
        std::lock_guard lock(mutex_);
        pcEnds_[description] = std::move(theirs);
      };
    });
  }

  void TearDown() override {
    // The bridges go before the clients whose sessions they use, and all of them on the signalling
    // thread, before it is stopped. A test that ended early is cleaned up here too.
    signal_.Run([&] {
      tabletBridges_.clear();
      pcBridges_.clear();
      tablet_.reset();
      pc_.reset();
    });
    signal_.Stop();
  }

  // Stanzas go to the other side's client on a later turn of the loop, as over XMPP.
  void Deliver(const zxmpp::Element& stanza, std::unique_ptr<zjingle::TunnelSessionClient>* to) {
    // The stanza is copied, since the reference may be gone by the time the task runs. The pointer
    // behind `to` is looked at only then, so a stanza still under way during TearDown finds null
    // and is dropped.
    signal_.Post([to, stanza] {
      if (*to) (*to)->HandleStanza(stanza);
    });
  }

  // The tablet opens the tunnel of stream `index`; *tabletEnd is the tablet's socket at once.
  void Open(UniqueFd* tabletEnd, int index = 0) {
    // Run waits for the task, so the caller has its socket when this returns, although the tunnel
    // itself is still being negotiated. What is written before that is done waits in the socket.
    signal_.Run([&] {
      UniqueFd ours;
      ASSERT_TRUE(TunnelBridge::MakePair(&ours, tabletEnd));
      tabletBridges_.push_back(std::make_unique<TunnelBridge>(
          signal_.Context(), tablet_->CreateTunnel(kPcJid, TunnelDescription(index)), ours.Release(),
          [this](int events, int) {
            // The events come as a set of bits, so the open bit is masked out rather than
            // compared. Tests with two streams wait for a count of 2.
            if (events & zjingle::SE_OPEN) ++tabletOpen_;
          }));
    });
  }

  // The PC's socket of the tunnel of stream `index`, once it accepted it.
  int TakePcEnd(int index = 0) {
    const std::string description = TunnelDescription(index);
    // The request takes several turns of the loop to reach the PC's side. The condition takes the
    // lock anew each time, so the handler can get in between.
    EXPECT_TRUE(PollUntil([&] {
      std::lock_guard lock(mutex_);
      return pcEnds_.count(description) != 0;
    })) << "the PC side never accepted " << description;
    std::lock_guard lock(mutex_);
    // Release gives the descriptor away: the caller has to put it into a UniqueFd of its own, as
    // the map will no longer close it.
    return pcEnds_[description].Release();
  }

  SignalThread signal_;
  std::unique_ptr<zjingle::TunnelSessionClient> tablet_, pc_;
  // Touched only within tasks of signal_, which is why there is no lock for them; tests look at
  // them through Run.
  std::vector<std::unique_ptr<TunnelBridge>> tabletBridges_, pcBridges_;  // signalling thread only
  std::atomic<bool> decline_{false};
  std::atomic<int> tabletOpen_{0};  // streams open at the tablet's side
  std::mutex mutex_;
  std::map<std::string, UniqueFd> pcEnds_;  // by description
};

// The same seed gives the same bytes, and other seeds keep the two directions apart. Unsigned
// arithmetic wraps around, as a generator of this kind needs. The top byte is used because the
// lowest one would repeat after at most 256 bytes, and a lost block of that length could then go
// unnoticed.
std::vector<uint8_t> Pattern(size_t size, uint32_t seed) {
  std::vector<uint8_t> bytes(size);
  uint32_t x = seed;
  for (uint8_t& b : bytes) {
    x = x * 1664525u + 1013904223u;
    b = static_cast<uint8_t>(x >> 24);
  }
  return bytes;
}

// Writes everything without blocking for good: *blocked once the chain behind fd was full.
void WriteAll(int fd, const std::vector<uint8_t>& bytes, std::atomic<bool>* blocked, bool shutDown) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    // MSG_DONTWAIT turns a full socket into EAGAIN, which is how the writer learns of the
    // back-pressure. MSG_NOSIGNAL turns a closed peer into an error code; without it the signal
    // would end the test program.
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      *blocked = true;
      // Waits for room for up to a second and then tries again whatever poll said; send reports
      // the real state. There is no overall limit, so somebody has to read at the other end.
      pollfd pfd{fd, POLLOUT, 0};
      ::poll(&pfd, 1, 1000);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    ADD_FAILURE() << "send failed after " << sent << " bytes: " << errno;
    return;
  }
  // Only the writing direction is closed. The peer reads the end after the last byte, while this
  // socket can still receive and its owner still closes it.
  if (shutDown) ::shutdown(fd, SHUT_WR);
}

// Reads until the end of the stream (or `limit` bytes), in small pieces with pauses.
std::vector<uint8_t> ReadAll(int fd, size_t limit, bool slow) {
  std::vector<uint8_t> got;
  uint8_t buffer[4096];
  size_t reads = 0;
  // The limit is looked at between reads, so the result can be longer than it by a part of one
  // buffer. With a limit one above the expected size, the loop ends normally only at the end of
  // the stream, and any extra byte shows up in the comparison.
  while (got.size() < limit) {
    pollfd pfd{fd, POLLIN, 0};
    // Twenty seconds without a byte count as a stall, so a lost byte gives a failure and not a
    // test that hangs.
    if (::poll(&pfd, 1, 20000) <= 0) {
      ADD_FAILURE() << "nothing more after " << got.size() << " bytes";
      break;
    }
    // The slow reader takes at most 1000 bytes at a time and rests 2 ms after every 64 reads. For
    // 3 MiB that is at least 3146 reads and 49 pauses, about a tenth of a second in all.
    const ssize_t n = ::recv(fd, buffer, slow ? 1000 : sizeof buffer, 0);
    // Zero is the end of the stream. An error ends the loop as well, and the caller notices it by
    // the missing bytes.
    if (n <= 0) break;
    got.insert(got.end(), buffer, buffer + n);
    if (slow && ++reads % 64 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return got;
}

// Both directions are filled until neither writer can go on, and only then read, slowly. A bridge
// that drops, repeats or reorders bytes when one side is full would fail the comparison.
TEST_F(BridgeTest, LosesNothingEitherWayWhenTheReadersLagBehind) {
  UniqueFd tabletEnd;
  Open(&tabletEnd);
  UniqueFd pcEnd(TakePcEnd());
  ASSERT_TRUE(pcEnd);
  ASSERT_TRUE(PollUntil([&] { return tabletOpen_ == 1; }));

  // 3 MiB each way must be more than the sockets, bridges and tunnel can hold together. If the
  // chain took it all, the writers would never be blocked and the check below would fail.
  const std::vector<uint8_t> up = Pattern(3u << 20, 1), down = Pattern(3u << 20, 2);
  std::atomic<bool> upBlocked{false}, downBlocked{false};
  // std::thread copies its arguments, so the pattern is passed by reference. It has to live until
  // the join, as do the flags.
  std::thread upWriter(WriteAll, tabletEnd.Get(), std::cref(up), &upBlocked, false);
  std::thread downWriter(WriteAll, pcEnd.Get(), std::cref(down), &downBlocked, false);
  // Nobody reads until both writers found everything between them full.
  EXPECT_TRUE(PollUntil([&] { return upBlocked && downBlocked; }));
  std::vector<uint8_t> gotDown;
  // The two directions are read at the same time, so that neither has to wait for the other to
  // finish.
  std::thread downReader([&] { gotDown = ReadAll(tabletEnd.Get(), down.size(), true); });
  const std::vector<uint8_t> gotUp = ReadAll(pcEnd.Get(), up.size(), true);
  downReader.join();
  upWriter.join();
  downWriter.join();
  EXPECT_TRUE(gotUp == up) << "up: " << gotUp.size() << " of " << up.size() << " bytes, or not in order";
  EXPECT_TRUE(gotDown == down) << "down: " << gotDown.size() << " of " << down.size() << " bytes, or not in order";
}

// The writer starts right after Open and closes its direction as soon as everything is in the
// socket, possibly before the stream is open. Neither the early bytes nor the end that follows
// them may be lost.
TEST_F(BridgeTest, BytesWrittenBeforeTheStreamOpensAndBeforeTheEndArrive) {
  UniqueFd tabletEnd;
  Open(&tabletEnd);
  // At once, before ICE is done: they wait in the socket.
  const std::vector<uint8_t> early = Pattern(100000, 3);
  std::atomic<bool> blocked{false};
  // Then the tablet closes its end: the stream ends once all of it went out.
  std::thread writer(WriteAll, tabletEnd.Get(), std::cref(early), &blocked, true);
  UniqueFd pcEnd(TakePcEnd());
  ASSERT_TRUE(pcEnd);
  // The limit is 100001 for 100000 bytes, so that the end of the stream is read and not merely
  // assumed.
  const std::vector<uint8_t> got = ReadAll(pcEnd.Get(), early.size() + 1, false);
  writer.join();
  // All of it, then the end (the read ends on it, not on the limit).
  EXPECT_TRUE(got == early) << got.size() << " of " << early.size() << " bytes";
  bool ended = false;
  EXPECT_TRUE(PollUntil([&] {
    // The bridge belongs to the signalling thread, so it is asked there; Run waits, which is why
    // the result can go into a local variable. It is polled since the bridge may reach its end a
    // little after the socket did.
    signal_.Run([&] { ended = !pcBridges_.empty() && pcBridges_.front()->Ended(); });
    return ended;
  }));
}

TEST_F(BridgeTest, TheStreamsEndReachesTheSocketAfterItsLastBytes) {
  UniqueFd tabletEnd;
  Open(&tabletEnd);
  UniqueFd pcEnd(TakePcEnd());
  ASSERT_TRUE(PollUntil([&] { return tabletOpen_ == 1; }));
  const std::vector<uint8_t> last = Pattern(50000, 4);
  std::atomic<bool> blocked{false};
  // This writes on the same thread that reads afterwards, so the 50000 bytes have to fit between
  // the two sockets. A much larger amount would leave WriteAll waiting for a reader that never
  // starts.
  WriteAll(pcEnd.Get(), last, &blocked, true);  // the PC's end closes: its stream ends
  const std::vector<uint8_t> got = ReadAll(tabletEnd.Get(), last.size() + 1, false);
  EXPECT_TRUE(got == last) << got.size() << " of " << last.size() << " bytes";
  // The tablet's socket reads the end.
  EXPECT_TRUE(PollUntil([&] {
    char byte;
    // A socket at its end goes on returning 0, so asking again after ReadAll has seen the end is
    // no problem. MSG_DONTWAIT gives -1 as long as there is neither data nor an end.
    return ::recv(tabletEnd.Get(), &byte, 1, MSG_DONTWAIT) == 0;
  }));
}

TEST_F(BridgeTest, ADeclinedTunnelClosesTheSocketUnused) {
  // Set before Open, since the PC's side decides as soon as the request reaches it.
  decline_ = true;
  UniqueFd tabletEnd;
  Open(&tabletEnd);
  const char hello[] = "hello";
  // The decline may have come back and closed the bridge's end already: then the send fails.
  const ssize_t sent = ::send(tabletEnd.Get(), hello, sizeof hello, MSG_NOSIGNAL);
  ASSERT_TRUE(sent == static_cast<ssize_t>(sizeof hello) || (sent < 0 && (errno == EPIPE || errno == ECONNRESET)))
      << "send: " << sent << ", errno " << errno;
  pollfd pfd{tabletEnd.Get(), POLLIN, 0};
  ASSERT_EQ(::poll(&pfd, 1, 20000), 1) << "the declined tunnel left the socket open";
  char byte;
  // An orderly end, without an error and without a byte: nothing of what the tablet wrote comes
  // back.
  EXPECT_EQ(::recv(tabletEnd.Get(), &byte, 1, 0), 0);
  // The stream must not have been reported as open on its way to the end.
  EXPECT_EQ(tabletOpen_, 0);
  bool ended = false;
  signal_.Run([&] { ended = tabletBridges_.front()->Ended(); });
  EXPECT_TRUE(ended);
}

// The standalone server over the two streams: stream 0 carries its whole session (requests and
// answers, its keep-alive notifications, the key-lock state, CURSOR_ENTERED, the cursor and the
// sound packets, mixed as they come), stream 1 the screen.
TEST_F(BridgeTest, TheServersSessionRunsOnStreamZeroAndItsScreenOnStreamOne) {
  std::string why;
  const std::vector<test_media::Bytes> mp3 = test_media::EncodeTone(48000, 2, 1000, 1000, 1.0, 0.5f, &why);
  // The ten sound packets built below take three frames each, so 30 are needed.
  ASSERT_GE(mp3.size(), 30u) << why;
  UniqueFd tablet0, tablet1;
  Open(&tablet0, 0);
  Open(&tablet1, 1);
  UniqueFd pc0(TakePcEnd(0)), pc1(TakePcEnd(1));
  ASSERT_TRUE(pc0 && pc1);
  ASSERT_TRUE(PollUntil([&] { return tabletOpen_ == 2; }));

  fake_pc::PcOptions options;
  options.profile = Profile::kServer;
  options.keepAliveMs = 5;
  options.screenFrames = 12;
  // Out, in, out, in: two CURSOR_ENTERED among the cursor and sound packets. Outside the shown
  // area the server sends 0,0 and kind 255.
  for (int i = 0; i < 40; ++i) {
    // The pointer is outside for 0 to 4, inside for 5 to 14, outside for 15 to 24 and inside for
    // 25 to 39. That makes the two entries waited for below, and the last place has x = 10 + 39 =
    // 49, which is checked as lastX.
    const bool inside = (i >= 5 && i < 15) || i >= 25;
    options.cursor.push_back(inside ? fake_pc::CursorPlace{1, 10 + i, 20 + i, 1} : fake_pc::CursorPlace{0, 0, 0, 255});
  }
  // Starts at 0, 3, and so on up to 27, which gives 10 packets with 30 frames in all; both numbers
  // are checked at the end.
  for (size_t first = 0; first + 3 <= 30; first += 3) options.sound.push_back(test_media::Concat(mp3, first, 3));
  // The PC is only lent the descriptors. pc0 and pc1 are declared earlier, so they are closed
  // after it has been destroyed.
  fake_pc::ProfilePc pc(options, {pc0.Get(), pc1.Get()});

  fake_pc::LogSink log;
  TabletSim sim(log.Fn());
  // Profile, mode and decoders are set before the sockets are adopted, so that no packet can
  // arrive while the simulator would still judge it by other rules.
  sim.SetProfile(Profile::kServer);
  sim.SetTunnelMode(true);
  sim.SetResponseTimeout(10000);
  ASSERT_EQ(sim.EnableVideo(), TSIM_OK) << sim.LastError();
  ASSERT_EQ(sim.EnableCursor(), TSIM_OK);
  ASSERT_EQ(sim.EnableSound(), TSIM_OK) << sim.LastError();
  // From here on the simulator owns the tablet's sockets. The order of the two follows the
  // streams: 0 is CONTROL, 1 is DATA.
  ASSERT_EQ(sim.Adopt(VELMAR_PORT_TYPE_CONTROL, tablet0.Release()), TSIM_OK);
  ASSERT_EQ(sim.Adopt(VELMAR_PORT_TYPE_DATA, tablet1.Release()), TSIM_OK);

  uint32_t admission = 0;
  // The calls from here to Cancel are the session in its proper order; the list of requests that
  // the PC received is compared with it at the end.
  ASSERT_EQ(sim.Certify(&admission), TSIM_OK) << sim.LastError();
  VELMAR_RESPONSE_RESULT result{};
  ASSERT_EQ(sim.Confirm(CERTIFICATION_TYPE_AUTO, u"tablet", u"1234", &result), TSIM_OK) << sim.LastError();
  EXPECT_EQ(result.result, RESULT_SUCCESS);
  ASSERT_EQ(sim.SetDevice(DeviceInfo{}, &result), TSIM_OK) << sim.LastError();
  // Keep-alives run from SET_DEVICE on: the answers below come between them.
  ASSERT_EQ(sim.WaitKeepAlives(3, 10000), TSIM_OK) << sim.LastError();
  ServerInfo info;
  ASSERT_EQ(sim.GetSrvInfo(&info), TSIM_OK) << sim.LastError();
  EXPECT_TRUE(info.fromServer);
  ASSERT_EQ(sim.Sound(SOUND_INFO{1, 0}, &result), TSIM_OK) << sim.LastError();
  ASSERT_EQ(sim.Start(&result), TSIM_OK) << sim.LastError();
  EXPECT_EQ(result.result, RESULT_SUCCESS);

  EXPECT_EQ(sim.WaitFrames(12, 20000), TSIM_OK) << sim.LastError();
  EXPECT_EQ(sim.WaitCursorPackets(40, 20000), TSIM_OK) << sim.LastError();
  EXPECT_EQ(sim.WaitSoundPackets(10, 20000), TSIM_OK) << sim.LastError();
  EXPECT_EQ(sim.WaitCursorEntered(2, 20000), TSIM_OK) << sim.LastError();
  // Counted in frames, not packets: all three frames of each of the ten packets have to be found.
  EXPECT_EQ(sim.SoundStats().frames, 30u);
  EXPECT_EQ(sim.CursorStats().lastX, 49);
  EXPECT_EQ(sim.KeyLockChangeCount(), 1u);
  // Each packet went where it belongs: nothing was left over for a waiter.
  EXPECT_EQ(sim.QueuedPackets(VELMAR_PORT_TYPE_CONTROL), 0u);
  EXPECT_EQ(sim.QueuedPackets(VELMAR_PORT_TYPE_DATA), 0u);

  // The server answers CANCEL and closes both streams.
  ASSERT_EQ(sim.Cancel(&result), TSIM_OK) << sim.LastError();
  EXPECT_FALSE(sim.IsOpen(VELMAR_PORT_TYPE_CONTROL));
  EXPECT_FALSE(sim.IsOpen(VELMAR_PORT_TYPE_DATA));
  // Waited for before the requests are read, so that the list is complete and includes CANCEL.
  EXPECT_TRUE(pc.WaitEnded(10000));
  std::vector<uint16_t> requests;
  for (const std::vector<uint8_t>& packet : pc.Received()) {
    VELMAR_HEADER header{};
    VelmarReadHeader(packet.data(), packet.size(), &header);
    requests.push_back(header.minor_type);
  }
  // Exactly one request of each kind in the order of the calls: a request repeated, or sent
  // without being asked for, would show here.
  EXPECT_EQ(requests, (std::vector<uint16_t>{VELMAR_MINOR_CERTIFICATION, VELMAR_MINOR_CONFIRMATION,
                                             VELMAR_MINOR_SET_DEVICE, VELMAR_MINOR_GET_SRV_INFO, VELMAR_MINOR_SOUND,
                                             VELMAR_MINOR_START, VELMAR_MINOR_CANCEL}));
  std::lock_guard lock(log.mutex);
  EXPECT_EQ(sim.ViolationCount(), 0u) << (sim.Violations().empty() ? "" : sim.Violations().front());
}

// ------------------------------------------------------------------------------------------
// The simulator with only a CONTROL and a DATA connection, as over the tunnel.

TEST(TunnelMode, TheControlConnectionCarriesCursorSoundAndInput) {
  std::string why;
  const std::vector<test_media::Bytes> mp3 = test_media::EncodeTone(48000, 2, 440, 1000, 0.2, 0.5f, &why);
  ASSERT_FALSE(mp3.empty()) << why;
  const test_media::Bytes cursor = test_media::Packet(VELMAR_MAJOR_DATA, VELMAR_DATA_CUR_POSITION,
                                                      test_media::CursorPosition(1, 10, 20, 0));
  const test_media::Bytes sound =
      test_media::Packet(VELMAR_MAJOR_DATA, VELMAR_DATA_SOUND, test_media::Concat(mp3, 0, 2));
  // The same two packets are sent in both modes, so a difference in what becomes of them can only
  // come from the mode.
  for (const bool tunnel : {true, false}) {
    SCOPED_TRACE(tunnel ? "tunnel mode" : "Wi-Fi mode");
    TabletSim sim([](const std::string&) {});
    ASSERT_EQ(sim.EnableCursor(), TSIM_OK);
    ASSERT_EQ(sim.EnableSound(), TSIM_OK) << sim.LastError();
    sim.SetTunnelMode(tunnel);
    UniqueFd pc, tablet;
    // A plain socket pair stands for the connection. What is tested is how the simulator sorts
    // packets, which needs neither ICE nor a bridge.
    ASSERT_TRUE(TunnelBridge::MakePair(&pc, &tablet));
    ASSERT_EQ(sim.Adopt(VELMAR_PORT_TYPE_CONTROL, tablet.Release()), TSIM_OK);
    ASSERT_TRUE(fake_pc::WriteAll(pc.Get(), cursor));
    ASSERT_TRUE(fake_pc::WriteAll(pc.Get(), sound));
    if (tunnel) {
      // The wait shows that the packets were taken as cursor and sound, and the empty queue that
      // they were not kept for a waiter as well.
      EXPECT_EQ(sim.WaitCursorPackets(1, 10000), TSIM_OK) << sim.LastError();
      EXPECT_EQ(sim.WaitSoundPackets(1, 10000), TSIM_OK) << sim.LastError();
      EXPECT_EQ(sim.QueuedPackets(VELMAR_PORT_TYPE_CONTROL), 0u);
    } else {
      // Over Wi-Fi they have connections of their own: on CONTROL they are only queued.
      EXPECT_TRUE(PollUntil([&] { return sim.QueuedPackets(VELMAR_PORT_TYPE_CONTROL) == 2; }));
      // Looked at only after both packets are in the queue; earlier, a zero could simply mean that
      // they had not arrived yet.
      EXPECT_EQ(sim.CursorStats().packets, 0u);
      EXPECT_EQ(sim.SoundStats().packets, 0u);
    }
    EXPECT_EQ(sim.ViolationCount(), 0u);
    // The input follows the mode: the tunnel has no HID connection.
    EXPECT_EQ(sim.InputConnection(), tunnel ? VELMAR_PORT_TYPE_CONTROL : VELMAR_PORT_TYPE_HID);
    if (tunnel) {
      ASSERT_EQ(sim.SendRpMouse(0, 1, 2, 0), TSIM_OK);
      VELMAR_HEADER header{};
      std::vector<uint8_t> payload;
      // Read at the PC's end of the CONTROL pair, so this shows where the input really went and
      // not just what InputConnection() says.
      ASSERT_TRUE(fake_pc::ReadPacket(pc.Get(), &header, &payload));
      EXPECT_EQ(header.minor_type, VELMAR_DATA_RP_MOUSE_INPUT);
    }
    sim.Drop();
  }
}

// Stream 0 carries packets of several writers: one packet cut by another (two writers without
// a lock) is a violation, not a cursor position.
TEST(TunnelMode, APacketCutByAnotherOnStreamZeroIsAViolation) {
  const test_media::Bytes cursor = test_media::Packet(VELMAR_MAJOR_DATA, VELMAR_DATA_CUR_POSITION,
                                                      test_media::CursorPosition(1, 10, 20, 0));
  const test_media::Bytes keepAlive = test_media::Packet(VELMAR_MAJOR_NOTIFICATION, VELMAR_NOTIFICATION_SRV_CHECKCONNECTION, {});
  struct Case {
    const char* what;
    test_media::Bytes bytes;
    bool violation;
  };
  // The keep-alive is put in after the first 15 bytes of the cursor packet. No byte is missing or
  // changed, only the order is that of two writers who got in each other's way.
  test_media::Bytes cut(cursor.begin(), cursor.begin() + 15);
  cut.insert(cut.end(), keepAlive.begin(), keepAlive.end());
  cut.insert(cut.end(), cursor.begin() + 15, cursor.end());
  const Case cases[] = {
      {"whole, one after the other", test_media::Concat({cursor, keepAlive, cursor}, 0, 3), false},
      {"a keep-alive inside a cursor packet", cut, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TabletSim sim([](const std::string&) {});
    // The keep-alives belong to the server's side of the protocol, so the simulator is set to that
    // profile before anything arrives.
    sim.SetProfile(Profile::kServer);
    sim.SetTunnelMode(true);
    ASSERT_EQ(sim.EnableCursor(), TSIM_OK);
    UniqueFd pc, tablet;
    ASSERT_TRUE(TunnelBridge::MakePair(&pc, &tablet));
    ASSERT_EQ(sim.Adopt(VELMAR_PORT_TYPE_CONTROL, tablet.Release()), TSIM_OK);
    ASSERT_TRUE(fake_pc::WriteAll(pc.Get(), c.bytes));
    // A keep-alive after it: once it is counted, everything before it was judged.
    ASSERT_TRUE(fake_pc::WriteAll(pc.Get(), keepAlive));
    // The whole sequence holds one keep-alive, and with the one written after it that makes 2. In
    // the cut sequence the inner one is not relied on, so a single one is enough. That one being
    // counted also shows that the simulator finds its way back to the packets after the violation.
    const uint64_t keepAlives = c.violation ? 1 : 2;
    EXPECT_TRUE(PollUntil([&] { return sim.KeepAlives() >= keepAlives; }));
    if (c.violation) {
      EXPECT_GT(sim.ViolationCount(), 0u);
    } else {
      EXPECT_EQ(sim.ViolationCount(), 0u);
      // Both cursor packets around the keep-alive count, so it took nothing from its neighbours.
      EXPECT_EQ(sim.CursorStats().packets, 2u);
      EXPECT_EQ(sim.KeepAlives(), 2u);
    }
    sim.Drop();
  }
}

// ------------------------------------------------------------------------------------------
// The signalling thread.

TEST(TunnelSignalThread, RunsTasksInOrderAndDropsThemAfterStop) {
  // Three promises that the link, the bridges and the fixtures build on: tasks run in the order
  // they were posted, Run returns after its task is done, and nothing runs once the thread has
  // stopped.
  SignalThread thread;
  ASSERT_EQ(thread.Start(), TSIM_OK);
  std::vector<int> order;
  for (int i = 0; i < 1000; ++i) {
    // The vector needs no lock: only tasks of the one thread write to it, and the test reads it
    // after Run has returned.
    thread.Post([&order, i] { order.push_back(i); });
  }
  // An empty task is enough as a barrier: it is queued behind the thousand others, so when it is
  // done they are too.
  thread.Run([] {});
  // Fatal, because the loop below reads a thousand elements.
  ASSERT_EQ(order.size(), 1000u);
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(order[static_cast<size_t>(i)], i);
  bool nested = false;
  // Called from the signalling thread itself, Run has to carry out the task at once. If it queued
  // the task and waited, the thread would wait for itself for ever.
  thread.Run([&] { thread.Run([&] { nested = true; }); });
  EXPECT_TRUE(nested);
  thread.Stop();
  bool ran = false;
  // After Stop a posted task is dropped without a word, while Run says so by returning false
  // instead of waiting for a thread that is gone.
  thread.Post([&] { ran = true; });
  EXPECT_FALSE(thread.Run([&] { ran = true; }));
  EXPECT_FALSE(ran);
}

}  // namespace
