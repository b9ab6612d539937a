/*
 * Exercises the loop against simulated USB events and both device-tree backends, following each
 * change from the call that causes it to the WM_DEVICECHANGE the procedure records. Each test
 * declares its Recorder before the loop, so the loop is destroyed, and its thread joined, while
 * the Recorder its procedure points to still exists. Since messages arrive on the loop's thread,
 * the tests wait for a count before they compare, and sleep past the burst time where they must
 * show that nothing more comes.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "devtree/devtree.h"
#include "msgloop/msgloop.h"
#include "msgloop_test_util.h"
#include "usb/usb.h"

namespace zelnor::platform::msgloop {
namespace {

using namespace std::chrono_literals;

usb::UsbEvent UsbEv(usb::Action a, const char* name) {
  usb::UsbEvent ev;
  ev.action = a;
  ev.actionName = name;
  ev.syspath = "/sys/devices/usb1/1-2";
  ev.vid = 0x1d02;
  ev.pid = 0x1002;
  return ev;
}

TEST(MsgLoopDevices, WithoutXTheOtherSourcesStillWork) {
  Recorder rec;
  auto loop = CreateMessageLoop();
  ASSERT_EQ(loop->Start(rec.Proc()), 0);
  EXPECT_FALSE(loop->WatchesX());
  EXPECT_TRUE(loop->WatchesUsb());
  EXPECT_TRUE(loop->WatchesDevTree());
  ASSERT_EQ(loop->Post(WM_USER, 1, 2), 0);
  ASSERT_TRUE(rec.WaitCount(WM_USER, 1));
}

// USB events are not merged as device-tree bursts are: four injections must give four messages, so
// "bind" and "change" yield two DBT_DEVNODES_CHANGED in a row. Comparing whole vectors checks the
// order as well as the codes.
TEST(MsgLoopDevices, UsbActionsBecomeDeviceChangeCodes) {
  Recorder rec;
  auto loop = CreateMessageLoop();
  ASSERT_EQ(loop->Start(rec.Proc()), 0);
  const struct {
    usb::Action action;
    const char* name;
    uintptr_t code;
  } cases[] = {
      {usb::Action::Add, "add", DBT_DEVICEARRIVAL},
      {usb::Action::Remove, "remove", DBT_DEVICEREMOVECOMPLETE},
      {usb::Action::Other, "bind", DBT_DEVNODES_CHANGED},
      {usb::Action::Other, "change", DBT_DEVNODES_CHANGED},
  };
  std::vector<Got> want;
  for (const auto& c : cases) {
    ASSERT_EQ(usb::InjectSim(UsbEv(c.action, c.name)), 0);
    want.push_back({WM_DEVICECHANGE, c.code, 0});
  }
  ASSERT_TRUE(rec.WaitCount(WM_DEVICECHANGE, want.size()));
  EXPECT_EQ(rec.Of(WM_DEVICECHANGE), want);
}

TEST(MsgLoopDevices, ClosedLoopLeavesTheUsbFeed) {
  Recorder rec;
  std::atomic<int> others{0};
  uint64_t other = 0;
  ASSERT_EQ(usb::Subscribe([&](const usb::UsbEvent&) { ++others; }, &other), 0);
  {
    // The inner scope separates two situations: the first injection meets a loop that is closed
    // but still exists, the second comes after its destructor has run. The other subscriber must
    // count both.
    auto loop = CreateMessageLoop();
    ASSERT_EQ(loop->Start(rec.Proc()), 0);
    ASSERT_EQ(loop->Close(), 0);
    ASSERT_EQ(loop->Wait(500), 0);
    // Closed but not destroyed: an event now must neither crash nor reach the procedure.
    ASSERT_EQ(usb::InjectSim(UsbEv(usb::Action::Add, "add")), 0);
  }
  ASSERT_EQ(usb::InjectSim(UsbEv(usb::Action::Add, "add")), 0);
  EXPECT_EQ(others.load(), 2);  // the other subscriber keeps the one feed
  EXPECT_TRUE(rec.Of(WM_DEVICECHANGE).empty());
  usb::Unsubscribe(other);
}

TEST(MsgLoopDevices, TheUsbFeedCanBeSwitchedOnLaterOnce) {
  Recorder rec;
  Options options;
  options.watchUsb = false;
  auto loop = CreateMessageLoop(options);
  EXPECT_EQ(loop->WatchUsb(), -ESHUTDOWN);  // not running yet
  ASSERT_EQ(loop->Start(rec.Proc()), 0);
  EXPECT_FALSE(loop->WatchesUsb());
  ASSERT_EQ(usb::InjectSim(UsbEv(usb::Action::Add, "add")), 0);  // nobody listens yet
  ASSERT_EQ(loop->WatchUsb(), 0);
  ASSERT_EQ(loop->WatchUsb(), 0);  // again: still one subscription
  EXPECT_TRUE(loop->WatchesUsb());
  ASSERT_EQ(usb::InjectSim(UsbEv(usb::Action::Remove, "remove")), 0);
  ASSERT_TRUE(rec.WaitCount(WM_DEVICECHANGE, 1));
  ASSERT_EQ(loop->Post(WM_USER, 0, 0), 0);  // everything before it was delivered
  ASSERT_TRUE(rec.WaitCount(WM_USER, 1));
  // The exact one-element list rules out two errors at once: the Add injected before the feed was
  // on would appear as DBT_DEVICEARRIVAL, and a double subscription would show the removal twice.
  EXPECT_EQ(rec.Of(WM_DEVICECHANGE), (std::vector<Got>{{WM_DEVICECHANGE, DBT_DEVICEREMOVECOMPLETE, 0}}));
  ASSERT_EQ(loop->Close(), 0);
  ASSERT_EQ(loop->Wait(5000), 0);
  EXPECT_EQ(loop->WatchUsb(), -ESHUTDOWN);
}

// A device-tree change is DBT_DEVNODES_CHANGED, through either devtree backend.
class MsgLoopDevTree : public ::testing::TestWithParam<const char*> {
 protected:
  // The backend is chosen before the test body creates its loop, and TearDown clears the variable
  // so that later tests do not inherit it.
  void SetUp() override { setenv("ZELNOR_DEVTREE", GetParam(), 1); }
  void TearDown() override { unsetenv("ZELNOR_DEVTREE"); }
};

TEST_P(MsgLoopDevTree, PublishChangeAndRemoveEachGiveAMessage) {
  Recorder rec;
  auto loop = CreateMessageLoop();
  ASSERT_EQ(loop->Start(rec.Proc()), 0);
  ASSERT_TRUE(loop->WatchesDevTree());
  devtree::DevNode node;
  // The backend's name ends the id, as in ROOT\NXVDRWDDM\sim, so the two runs never share a node.
  node.instanceId = std::string("ROOT\\NXVDRWDDM\\") + GetParam();
  node.status = devtree::kDnRunning;

  size_t seen = 0;
  auto step = [&](const char* what, const std::function<int()>& change) {
    ASSERT_EQ(change(), 0) << what;
    ASSERT_TRUE(rec.WaitCount(WM_DEVICECHANGE, seen + 1)) << what;
    // The count is read again rather than raised by one, because one change may give more than one
    // message. If publishing gave two, the next step waits for a third.
    seen = rec.Of(WM_DEVICECHANGE).size();
  };
  step("publish", [&] { return devtree::Publish(node); });
  step("property", [&] { return devtree::SetProperty(node.instanceId, "MonitorPlugged", "1"); });
  step("remove", [&] { return devtree::Remove(node.instanceId); });
  for (const Got& g : rec.Of(WM_DEVICECHANGE)) EXPECT_EQ(g, (Got{WM_DEVICECHANGE, DBT_DEVNODES_CHANGED, 0}));
  // Nothing else changes: no further message once the burst is over.
  std::this_thread::sleep_for(300ms);
  // 300 ms outlasts both the default 50 ms burst and the 100 ms interval at which the sim device
  // tree is compared, so a late message would have been counted.
  EXPECT_EQ(rec.Of(WM_DEVICECHANGE).size(), seen);
}

TEST_P(MsgLoopDevTree, ABurstOfChangesIsOneMessage) {
  Recorder rec;
  Options opt;
  opt.burstMs = 400;  // wider than any pause between the writes below, even on a loaded machine
  auto loop = CreateMessageLoop(opt);
  ASSERT_EQ(loop->Start(rec.Proc()), 0);
  for (int i = 0; i < 5; ++i) {
    devtree::DevNode node;
    node.instanceId = "ROOT\\BURST\\" + std::to_string(i);
    ASSERT_EQ(devtree::Publish(node), 0);
  }
  ASSERT_TRUE(rec.WaitCount(WM_DEVICECHANGE, 1));
  // Longer than the 400 ms burst, so a second message caused by the five writes would have arrived
  // before the count.
  std::this_thread::sleep_for(600ms);
  EXPECT_EQ(rec.Of(WM_DEVICECHANGE).size(), 1u);
  // Both backends run this test with the same five ids, so the nodes are taken away again before
  // the next run publishes them.
  for (int i = 0; i < 5; ++i) devtree::Remove("ROOT\\BURST\\" + std::to_string(i));
}

INSTANTIATE_TEST_SUITE_P(Backends, MsgLoopDevTree, ::testing::Values("real", "sim"));

}  // namespace
}  // namespace zelnor::platform::msgloop
