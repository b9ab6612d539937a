// The address-change wait and its worker, against a plain receiver: injected changes (sim),
// the kernel's own reports in the test's network namespace (real), and the worker's life: it
// ends when stopped, leaves no thread or descriptor behind, and one stuck in its receiver is
// left to end on its own without anything freed under it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/addr_change.h"
#include "netns_links.h"
#include "proc_files.h"

namespace net = zelnor::platform::net;
using net::AddrChangeEvent;
using net::AddrChangeWait;
using net::AddrChangeWatcher;
using Result = AddrChangeWait::Result;
using namespace std::chrono_literals;

namespace {

using zelnor_test::Ip;
using zelnor_test::LinkRunning;
using zelnor_test::OpenDescriptors;

size_t WatcherThreads() { return zelnor_test::ThreadsNamed("IpChangeCheck"); }

// A thread that has ended, even one joined, may stay in the task list for a moment.
bool NoWatcherThreadWithin(std::chrono::seconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (WatcherThreads() != 0) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Records what the worker reports.
class Recorder {
 public:
  net::AddrChangeReceiver Receiver() {
    return [this](AddrChangeEvent event, int error) {
      std::lock_guard<std::mutex> lock(mu_);
      events_.push_back(event);
      errors_.push_back(error);
      cv_.notify_all();
    };
  }
  size_t CountOf(AddrChangeEvent event) {
    std::lock_guard<std::mutex> lock(mu_);
    return static_cast<size_t>(std::count(events_.begin(), events_.end(), event));
  }
  // Bounded so that a lost report fails the test instead of hanging it.
  bool WaitFor(AddrChangeEvent event, size_t count) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, 10s, [&] {
      return static_cast<size_t>(std::count(events_.begin(), events_.end(), event)) >= count;
    });
  }
  std::vector<AddrChangeEvent> Events() {
    std::lock_guard<std::mutex> lock(mu_);
    return events_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<AddrChangeEvent> events_;
  std::vector<int> errors_;
};

// What the worker reports after one change and a stop: the change, then at most the cancel.
void ExpectOneChangeThenAtMostTheCancel(Recorder& recorder) {
  const std::vector<AddrChangeEvent> events = recorder.Events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events[0], AddrChangeEvent::Changed);
  EXPECT_EQ(recorder.CountOf(AddrChangeEvent::Changed), 1u);
  EXPECT_LE(events.size(), 2u);
  if (events.size() == 2) {
    EXPECT_EQ(events[1], AddrChangeEvent::Cancelled);
  }
}

// Switches the process to the sim backend before anything is armed; the real cases run as a
// part of their own, where nothing switches.
class AddrChangeSim : public ::testing::Test {
 protected:
  void SetUp() override { net::SetSimAddrChangeArmError(0); }
  void TearDown() override { net::SetSimAddrChangeArmError(0); }
};
class AddrChangeWatcherSim : public AddrChangeSim {};

TEST_F(AddrChangeSim, ABurstIsOneChangeAndACancelStays) {
  int error = -1;
  std::unique_ptr<AddrChangeWait> wait = net::ArmAddrChangeWait(&error);
  ASSERT_TRUE(wait);
  EXPECT_EQ(error, 0);
  EXPECT_EQ(wait->Wait(&error, 0), Result::TimedOut);
  net::SimAddrChange();
  net::SimAddrChange();
  net::SimAddrChange();
  EXPECT_EQ(wait->Wait(&error), Result::Changed);
  EXPECT_EQ(wait->Wait(&error, 0), Result::TimedOut) << "the burst was drained";
  net::SimAddrChange();
  ASSERT_EQ(wait->Cancel(), 0);
  EXPECT_EQ(wait->Wait(&error), Result::Cancelled) << "a cancel wins over a pending change";
  EXPECT_EQ(wait->Wait(&error), Result::Cancelled);
  wait->Close();
  EXPECT_EQ(wait->Wait(&error), Result::Failed);
  EXPECT_EQ(error, EBADF);
  EXPECT_EQ(wait->Cancel(), -EBADF);
}

TEST_F(AddrChangeSim, EveryArmedWaitSeesAChange) {
  int error = 0;
  std::unique_ptr<AddrChangeWait> a = net::ArmAddrChangeWait(&error);
  std::unique_ptr<AddrChangeWait> b = net::ArmAddrChangeWait(&error);
  ASSERT_TRUE(a && b);
  net::SimAddrChange();
  EXPECT_EQ(a->Wait(&error, 0), Result::Changed);
  EXPECT_EQ(b->Wait(&error, 0), Result::Changed);
  a.reset();
  net::SimAddrChange();  // reaches only the wait still armed
  EXPECT_EQ(b->Wait(&error, 0), Result::Changed);
}

