// What the tunnel tests share: a private XMPP server, the core signed in to it as
// "alice@localhost/zelnor", tunnel tablets of the same (or another) account, and the steps of
// connecting and admitting a tablet over the tunnel.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core_test_util.h"
#include "google_test_util.h"
#include "prosody_server.h"
#include "tunnel_tablet.h"
#include "velmar/velmar_protocol.h"
#include "zelnorcore.h"
#include "zelnorcore_client.h"
#include "zelnorcore_google.h"

namespace google_test {

// The server, the core's environment and the tablets of one test.
class TunnelHarness {
 public:
  // Starts the server (once per test program) and points the core at it.
  static void StartServer() {
    RunGlibLoopOnce();
    if (!server_) {
      server_ = std::make_unique<zelnor::testing::ProsodyServer>();
      ASSERT_EQ(server_->Start(), 0) << server_->Log();
    }
    SetPcEnvironment(server_->Port(), server_->CaFile());
  }
  static void StopServer() { server_.reset(); }

  void ClearNotifications() {
    std::lock_guard<std::mutex> lock(core_test::notiMutex);
    core_test::notifications.clear();
  }

  // The core signs in and the Google client waits for a tablet.
  void SignInPc() {
    const size_t before = CountNotifications(ZELNOR_NOTI_TYPE_GOOGLE, ZELNOR_NOTI_SUBTYPE_GOOGLE_LOGIN_SUCCESS);
    ASSERT_EQ(ZelnorLibGoogleOAuth2Login(kAccount, kToken), 0);
    ASSERT_TRUE(core_test::Eventually(
        [before] {
          return CountNotifications(ZELNOR_NOTI_TYPE_GOOGLE, ZELNOR_NOTI_SUBTYPE_GOOGLE_LOGIN_SUCCESS) == before + 1;
        },
        30s))
        << "no LOGIN_SUCCESS; notifications: " << CountNotifications(ZELNOR_NOTI_TYPE_GOOGLE,
                                                                    ZELNOR_NOTI_SUBTYPE_GOOGLE_LOGIN_ERROR)
        << " LOGIN_ERROR";
    ASSERT_TRUE(ZelnorCore_Google_Client());
  }

  std::unique_ptr<TunnelTablet> NewTablet(const std::string& resource = "tablet", const std::string& user = "alice") {
    auto tablet = std::make_unique<TunnelTablet>();
    TabletAccount account;
    account.user = user;
    account.resource = resource;
    account.port = server_->Port();
    account.caFile = server_->CaFile();
    EXPECT_TRUE(tablet->SignIn(account)) << tablet->Error();
    return tablet;
  }

  static int32_t GoogleState() {
    const ClientPtr client = ZelnorCore_Google_Client();
    return client ? client->ClientState.load() : -1;
  }

  // Opens streams 0 and 1 in the tablet's slots first and first + 1; the Google client READY.
  void OpenBoth(TunnelTablet& tablet, const std::string& pcJid, int first = 0) {
    tablet.Open(first, pcJid, Description(0));
    tablet.Open(first + 1, pcJid, Description(1));
    ASSERT_TRUE(tablet.WaitOpen(first)) << tablet.Error();
    ASSERT_TRUE(tablet.WaitOpen(first + 1)) << tablet.Error();
    ASSERT_TRUE(core_test::Eventually([] { return GoogleState() == CLIENT_STATE_READY; }, 20s));
  }

  // The admission exchange on the control stream with the code 1234 (admitted without asking).
  void Admit(TunnelTablet& tablet, int slot = 0) {
    tablet_sim::Packet response;
    ASSERT_TRUE(tablet.Exchange(slot, VELMAR_MINOR_CERTIFICATION, {}, &response));
    ASSERT_EQ(response.payload.size(), sizeof(uint32_t));
    EXPECT_EQ(VelmarLoad<uint32_t>(response.payload.data()), 1u);  // automatic admission on
    CONFIRMATION_INFO info;
    std::memset(&info, 0, sizeof info);
    info.certificationType = CERTIFICATION_TYPE_AUTO;
    info.nameLength =
        static_cast<uint32_t>(VelmarPutText(info, VELMAR_TEXT(CONFIRMATION_INFO, deviceName), u"tunnel tablet"));
    info.codeLength = static_cast<uint32_t>(VelmarPutText(info, VELMAR_TEXT(CONFIRMATION_INFO, connectionCode), u"1234"));
    ASSERT_TRUE(tablet.Exchange(slot, VELMAR_MINOR_CONFIRMATION, RecordBytes(info), &response));
    EXPECT_EQ(ResultOf(response).result, RESULT_SUCCESS);
    ASSERT_TRUE(core_test::Eventually([] {
      const ClientPtr client = ZelnorCore_Google_Client();
      return client && client->Admitted;
    }));
  }

  static zelnor::testing::ProsodyServer& Server() { return *server_; }

  // A tablet of the account that found the PC; owned by the harness.
  TunnelTablet& Tablet(const std::string& resource = "tablet", const std::string& user = "alice") {
    tablets_.push_back(NewTablet(resource, user));
    TunnelTablet& tablet = *tablets_.back();
    pcJid_ = tablet.WaitForPc();
    EXPECT_EQ(pcJid_, std::string(kAccount) + "/zelnor");
    return tablet;
  }
  // A tablet of another account (it does not see the PC's presence).
  TunnelTablet& Stranger(const std::string& user) { return *tablets_.emplace_back(NewTablet("tablet", user)); }

  // A tablet with both streams open, READY and admitted.
  TunnelTablet& ConnectedTablet() {
    TunnelTablet& tablet = Tablet();
    OpenBoth(tablet, pcJid_);
    Admit(tablet);
    return tablet;
  }

  static ClientPtr Google() { return ZelnorCore_Google_Client(); }

  // The core started and signed in (after the caller's own environment).
  void StartCoreSignedIn() {
    ASSERT_NO_FATAL_FAILURE(StartServer());
    ClearNotifications();
    ASSERT_EQ(ZelnorCore_Startup(), 0);
    ZelnorLibRegisterNotification(core_test::Record);
    ASSERT_EQ(core_test::AdmitWithCode1234(), 0);
    ASSERT_NO_FATAL_FAILURE(SignInPc());
  }
  // Tablets gone, signed out, core stopped: no tunnel thread is left.
  void StopAll() {
    tablets_.clear();
    ZelnorLibGoogleLogout();
    ZelnorCore_Cleanup();
    EXPECT_EQ(CountThreadsNamed("ZelnorG"), 0);
  }

 protected:
  std::vector<std::unique_ptr<TunnelTablet>> tablets_;
  std::string pcJid_;

 private:
  static inline std::unique_ptr<zelnor::testing::ProsodyServer> server_;
};

}  // namespace google_test
