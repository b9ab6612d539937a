// The Google client's connect and disconnect on their own, without a tunnel behind them (no
// XMPP client exists): the state changes as one step against racing callers, readers that are
// never revived nor left behind, sends through records that are no longer the client's, STOP.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "core_test_util.h"
#include "google_test_util.h"
#include "zelnorcore.h"
#include "zelnorcore_air.h"
#include "zelnorcore_google.h"
#include "zelnorcore_packet.h"
#include "zelnorcore_processor.h"
#include "zelnorcore_send.h"
#include "zelnorcore_socket.h"

namespace google_test {
namespace {

using core_test::CountStops;
using core_test::Eventually;

int ReadersRunning() {
  std::lock_guard<RankedMutex> lock(Global.GoogleThreadsMutex);
  int n = 0;
  for (const auto& reader : Global.GoogleReaders) n += reader->Thread.Running() && reader->Run;
  return n;
}

bool ControlPortListens() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  dst.sin_port = htons(VelmarPortOfType(VELMAR_PORT_TYPE_CONTROL));
  inet_pton(AF_INET, "127.0.0.1", &dst.sin_addr);
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) == 0;
  close(fd);
  return ok;
}

class GoogleGlue : public ::testing::Test {
 protected:
  void SetUp() override {
    core_test::WithoutHelperService();
    {
      std::lock_guard<std::mutex> lock(core_test::notiMutex);
      core_test::notifications.clear();
    }
    ASSERT_EQ(ZelnorCore_Startup(), 0);
    ZelnorLibRegisterNotification(core_test::Record);
    ASSERT_EQ(ZelnorCore_Google_ClientContext_Create(), 0);
    client_ = ZelnorCore_Google_Client();
    ASSERT_TRUE(client_);
  }
  void TearDown() override {
    ZelnorCore_Google_ClientContext_Remove(client_);
    ZelnorCore_Cleanup();
    EXPECT_EQ(ZelnorCore_Google_WaitThreads(10000), 0);
    EXPECT_EQ(CountThreadsNamed("ZelnorG"), 0);
  }
  ClientPtr client_;
};

TEST_F(GoogleGlue, TheGoogleClientIsListedAndWaits) {
  EXPECT_EQ(client_->ClientNetworkType, CLIENT_NETWORK_GOOGLE);
  EXPECT_EQ(client_->ClientState, CLIENT_STATE_INITIALIZING);
  EXPECT_EQ(ZelnorCore_Client_Find(client_->ClientID), client_);
  // At most one exists.
  EXPECT_EQ(ZelnorCore_Google_ClientContext_Create(), 0);
  EXPECT_EQ(ZelnorCore_Google_Client(), client_);
}

