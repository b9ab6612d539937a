// The IP-change watch against the kernel's reports in the test's own network namespace.
#include "srv_ip_watch.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "proc_files.h"
#include "srv_test_util.h"
#include "wait_until.h"

namespace {

using zelnor_test::ThreadsNamed;
using zelnor_test::WaitUntil;

// Runs the ip tool through the shell with its output thrown away. True means exit status 0, so a
// missing tool, a refused change or an address that already exists all give false.
bool Ip(const std::string& args) { return std::system(("ip " + args + " >/dev/null 2>&1").c_str()) == 0; }

class SrvIpWatchTest : public ::testing::Test {
 protected:
  std::shared_ptr<srv_test::RecordingPoster> poster_ = std::make_shared<srv_test::RecordingPoster>();
  // Takes poster_, so it has to be declared after it: members are built in declaration order.
  SrvIpChangeWatch watch_{poster_};
};

// Each watch reports one change and ends; started again it reports the next.
TEST_F(SrvIpWatchTest, AnAddedAddressIsReportedOnceByEachWatch) {
  ASSERT_TRUE(watch_.StartThread_IpChangeCheck());
  ASSERT_TRUE(Ip("addr add 10.77.0.1/32 dev lo"));
  ASSERT_TRUE(poster_->WaitFor(UM_SRV_IP_CHANGED, 1));
  // The report can be seen while the thread is still ending, so its end is polled for before the
  // next start.
  EXPECT_TRUE(WaitUntil([&] { return !watch_.Thread().Running(); })) << "the watch goes on after its change";

  ASSERT_TRUE(watch_.StartThread_IpChangeCheck());
  ASSERT_TRUE(Ip("addr add 10.77.0.2/32 dev lo"));
  ASSERT_TRUE(poster_->WaitFor(UM_SRV_IP_CHANGED, 2));
  EXPECT_TRUE(WaitUntil([&] { return !watch_.Thread().Running(); }));
  EXPECT_EQ(poster_->Count(UM_SRV_IP_CHANGED), 2u);
  // The results are ignored: these only take the two addresses off lo again.
  Ip("addr del 10.77.0.1/32 dev lo");
  Ip("addr del 10.77.0.2/32 dev lo");
}

TEST_F(SrvIpWatchTest, BothStopsEndTheWaitWithoutAReport) {
  for (const bool signal : {true, false}) {
    ASSERT_TRUE(watch_.StartThread_IpChangeCheck());
    srv_test::LogCapture log;
    EXPECT_EQ(watch_.StopThread_IpChangeCheck(signal), SrvThread::StopResult::kClosed);
    const std::string text = log.Stop();
    EXPECT_NE(text.find("[IpChangeCheckThread] wait cancelled (signalled by outside)"), std::string::npos) << text;
    EXPECT_NE(text.find("[CVelmar_SrvDlg::StopThread_IpChangeCheck] wfso: 0"), std::string::npos) << text;
    // Compares two truths: the cancel line must be there when signal is false and absent when it
    // is true.
    EXPECT_EQ(text.find("CancelIPChangeNotify, ret: 1") != std::string::npos, !signal) << text;
    EXPECT_TRUE(WaitUntil([] { return ThreadsNamed("IpChangeCheck") == 0; }));
  }
  EXPECT_EQ(poster_->Count(UM_SRV_IP_CHANGED), 0u);
}

}  // namespace
