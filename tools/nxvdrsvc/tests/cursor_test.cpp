// nxvdrsvc's cursor exchange with scripted answers, asked through the named objects as the
// core asks. No X server here: the pointer path must refuse, not answer garbage.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "cursor_peer.h"

namespace {

using nxvdrsvc_test::AskCursor;
using nxvdrsvc_test::CursorReply;
using nxvdrsvc_test::ServicePeer;

constexpr uint32_t kAnswerMs = 5000;  // generous: a loaded machine
constexpr uint32_t kSilenceMs = 400;  // how long "no answer" is watched for

class SvcCursor : public ::testing::Test {
 protected:
  void SetUp() override {
    unsetenv("DISPLAY");  // the daemon inherits it
    ASSERT_TRUE(svc_.Start());
  }
  ServicePeer svc_;
};

TEST_F(SvcCursor, ScriptedValuesAreAnsweredExactlyAndFollowEachChange) {
  struct Case {
    const char* request;
    CursorReply want;
  };
  const Case cases[] = {
      {"SECURE-CURSOR 100 200 0x10003", {100, 200, 1, 0x10003}},  // flags default: showing
      {"SECURE-CURSOR -1280 -5 65539 0", {-1280, -5, 0, 65539}},  // left of the primary, hidden
      {"SECURE-CURSOR 2147483647 -2147483648 4294967295 3", {2147483647, INT32_MIN, 3, 0xFFFFFFFFu}},
      {"SECURE-CURSOR 0 0 0X1000b", {0, 0, 1, 0x1000B}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    ASSERT_EQ(svc_.Ask(c.request), "OK 0\n");
    std::string why;
    const auto got = AskCursor(kAnswerMs, &why);
    ASSERT_TRUE(got) << why;
    EXPECT_EQ(got->x, c.want.x);
    EXPECT_EQ(got->y, c.want.y);
    EXPECT_EQ(got->flags, c.want.flags);
    EXPECT_EQ(got->handle, c.want.handle);
  }
  const auto counts = svc_.Status();
  EXPECT_EQ(counts.requests, std::size(cases));
  EXPECT_EQ(counts.answered, std::size(cases));
}

TEST_F(SvcCursor, MalformedRequestsAreRefusedAndKeepThePreviousAnswer) {
  ASSERT_EQ(svc_.Ask("SECURE-CURSOR 7 8 9"), "OK 0\n");
  const char* bad[] = {
      "SECURE-CURSOR 1 2",         "SECURE-CURSOR a 2 3",       "SECURE-CURSOR 1 2 0xZZ",
      "SECURE-CURSOR 1 2 3 4 5",   "SECURE-CURSOR 1 2 -3",      "SECURE-CURSOR 1 2 4294967296",
      "SECURE-CURSOR 3000000000 2 3", "SECURE-CURSOR-HANG now", "SECURE-CURSOR-OFF 1",
  };
  for (const char* request : bad) {
    EXPECT_EQ(svc_.Ask(request).rfind("ERR ", 0), 0u) << request;
  }
  std::string why;
  const auto got = AskCursor(kAnswerMs, &why);
  ASSERT_TRUE(got) << why;
  EXPECT_EQ(got->x, 7);
  EXPECT_EQ(got->y, 8);
  EXPECT_EQ(got->handle, 9u);
}

// A service that never answers is what the core's bounded wait is for; the hung request must
// not leave a late END that a later request would take for its own.
TEST_F(SvcCursor, HangTakesRequestsWithoutAnsweringUntilValuesAreSetAgain) {
  ASSERT_EQ(svc_.Ask("SECURE-CURSOR-HANG"), "OK 0\n");
  EXPECT_FALSE(AskCursor(kSilenceMs));
  EXPECT_FALSE(AskCursor(kSilenceMs));
  auto counts = svc_.Status();
  EXPECT_EQ(counts.requests, 2u);
  EXPECT_EQ(counts.answered, 0u);

  ASSERT_EQ(svc_.Ask("SECURE-CURSOR 11 12 0x10003"), "OK 0\n");
  std::string why;
  const auto got = AskCursor(kAnswerMs, &why);
  ASSERT_TRUE(got) << why;
  EXPECT_EQ(got->x, 11);
  EXPECT_EQ(got->y, 12);
  counts = svc_.Status();
  EXPECT_EQ(counts.requests, 3u);
  EXPECT_EQ(counts.answered, 1u);
}

TEST_F(SvcCursor, WithoutAnXServerThePointerPathRefuses) {
  ASSERT_EQ(svc_.Ask("SECURE-CURSOR 1 2 3"), "OK 0\n");
  ASSERT_EQ(svc_.Ask("SECURE-CURSOR-OFF"), "OK 0\n");
  EXPECT_FALSE(AskCursor(kSilenceMs));
  // The status is asked after the request was handled: poll until it is counted.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  ServicePeer::Counts counts;
  do {
    counts = svc_.Status();
  } while (counts.refused == 0 && std::chrono::steady_clock::now() < deadline);
  EXPECT_EQ(counts.requests, 1u);
  EXPECT_EQ(counts.refused, 1u);
  EXPECT_EQ(counts.answered, 0u);
}

TEST_F(SvcCursor, ObjectsAreGoneOnceTheServiceStops) {
  ASSERT_EQ(svc_.Ask("SECURE-CURSOR 1 2 3"), "OK 0\n");
  ASSERT_TRUE(AskCursor(kAnswerMs));
  svc_.Stop();
  std::string why;
  EXPECT_FALSE(AskCursor(kSilenceMs, &why));
  EXPECT_NE(why.find("cannot open"), std::string::npos) << why;
}

}  // namespace
