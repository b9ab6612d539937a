// Runs with ZELNOR_SERVICE=sim.
#include <gtest/gtest.h>

#include <thread>

#include "service/service.h"

namespace zelnor::platform {
namespace {

// The scripted state and the history belong to the process and not to a ServiceManager, so they
// are reset before each test. Otherwise the history counts would include calls from earlier tests.
class SimService : public ::testing::Test {
 protected:
  void SetUp() override { SimServiceReset(); }
  std::unique_ptr<ServiceManager> scm_ = CreateServiceManager();
};

TEST_F(SimService, RecordsControlsInOrderWithTheirTimes) {
  const auto before = std::chrono::steady_clock::now();
  ASSERT_TRUE(scm_->Control("nxvdrsvc", 129).ok);
  // sleep_for waits at least the given time, so the two recorded times must be 50 ms or more
  // apart. There is no upper bound to check, as a busy machine may sleep longer.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ServiceControlResult r = scm_->Control("nxvdrsvc", 128);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.currentState, kServiceRunning);

  auto history = SimServiceHistory();
  ASSERT_EQ(history.size(), 2u);
  EXPECT_EQ(history[0].service, "nxvdrsvc");
  EXPECT_EQ(history[0].code, 129u);
  EXPECT_EQ(history[1].code, 128u);
  EXPECT_GE(history[0].when, before);
  EXPECT_GE(history[1].when - history[0].when, std::chrono::milliseconds(50));

  SimServiceReset();
  EXPECT_TRUE(SimServiceHistory().empty());
}

// One row of the answer table: openError is what OpenService returns, while ok, lastError and
// currentState are what Control returns for code in the given state.
struct SimCase {
  const char* name;
  SimServiceState state;
  uint32_t code;
  uint32_t openError;
  bool ok;
  uint32_t lastError;
  uint32_t currentState;
};

// Deriving from SimService keeps its reset in force for each row, so the history starts empty.
class SimServiceAnswers : public SimService, public ::testing::WithParamInterface<SimCase> {};

TEST_P(SimServiceAnswers, LikeTheDaemon) {
  const SimCase& c = GetParam();
  SimServiceConfigure(c.state);
  EXPECT_EQ(scm_->Connect(), 0u);
  EXPECT_EQ(scm_->OpenService("nxvdrsvc"), c.openError);
  ServiceControlResult r = scm_->Control("nxvdrsvc", c.code);
  EXPECT_EQ(r.ok, c.ok);
  EXPECT_EQ(r.lastError, c.lastError);
  EXPECT_EQ(r.currentState, c.currentState);
  // One entry means that Control was recorded even when it was refused, and that Connect and
  // OpenService add nothing. The real daemon differs here: it leaves refused controls out of its
  // history.
  ASSERT_EQ(SimServiceHistory().size(), 1u) << "every call is recorded";
}

// The rows with both state flags true differ by code alone: 128, 132 and 133 succeed and 130 is
// refused while the service keeps running. With the second flag false, OpenService still succeeds
// but Control reports not active. With both false, both calls report that the service does not
// exist.
INSTANTIATE_TEST_SUITE_P(
    States, SimServiceAnswers,
    ::testing::Values(SimCase{"StartProcedure", {true, true}, 128, 0, true, 0, kServiceRunning},
                      SimCase{"DisableApple", {true, true}, 132, 0, true, 0, kServiceRunning},
                      SimCase{"EnableApple", {true, true}, 133, 0, true, 0, kServiceRunning},
                      SimCase{"UnknownCode", {true, true}, 130, 0, false, kErrorInvalidServiceControl, kServiceRunning},
                      SimCase{"NotRunning", {true, false}, 129, 0, false, kErrorServiceNotActive, kServiceStopped},
                      SimCase{"NotInstalled", {false, false}, 129, kErrorServiceDoesNotExist, false,
                              kErrorServiceDoesNotExist, kServiceStopped}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SimService, ConcurrentCallersAreAllRecorded) {
  constexpr int kThreads = 4, kCalls = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      // Each thread uses its own manager, yet the calls must end up in one shared history: 4
      // threads times 200 calls gives 800 entries.
      auto scm = CreateServiceManager();
      for (int i = 0; i < kCalls; ++i) scm->Control("svc" + std::to_string(t), 128);
    });
  }
  // All threads must be done before the history is read, or the count would depend on timing.
  for (auto& th : threads) th.join();
  auto history = SimServiceHistory();
  ASSERT_EQ(history.size(), size_t(kThreads * kCalls));
  // This holds across threads only if taking the time and appending the entry are one step.
  // Otherwise a thread could read the clock, be overtaken, and append an older time after a newer
  // one.
  for (size_t i = 1; i < history.size(); ++i) EXPECT_GE(history[i].when, history[i - 1].when);
}

}  // namespace
}  // namespace zelnor::platform
