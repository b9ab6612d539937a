// Close from another thread while stanzas flow both ways (run under TSan too).
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "client_test_util.h"
#include "prosody_server.h"
#include "xmpp_client.h"

namespace zxmpp {
namespace {

using testing::LocalSettings;
using testing::PollUntil;
using testing::SerialDispatcher;
using zelnor::testing::ProsodyServer;

TEST(ClientRace, CloseFromAnotherThreadWhileStanzasFlow) {
  ProsodyServer server;
  ASSERT_EQ(server.Start(), 0) << server.Log();
  SerialDispatcher loop;
  Client sender(loop.Dispatcher()), receiver(loop.Dispatcher());
  // Atomic because the callbacks write them on the loop's thread while the test's thread polls
  // them.
  std::atomic<int> received{0}, replies{0}, senderCloses{0};
  std::atomic<bool> senderOpen{false}, receiverOpen{false};
  sender.OnStateChange = [&](State s) {
    if (s == State::Open) senderOpen = true;
    if (s == State::Closed) ++senderCloses;
  };
  receiver.OnStateChange = [&](State s) {
    if (s == State::Open) receiverOpen = true;
  };
  receiver.OnStanza = [&](const Element& stanza) {
    if (stanza.name == "message") ++received;
  };
  const auto settings = [&](const char* resource) {
    return LocalSettings(server.Port(), server.CaFile(), ClientSettings::Auth::Token, ProsodyServer::kToken, resource);
  };
  ASSERT_EQ(sender.Connect(settings("sender")), 0);
  ASSERT_EQ(receiver.Connect(settings("receiver")), 0);
  ASSERT_TRUE(PollUntil([&] { return senderOpen && receiverOpen; }));

  std::atomic<bool> stop{false};
  // Run by two threads at once on the same sender. The message goes to the receiver's full
  // address; the ping has no "to", so the server itself answers it.
  auto pump = [&] {
    Element message("message", kNsClient);
    message.SetAttr("to", "alice@localhost/receiver");
    message.AddTextChild("body", "x");
    Element ping("iq", kNsClient);
    ping.SetAttr("type", "get");
    ping.AddChild(Element("ping", "urn:xmpp:ping"));
    while (!stop) {
      // Once the sender is closed Send returns false and the pump ends by itself; stop is the
      // second way out.
      if (!sender.Send(message)) break;
      sender.SendIq(ping, [&](const Element&) { ++replies; });
      std::this_thread::yield();
    }
  };
  std::thread a(pump), b(pump);
  // Traffic must be flowing in both directions before the close, or the race under test wouldn't
  // take place.
  ASSERT_TRUE(PollUntil([&] { return received >= 50 && replies >= 5; }));
  // The two closers compete with each other as well as with the pumps, which are stopped only
  // after CLOSED was seen.
  std::thread closer1([&] { sender.Close(); });
  std::thread closer2([&] { sender.Close(); });
  closer1.join();
  closer2.join();
  ASSERT_TRUE(PollUntil([&] { return senderCloses > 0; }));
  stop = true;
  a.join();
  b.join();
  EXPECT_FALSE(sender.Send(Element("presence", kNsClient)));
  // Runs whatever is still queued, so a second CLOSED would be counted before the check.
  loop.Drain();
  EXPECT_EQ(senderCloses, 1);
  EXPECT_EQ(sender.GetCloseReason(), CloseReason::LoggedOut);
  receiver.Close();
}

}  // namespace
}  // namespace zxmpp