TEST_F(AddrChangeSim, WhenArmingFailsNoWorkerStarts) {
  const size_t fds = OpenDescriptors();
  net::SetSimAddrChangeArmError(EMFILE);
  int error = 0;
  EXPECT_FALSE(net::ArmAddrChangeWait(&error));
  EXPECT_EQ(error, EMFILE);
  error = 0;
  Recorder recorder;
  EXPECT_FALSE(AddrChangeWatcher::Start(recorder.Receiver(), &error));
  EXPECT_EQ(error, EMFILE);
  EXPECT_TRUE(NoWatcherThreadWithin(10s));
  EXPECT_EQ(OpenDescriptors(), fds);
  net::SetSimAddrChangeArmError(0);
  EXPECT_TRUE(net::ArmAddrChangeWait(&error));
}

TEST_F(AddrChangeWatcherSim, TheReceiverHearsEachChange) {
  Recorder recorder;
  std::unique_ptr<AddrChangeWatcher> watcher = AddrChangeWatcher::Start(recorder.Receiver());
  ASSERT_TRUE(watcher);
  net::SimAddrChange();
  ASSERT_TRUE(recorder.WaitFor(AddrChangeEvent::Changed, 1));
  EXPECT_EQ(watcher->Stop(5000ms), 0);
  ExpectOneChangeThenAtMostTheCancel(recorder);
  EXPECT_EQ(watcher->Stop(5000ms), 0) << "a second stop is harmless";
}

TEST_F(AddrChangeWatcherSim, CyclesLeaveNoThreadOrDescriptor) {
  const size_t fds = OpenDescriptors();
  for (int i = 0; i < 20; ++i) {
    SCOPED_TRACE(i);
    Recorder recorder;
    std::unique_ptr<AddrChangeWatcher> watcher = AddrChangeWatcher::Start(recorder.Receiver());
    ASSERT_TRUE(watcher);
    EXPECT_EQ(OpenDescriptors(), fds + 2);
    if (i % 2 == 0) {
      net::SimAddrChange();
      ASSERT_TRUE(recorder.WaitFor(AddrChangeEvent::Changed, 1));
      EXPECT_EQ(WatcherThreads(), 1u);
      EXPECT_EQ(watcher->Stop(5000ms), 0);
    } else {
      watcher.reset();  // the destructor stops it
    }
    EXPECT_TRUE(NoWatcherThreadWithin(10s));
    EXPECT_EQ(OpenDescriptors(), fds);
  }
}

// Holds the worker inside its receiver until the test lets it go, and says when the receiver,
// the last thing the worker's state frees, is gone.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false;
  bool open = false;
};
struct GoneSignal {
  std::promise<void> gone;
  ~GoneSignal() { gone.set_value(); }
};