TEST_F(GoogleGlue, ConnectActsOnlyOnAWaitingClient) {
  ZelnorCore_Google_ClientContext_Connect(client_);
  ASSERT_EQ(client_->ClientState, CLIENT_STATE_READY);
  const ConnectionPtr first[2] = {client_->TunnelStream[0].load(), client_->TunnelStream[1].load()};
  ASSERT_TRUE(first[0] && first[1]);
  EXPECT_TRUE(Eventually([] { return ReadersRunning() == 2; }));
  // A third stream opening on a READY client changes nothing: same records, two readers.
  ZelnorCore_Google_ClientContext_Connect(client_);
  EXPECT_EQ(client_->TunnelStream[0].load(), first[0]);
  EXPECT_EQ(client_->TunnelStream[1].load(), first[1]);
  EXPECT_EQ(ReadersRunning(), 2);
  EXPECT_TRUE(Eventually([] { return CountThreadsNamed("ZelnorGReader") == 2; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(CountThreadsNamed("ZelnorGReader"), 2);
}

TEST_F(GoogleGlue, RacingDisconnectsDisconnectOnce) {
  for (int round = 0; round < 20; ++round) {
    ZelnorCore_Google_ClientContext_Connect(client_);
    ASSERT_EQ(client_->ClientState, CLIENT_STATE_READY) << round;
    client_->Admitted = 1;
    client_->ConfirmationFlag = 1;
    std::atomic<bool> go{false};
    std::vector<std::thread> callers;
    for (int i = 0; i < 4; ++i)
      callers.emplace_back([&, i] {
        while (!go) std::this_thread::yield();
        if (i % 2) ZelnorCore_Google_ClientContext_Disconnect(client_);
        else ZelnorCore_Socket_DisconnectAll();
      });
    go = true;
    for (auto& t : callers) t.join();
    EXPECT_EQ(client_->ClientState, CLIENT_STATE_INITIALIZING);
    const int32_t id = client_->ClientID;
    // Delivered by the notification thread: wait for it.
    EXPECT_TRUE(Eventually([id, round] { return CountStops(id) >= round + 1; })) << round;
    // Admitted afresh next time; no record left to send through.
    EXPECT_EQ(client_->Admitted, 0);
    EXPECT_EQ(client_->ConfirmationFlag, 0);
    EXPECT_FALSE(client_->TunnelStream[0]);
    EXPECT_FALSE(client_->TunnelStream[1]);
  }
  EXPECT_TRUE(Eventually([] { return CountThreadsNamed("ZelnorGReader") == 0; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(CountStops(client_->ClientID), 20);
}

TEST_F(GoogleGlue, AQuickReconnectNeverRevivesTheStoppedReaders) {
  for (int round = 0; round < 50; ++round) {
    ZelnorCore_Google_ClientContext_Connect(client_);
    ZelnorCore_Google_ClientContext_Disconnect(client_);
  }
  ZelnorCore_Google_ClientContext_Connect(client_);
  // Only the last connection's two readers are left.
  EXPECT_TRUE(Eventually([] { return CountThreadsNamed("ZelnorGReader") == 2; }));
  EXPECT_EQ(ReadersRunning(), 2);
  ZelnorCore_Google_ClientContext_Disconnect(client_);
  EXPECT_TRUE(Eventually([] { return CountThreadsNamed("ZelnorG") == 0; }));
  // Ended threads are joined as new ones come: the handles do not pile up. Under load some
  // cleanups were still running at the last disconnect; one more round joins them all.
  ZelnorCore_Google_ClientContext_Connect(client_);
  ZelnorCore_Google_ClientContext_Disconnect(client_);
  EXPECT_TRUE(Eventually([] { return CountThreadsNamed("ZelnorG") == 0; }));
  std::lock_guard<RankedMutex> lock(Global.GoogleThreadsMutex);
  EXPECT_LE(Global.GoogleCleanupThreads.size(), 2u);
  EXPECT_LE(Global.GoogleReaders.size(), 4u);
}

// STOP over the tunnel: a started tablet is READY again with its streams and readers; one that
// was disconnected meanwhile stays disconnected.
struct StopCase {
  const char* name;
  bool disconnectedFirst;
  int32_t state;
  int readers;
};

class StopOverTheTunnel : public GoogleGlue, public ::testing::WithParamInterface<StopCase> {};

TEST_P(StopOverTheTunnel, KeepsTheClientListed) {
  ZelnorCore_Google_ClientContext_Connect(client_);
  client_->ClientState = CLIENT_STATE_CONNECTED;
  const ConnectionPtr control = client_->TunnelStream[0].load();
  if (GetParam().disconnectedFirst) ZelnorCore_Google_ClientContext_Disconnect(client_);
  ZelnorCore_Socket_VelmarPacketProccessor(VELMAR_MAJOR_REQUEST, VELMAR_MINOR_STOP, client_, control, nullptr, 0);
  EXPECT_EQ(client_->ClientState, GetParam().state);
  EXPECT_EQ(ZelnorCore_Client_Find(client_->ClientID), client_);
  const int readers = GetParam().readers;
  EXPECT_TRUE(Eventually([readers] { return CountThreadsNamed("ZelnorGReader") == readers; }));
  EXPECT_EQ(static_cast<bool>(client_->TunnelStream[1]), !GetParam().disconnectedFirst);
}

INSTANTIATE_TEST_SUITE_P(Cases, StopOverTheTunnel,
                         ::testing::Values(StopCase{"Started", false, CLIENT_STATE_READY, 2},
                                           StopCase{"DisconnectedMeanwhile", true, CLIENT_STATE_INITIALIZING, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(GoogleGlue, ASendThroughARecordOfAnEarlierConnectionFails) {
  ZelnorCore_Google_ClientContext_Connect(client_);
  const ConnectionPtr old = client_->TunnelStream[0].load();
  ZelnorCore_Google_ClientContext_Disconnect(client_);
  ZelnorCore_Google_ClientContext_Connect(client_);
  ASSERT_NE(client_->TunnelStream[0].load(), old);
  uint8_t* packet = ZelnorCore_Socket_GetVelmarHeader(VELMAR_MAJOR_RESPONSE, VELMAR_MINOR_CHKCONNECTION, 0);
  ASSERT_NE(packet, nullptr);
  EXPECT_EQ(ZelnorCore_Google_StreamWrite(client_, old, packet, VELMAR_HEADER_SIZE), -1);
  EXPECT_EQ(ZelnorCore_Socket_SendPacket_Sync(packet, old, client_), -24);
  // The asynchronous send takes the packet and releases it, written or not.
  EXPECT_EQ(ZelnorCore_Socket_SendPacket_Async(packet, client_, old), -24);
  // Signed out, the current records fail the same way.
  uint8_t* another = ZelnorCore_Socket_GetVelmarHeader(VELMAR_MAJOR_RESPONSE, VELMAR_MINOR_CHKCONNECTION, 0);
  EXPECT_EQ(ZelnorCore_Socket_SendPacket_Async(another, client_, client_->TunnelStream[0].load()), -24);
}

TEST_F(GoogleGlue, TheCleanUpReopensTheAcceptorsOnlyWhileTheCoreRuns) {
  ZelnorCore_Google_ClientContext_Connect(client_);
  ASSERT_EQ(ZelnorCore_Air_CloseAcceptor(), 0);
  ASSERT_FALSE(ControlPortListens());
  ZelnorCore_Google_ClientContext_Disconnect(client_);
  EXPECT_TRUE(Eventually([] { return ControlPortListens(); }));

  ZelnorCore_Google_ClientContext_Connect(client_);
  // Shutdown disconnects after the core is marked stopped and its acceptors are closed.
  ZelnorCore_Cleanup();
  EXPECT_EQ(CountThreadsNamed("ZelnorG"), 0);
  EXPECT_FALSE(ControlPortListens());
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(ControlPortListens());
}

}  // namespace
}  // namespace google_test
