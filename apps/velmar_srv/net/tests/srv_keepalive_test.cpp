// The keep-alive and stop-watch threads, with short injected periods and an injected clock.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "srv_keepalive.h"
#include "srv_stopwatch.h"
#include "srv_test_util.h"
#include "wait_until.h"

namespace {

using namespace std::chrono_literals;
using zelnor_test::WaitUntil;

TEST(SrvCheckConnection, SendsEveryPeriodUntilStopped) {
  // Shared with the callable by value, so the counter lives as long as whichever of the two lasts
  // longer.
  auto sends = std::make_shared<std::atomic<int>>(0);
  // The comma expression counts the send and then returns 0, the result that lets the thread go
  // on.
  SrvCheckConnection keepAlive([sends] { return ++*sends, 0; }, nullptr, 2ms);
  keepAlive.StartThread_CheckConnection();
  EXPECT_TRUE(keepAlive.Running());
  ASSERT_TRUE(WaitUntil([&] { return *sends >= 5; }));
  EXPECT_EQ(keepAlive.StopThread_CheckConnection(), SrvThread::StopResult::kClosed);
  const int atStop = *sends;
  // Ten periods of 2 ms: a thread still sending after its stop would move the count in this time.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(*sends, atStop);
  EXPECT_FALSE(keepAlive.Running());
}

TEST(SrvCheckConnection, TheFirstSendIsOnePeriodAfterTheStart) {
  auto sends = std::make_shared<std::atomic<int>>(0);
  // With a period of an hour, a count above 0 could only come from a send made before the first
  // wait. The stop must also cut that wait short, or the test would hang for the hour.
  SrvCheckConnection keepAlive([sends] { return ++*sends, 0; }, nullptr, std::chrono::hours(1));
  keepAlive.StartThread_CheckConnection();
  EXPECT_EQ(keepAlive.StopThread_CheckConnection(), SrvThread::StopResult::kClosed);
  EXPECT_EQ(*sends, 0);
}

TEST(SrvCheckConnection, EndsAtTheFirstFailedSend) {
  auto sends = std::make_shared<std::atomic<int>>(0);
  // Sends 1 and 2 return 0 and the third returns 3, so the 3 in the expected log line is the
  // send's own result, while the count of 3 shows that no fourth send followed.
  SrvCheckConnection keepAlive([sends] { return ++*sends < 3 ? 0 : 3; }, nullptr, 1ms);
  srv_test::LogCapture log;
  keepAlive.StartThread_CheckConnection();
  ASSERT_TRUE(WaitUntil([&] { return !keepAlive.Running(); }));
  EXPECT_EQ(*sends, 3);
  // The thread ended by itself, so the stop finds nothing to close and says so in the log.
  EXPECT_EQ(keepAlive.StopThread_CheckConnection(), SrvThread::StopResult::kNotRunning);
  const std::string text = log.Stop();
  EXPECT_NE(text.find("[CheckConnectionThread] ERROR: SendNoti_CheckConnection, ret: 3"), std::string::npos) << text;
  EXPECT_NE(text.find("[CheckConnectionThread] <=="), std::string::npos) << text;
  EXPECT_NE(text.find("[CVelmar_SrvDlg::StopThread_CheckConnection] thread not started or already closed"),
            std::string::npos)
      << text;
}

struct ElapsedCase {
  uint32_t ms;
  const wchar_t* text;
};

class SrvElapsedTextTable : public ::testing::TestWithParam<ElapsedCase> {};

TEST_P(SrvElapsedTextTable, HoursMinutesSeconds) { EXPECT_EQ(SrvElapsedText(GetParam().ms), GetParam().text); }

// Part seconds are cut, not rounded: 59999 ms is still 59 s. Hours are not folded into days and
// may take more than two digits. The largest tick difference, 0xFFFFFFFF ms, is 4294967 s, which
// is 1193 hours (4294800 s) and 167 s, or 2 minutes 47.
INSTANTIATE_TEST_SUITE_P(Times, SrvElapsedTextTable,
                         ::testing::Values(ElapsedCase{0, L"00 : 00 : 00"}, ElapsedCase{999, L"00 : 00 : 00"},
                                           ElapsedCase{59999, L"00 : 00 : 59"},
                                           ElapsedCase{3723000, L"01 : 02 : 03"},
                                           ElapsedCase{360000000, L"100 : 00 : 00"},
                                           ElapsedCase{0xFFFFFFFFu, L"1193 : 02 : 47"}));

class SrvStopWatchTest : public ::testing::Test {
 protected:
  std::shared_ptr<srv_test::RecordingPoster> poster_ = std::make_shared<srv_test::RecordingPoster>();
  std::shared_ptr<std::atomic<uint32_t>> now_ = std::make_shared<std::atomic<uint32_t>>(0);
  // The clock reads now_, which the tests set by hand, so the text depends on the stored ticks and
  // not on how long a test runs. The 1 ms round only sets how soon a change shows.
  SrvStopWatch watch_{poster_, [now = now_] { return now->load(); }, nullptr, 1ms};