TEST_F(AddrChangeWatcherSim, AWorkerThatDoesNotEndInTimeIsLeftToEndOnItsOwn) {
  const size_t fds = OpenDescriptors();
  auto gate = std::make_shared<Gate>();
  auto signal = std::make_shared<GoneSignal>();
  std::future<void> gone = signal->gone.get_future();
  std::unique_ptr<AddrChangeWatcher> watcher =
      AddrChangeWatcher::Start([gate, signal](AddrChangeEvent, int) {
        std::unique_lock<std::mutex> lock(gate->mu);
        gate->entered = true;
        gate->cv.notify_all();
        gate->cv.wait(lock, [&] { return gate->open; });
      });
  signal.reset();
  ASSERT_TRUE(watcher);
  net::SimAddrChange();
  {
    std::unique_lock<std::mutex> lock(gate->mu);
    ASSERT_TRUE(gate->cv.wait_for(lock, 10s, [&] { return gate->entered; }));
  }

  EXPECT_EQ(watcher->Stop(100ms), AddrChangeWatcher::kWaitTimeout);
  EXPECT_EQ(watcher->Stop(100ms), AddrChangeWatcher::kWaitTimeout);
  watcher.reset();
  EXPECT_EQ(WatcherThreads(), 1u) << "never killed";
  EXPECT_EQ(OpenDescriptors(), fds + 2) << "its descriptors stay open while it may still poll them";

  {
    std::lock_guard<std::mutex> lock(gate->mu);
    gate->open = true;
  }
  gate->cv.notify_all();
  ASSERT_EQ(gone.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(OpenDescriptors(), fds) << "closed by the worker as it ended";
  EXPECT_TRUE(NoWatcherThreadWithin(10s));
}

// These run in the test's own network namespace (loopback only) with the kernel's reports.
TEST(AddrChangeReal, AddressesAddedAtOnceAreOneChange) {
  int error = 0;
  std::unique_ptr<AddrChangeWait> wait = net::ArmAddrChangeWait(&error);
  ASSERT_TRUE(wait) << error;
  EXPECT_EQ(wait->Wait(&error, 0), Result::TimedOut);
  // Each report is queued before its command returns.
  ASSERT_TRUE(Ip("addr add 10.7.0.1/32 dev lo"));
  ASSERT_TRUE(Ip("addr add 10.7.0.2/32 dev lo"));
  ASSERT_TRUE(Ip("addr add 10.7.0.3/32 dev lo"));
  EXPECT_EQ(wait->Wait(&error), Result::Changed);
  EXPECT_EQ(wait->Wait(&error, 0), Result::TimedOut) << "the burst was drained";
  ASSERT_TRUE(Ip("addr del 10.7.0.2/32 dev lo"));
  EXPECT_EQ(wait->Wait(&error), Result::Changed);
  if (Ip("-6 addr add fd00::7/128 dev lo")) {
    EXPECT_EQ(wait->Wait(&error, 0), Result::TimedOut) << "IPv6 addresses are not watched";
  }
  ASSERT_EQ(wait->Cancel(), 0);
  EXPECT_EQ(wait->Wait(&error), Result::Cancelled);
  EXPECT_TRUE(Ip("addr del 10.7.0.1/32 dev lo"));
  EXPECT_TRUE(Ip("addr del 10.7.0.3/32 dev lo"));
}

// A link's addresses become usable or not when it comes up or goes down or its carrier comes
// or goes: each is a change, though no address changes. Other news of a link (its MTU) is not.
// The far end of the veth pair lives in a namespace apart, so that plugging it in or out is
// only the near end's carrier here. The kernel's link watch brings that carrier a moment
// after the far end's change: until the near end runs (or stops), every wake must be a change.
TEST(AddrChangeReal, ALinkThatComesUpOrGainsOrLosesItsCarrierIsAChange) {
  int error = 0;
  std::unique_ptr<AddrChangeWait> wait = net::ArmAddrChangeWait(&error);
  ASSERT_TRUE(wait) << error;
  zelnor_test::PeerNamespace far;
  ASSERT_TRUE(far.Ok());
  ASSERT_TRUE(Ip("link add za0 type veth peer name za1 netns " + far.Pid()));
  ASSERT_TRUE(Ip("addr add 10.6.0.1/24 dev za0"));
  EXPECT_EQ(wait->Wait(&error, 10000), Result::Changed) << "a link and an address added";
  ASSERT_TRUE(Ip("link set za0 mtu 1400"));
  EXPECT_EQ(wait->Wait(&error, 0), Result::TimedOut) << "an MTU changes no link's state";

  ASSERT_TRUE(Ip("link set za0 up"));
  EXPECT_EQ(wait->Wait(&error, 10000), Result::Changed) << "up, with its address, but no carrier";
  ASSERT_TRUE(far.Ip("link set za1 up"));
  do {
    ASSERT_EQ(wait->Wait(&error, 10000), Result::Changed) << "the far end came up";
  } while (!LinkRunning("za0"));
  ASSERT_TRUE(far.Ip("link set za1 down"));
  do {
    ASSERT_EQ(wait->Wait(&error, 10000), Result::Changed) << "the carrier was lost, the address kept";
  } while (LinkRunning("za0"));
  // Now, not when the far namespace goes some time later: the next test would hear it.
  EXPECT_TRUE(Ip("link del za0"));
}

TEST(AddrChangeReal, TheWorkerHearsAnAddressAdded) {
  const size_t fds = OpenDescriptors();
  Recorder recorder;
  std::unique_ptr<AddrChangeWatcher> watcher = AddrChangeWatcher::Start(recorder.Receiver());
  ASSERT_TRUE(watcher);
  ASSERT_TRUE(Ip("addr add 10.8.0.1/32 dev lo"));
  ASSERT_TRUE(recorder.WaitFor(AddrChangeEvent::Changed, 1));
  EXPECT_EQ(watcher->Stop(5000ms), 0);
  ExpectOneChangeThenAtMostTheCancel(recorder);
  EXPECT_TRUE(NoWatcherThreadWithin(10s));
  EXPECT_EQ(OpenDescriptors(), fds);
  EXPECT_TRUE(Ip("addr del 10.8.0.1/32 dev lo"));
}

}  // namespace
