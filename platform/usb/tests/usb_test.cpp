/*
 * Checks how USB event values are parsed and how events reach subscribers. The delivery tests
 * subscribe callbacks, push events in with InjectSim and look at the results as soon as it
 * returns, so delivery has to be finished by then. Subscriptions are shared by the process and the
 * callbacks refer to local variables, so each test must unsubscribe what it added before it ends.
 * The last test also depends on this, because the choice between simulated and real events is made
 * when there are no subscribers.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <thread>
#include <vector>

#include "usb/usb.h"

namespace zelnor::platform::usb {
namespace {

struct ProductCase {
  const char* value;
  bool ok;
  uint16_t vid, pid;
};

TEST(UsbParse, ProductValue) {
  // The fields are hex without leading zeros, so "5ac" means 0x05ac. All three must be present,
  // though the last is not returned. ffff is the highest value accepted, and 10000 needs a 17th
  // bit.
  const ProductCase cases[] = {
      {"1d02/1002/100", true, 0x1d02, 0x1002},
      {"5ac/12a8/1401", true, 0x05ac, 0x12a8},
      {"ffff/ffff/ffff", true, 0xffff, 0xffff},
      {"", false, 0, 0},
      {"1d02/1002", false, 0, 0},         // no bcdDevice
      {"1d02//100", false, 0, 0},         // empty product id
      {"10000/1/1", false, 0, 0},         // above 16 bits
      {"1d02/1002/100/7", false, 0, 0},   // one field too many
      {"xyz/1002/100", false, 0, 0},
      {"-1/2/3", false, 0, 0},
  };
  for (const auto& c : cases) {
    // 7 occurs in no row, so it shows whether a refused value was written to the output.
    uint16_t vid = 7, pid = 7;
    EXPECT_EQ(ParseProductValue(c.value, &vid, &pid), c.ok) << c.value;
    if (c.ok) {
      EXPECT_EQ(vid, c.vid) << c.value;
      EXPECT_EQ(pid, c.pid) << c.value;
    } else {
      EXPECT_EQ(vid, 7) << "left untouched: " << c.value;
    }
  }
}

TEST(UsbParse, Actions) {
  EXPECT_EQ(ActionFromName("add"), Action::Add);
  EXPECT_EQ(ActionFromName("remove"), Action::Remove);
  // The match is exact and case-sensitive. Names without a value of their own, the empty one
  // included, become Other and are not an error.
  for (const char* other : {"bind", "unbind", "change", "move", "", "ADD"}) EXPECT_EQ(ActionFromName(other), Action::Other) << other;
}

// Keeps actionName in step with the action; Other is sent as "bind". The device numbers and the
// serial are the same for all events.
UsbEvent Ev(Action a, const char* path) {
  UsbEvent ev;
  ev.action = a;
  ev.actionName = a == Action::Add ? "add" : a == Action::Remove ? "remove" : "bind";
  ev.syspath = path;
  ev.vid = 0x1d02;
  ev.pid = 0x1002;
  ev.serial = "SER1";
  return ev;
}

// The first event reaches both. The second comes after tb has left and reaches a alone, so a ends
// with two entries and b with one.
TEST(UsbSim, EverySubscriberGetsEveryEventUntilItLeaves) {
  std::vector<std::string> a, b;
  uint64_t ta = 0, tb = 0;
  ASSERT_EQ(Subscribe([&](const UsbEvent& e) { a.push_back(e.actionName + " " + e.syspath); }, &ta), 0);
  ASSERT_EQ(Subscribe([&](const UsbEvent& e) { b.push_back(e.serial); }, &tb), 0);
  EXPECT_NE(ta, tb);
  ASSERT_EQ(InjectSim(Ev(Action::Add, "/sys/x/1-2")), 0);
  ASSERT_EQ(Unsubscribe(tb), 0);
  ASSERT_EQ(InjectSim(Ev(Action::Remove, "/sys/x/1-2")), 0);
  ASSERT_EQ(Unsubscribe(ta), 0);
  ASSERT_EQ(InjectSim(Ev(Action::Add, "/sys/x/1-3")), 0);  // nobody listens: dropped
  EXPECT_EQ(a, (std::vector<std::string>{"add /sys/x/1-2", "remove /sys/x/1-2"}));
  EXPECT_EQ(b, (std::vector<std::string>{"SER1"}));
  // A token works once; using it again is reported and does no harm.
  EXPECT_EQ(Unsubscribe(ta), -ENOENT);
}

TEST(UsbSim, BadArgumentsAndThrowingSubscriber) {
  uint64_t t = 0;
  EXPECT_EQ(Subscribe(nullptr, &t), -EINVAL);
  std::atomic<int> after{0};
  uint64_t t1 = 0, t2 = 0;
  // The exception must stay inside the delivery: InjectSim still returns 0 and the second
  // subscriber is still called.
  ASSERT_EQ(Subscribe([](const UsbEvent&) { throw std::runtime_error("boom"); }, &t1), 0);
  ASSERT_EQ(Subscribe([&](const UsbEvent&) { ++after; }, &t2), 0);
  EXPECT_EQ(InjectSim(Ev(Action::Add, "/a")), 0);
  EXPECT_EQ(after.load(), 1);  // one faulty subscriber does not starve the others
  Unsubscribe(t1);
  Unsubscribe(t2);
}

// Event /a runs the first callback, which adds a second subscriber and removes itself. Event /b
// then reaches just the new one, so both counts end at 1. If the newcomer also got /a, its count
// would be 2.
TEST(UsbSim, SubscribersMayJoinAndLeaveFromInsideADelivery) {
  uint64_t self = 0, joined = 0;
  std::atomic<int> selfCalls{0}, joinedCalls{0};
  ASSERT_EQ(Subscribe(
                [&](const UsbEvent&) {
                  ++selfCalls;
                  EXPECT_EQ(Subscribe([&](const UsbEvent&) { ++joinedCalls; }, &joined), 0);
                  // Unsubscribe normally waits for a running delivery, but here it is called from
                  // that very delivery, so waiting would block forever.
                  EXPECT_EQ(Unsubscribe(self), 0);
                },
                &self),
            0);
  ASSERT_EQ(InjectSim(Ev(Action::Add, "/a")), 0);
  ASSERT_EQ(InjectSim(Ev(Action::Add, "/b")), 0);
  EXPECT_EQ(selfCalls.load(), 1);
  EXPECT_EQ(joinedCalls.load(), 1);  // joined during the first event, sees the second
  EXPECT_EQ(Unsubscribe(joined), 0);
}

// Once Unsubscribe returns, its subscriber is never running nor called again, while another
// thread keeps injecting.
TEST(UsbSim, UnsubscribeWaitsForTheDeliveryInProgress) {
  std::atomic<bool> stop{false};
  std::thread injector([&] {
    while (!stop) InjectSim(Ev(Action::Other, "/c"));
  });
  // Repeated so that Unsubscribe meets the injecting thread at different points of a delivery.
  for (int round = 0; round < 50; ++round) {
    // The callback holds its own share of this flag, so a late call would still find it valid,
    // read false and fail the check.
    auto alive = std::make_shared<std::atomic<bool>>(true);
    std::atomic<int> inside{0};
    uint64_t t = 0;
    ASSERT_EQ(Subscribe(
                  [&, alive](const UsbEvent&) {
                    ++inside;
                    EXPECT_TRUE(alive->load());
                    std::this_thread::yield();
                    --inside;
                  },
                  &t),
              0);
    std::this_thread::yield();
    ASSERT_EQ(Unsubscribe(t), 0);
    // Must come after Unsubscribe has returned: from here on a call is an error. inside would be
    // above zero if a callback were still between its two counter steps.
    alive->store(false);
    EXPECT_EQ(inside.load(), 0);
  }
  stop = true;
  // The thread uses stop by reference, and destroying a std::thread that was not joined ends the
  // program.
  injector.join();
}

TEST(UsbSim, RealMonitorOpensOrSaysWhy) {
  // The sim backend is the one in use while subscribers exist; with none, the next
  // subscriber picks the backend again.
  setenv("ZELNOR_USB", "real", 1);
  uint64_t t = 0;
  int rc = Subscribe([](const UsbEvent&) {}, &t);
  // Both results are fine, as a machine or container may offer no device monitor.
  EXPECT_TRUE(rc == 0 || rc == -ENODEV) << rc;
  // Scripted events are refused while the real backend is selected, whether or not the
  // subscription succeeded.
  EXPECT_EQ(InjectSim(Ev(Action::Add, "/a")), -EPERM);
  if (rc == 0) {
    EXPECT_EQ(Unsubscribe(t), 0);
  }
  setenv("ZELNOR_USB", "sim", 1);
}

}  // namespace
}  // namespace zelnor::platform::usb