  // The text is written by the watch's own thread, so it is polled for instead of compared once.
  bool Shows(const std::wstring& text) {
    return WaitUntil([&] { return watch_.ElapsedTime() == text; });
  }
};

TEST_F(SrvStopWatchTest, ShowsTheTimeSinceTheStartAndPostsEachRound) {
  watch_.SetConnectStartTick(5000);
  now_->store(5000 + 3723000);
  watch_.StartThread_StopWatch();
  EXPECT_TRUE(Shows(L"01 : 02 : 03"));
  // Counted while the clock stands still: three more posts must come although the text does not
  // change.
  const size_t posts = poster_->Count(UM_SRV_UPDATE_STATUS);
  EXPECT_TRUE(poster_->WaitFor(UM_SRV_UPDATE_STATUS, posts + 3));
  now_->store(5000 + 360000000);
  EXPECT_TRUE(Shows(L"100 : 00 : 00"));

  // The tick count wraps.
  watch_.SetConnectStartTick(0xFFFFF000u);
  // Unsigned subtraction carries over the wrap: 0x00000E10 - 0xFFFFF000 is 0x1E10, or 7696 ms,
  // which shows as 7 seconds.
  now_->store(0x00000E10u);
  EXPECT_TRUE(Shows(L"00 : 00 : 07"));
}

// Its stop does not read bThreadFinished: stopping it twice logs no "not started" line; each
// stop empties the text and posts the update.
TEST_F(SrvStopWatchTest, TheStopEmptiesTheTextAndPostsTheUpdate) {
  // No start tick is set here, so the expected 61 seconds also rest on the start tick being 0 at
  // first.
  now_->store(61000);
  watch_.StartThread_StopWatch();
  ASSERT_TRUE(Shows(L"00 : 01 : 01"));
  srv_test::LogCapture log;
  EXPECT_EQ(watch_.StopThread_StopWatch(), SrvThread::StopResult::kClosed);
  EXPECT_EQ(watch_.ElapsedTime(), L"");
  // Taken after the first stop has ended the thread, so the one further post can only come from
  // the second stop.
  const size_t posts = poster_->Count(UM_SRV_UPDATE_STATUS);
  EXPECT_EQ(watch_.StopThread_StopWatch(), SrvThread::StopResult::kNotRunning);
  EXPECT_EQ(poster_->Count(UM_SRV_UPDATE_STATUS), posts + 1);
  const std::string text = log.Stop();
  EXPECT_NE(text.find("[CVelmar_SrvDlg::StopThread_StopWatch] wfso: 0"), std::string::npos) << text;
  EXPECT_NE(text.find("[CVelmar_SrvDlg::StopThread_StopWatch] thread closed"), std::string::npos) << text;
  EXPECT_EQ(text.find("not started"), std::string::npos) << text;
}

}  // namespace
