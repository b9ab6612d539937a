// What the tunnel library's tests share: one private XMPP server per program, the library
// signed in to it as "alice@localhost/zelnor" with the test password, the window it posts to,
// and tablets of the same account (tests/fixtures/tunnel_tablet).
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "prosody_server.h"
#include "qvxmpp_socket.h"
#include "srv_test_util.h"
#include "tunnel_tablet.h"
#include "wait_until.h"

namespace tunnel_test {

using namespace std::chrono_literals;
using srv_test::RecordingPoster;
using zelnor_test::WaitUntil;

inline constexpr const char* kAccount = "alice@localhost";
inline constexpr const char* kPcJid = "alice@localhost/zelnor";

// The user information the server fills: 1, 2, 1, 0, Windows 6.1, flags 0x0B, "TESTPC".
inline __QVXMPP_USER_INFO TestUserInfo(const char* name = "TESTPC") {
  __QVXMPP_USER_INFO info{};
  info.product = 1;
  const uint8_t bytes[6] = {2, 1, 0, 6, 1, 0x0B};
  std::memcpy(info.bytes, bytes, sizeof(bytes));
  std::memcpy(info.computerName, name, std::min(std::strlen(name), sizeof(info.computerName)));
  return info;
}

// The posted records of one message number, in order (they stay owned by the poster's list).
template <typename Record>
std::vector<const Record*> RecordsOf(const std::vector<RecordingPoster::Posted>& posted, UINT message) {
  std::vector<const Record*> out;
  for (const auto& p : posted)
    if (p.message == message) out.push_back(dynamic_cast<const Record*>(p.record.get()));
  return out;
}

// The states posted so far, in order.
inline std::vector<int> States(const std::vector<RecordingPoster::Posted>& posted) {
  std::vector<int> states;
  for (const auto* r : RecordsOf<__QVXMPP_SIGNAL_INFO>(posted, UM_QVXMPP_STATE_CHANGE)) states.push_back(r->value);
  return states;
}

class TunnelTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    google_test::RunGlibLoopOnce();
    server_ = std::make_unique<zelnor::testing::ProsodyServer>();
    ASSERT_EQ(server_->Start(), 0) << server_->Log();
    google_test::SetPcEnvironment(server_->Port(), server_->CaFile());
  }
  static void TearDownTestSuite() { server_.reset(); }

  void SetUp() override {
    if (!server_ || !server_->Started()) GTEST_SKIP() << "no XMPP server";
  }

  // The library logs in with the test password and reaches state 3.
  void LogInPc(const char* name = "TESTPC") {
    ASSERT_EQ(pc_.Initialize(&window_), 1);
    const __QVXMPP_USER_INFO info = TestUserInfo(name);
    ASSERT_EQ(pc_.SetUserInfo(&info), 1);
    ASSERT_EQ(pc_.GoogleLogin(kAccount, zelnor::testing::ProsodyServer::kPassword), 1);
    ASSERT_TRUE(WaitForState(QVXMPP_STATE_OPEN)) << ::testing::PrintToString(States(Seen()));
  }

  bool WaitForState(int state) {
    return WaitUntil([&] {
      for (int s : States(Seen()))
        if (s == state) return true;
      return false;
    }, 20s);
  }

  // A tablet of the same account, signed in and aware of the PC.
  std::unique_ptr<google_test::TunnelTablet> SignInTablet(const std::string& resource = "tablet") {
    auto tablet = std::make_unique<google_test::TunnelTablet>();
    google_test::TabletAccount account;
    account.resource = resource;
    account.port = server_->Port();
    account.caFile = server_->CaFile();
    account.token = zelnor::testing::ProsodyServer::kToken;
    EXPECT_TRUE(tablet->SignIn(account)) << tablet->Error();
    EXPECT_EQ(tablet->WaitForPc(), kPcJid);
    return tablet;
  }

  // Everything posted so far, in order (test thread only).
  const std::vector<RecordingPoster::Posted>& Seen() {
    for (auto& p : window_.Take()) seen_.push_back(std::move(p));
    return seen_;
  }
  size_t CountSeen(UINT message) {
    size_t n = 0;
    for (const auto& p : Seen()) n += p.message == message;
    return n;
  }
  bool WaitForCount(UINT message, size_t count, std::chrono::milliseconds limit = 20s) {
    return WaitUntil([&] { return CountSeen(message) >= count; }, limit);
  }

  static inline std::unique_ptr<zelnor::testing::ProsodyServer> server_;
  std::vector<RecordingPoster::Posted> seen_;
  RecordingPoster window_;
  QVXmppSocket pc_;  // after window_: deinitialised before the window goes
};

}  // namespace tunnel_test
