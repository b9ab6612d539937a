/*
 * Changes the outputs and monitors of an X server from outside and checks that the display
 * provider reports the result. The fixture brings the server up before it creates the provider;
 * each test then drives the server through XorgDummy or the provider itself and reads the layout
 * back with Snap(). Rectangles are relative to the primary, which comes first, and device names
 * are numbered by place in the list. Served adapters come from a second X connection, whose end
 * must remove them. Change reports arrive asynchronously, so those tests poll instead of checking
 * at once.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "display/display.h"
#include "xorg_dummy.h"
#include "wait_until.h"

namespace zelnor::platform {

// adapter_host.cpp: a stand-in for a virtual display host.
void* OpenAdapterHostForTest();
// These declarations have to stay outside the unnamed namespace below: inside it they would have
// internal linkage and not match the definitions in adapter_host.cpp.
bool ServeAdapterForTest(void* host, const std::string& monitor);
// Ends the use of the pointer from OpenAdapterHostForTest(); it must not be passed on afterwards.
void CloseAdapterHostForTest(void* host);

namespace {

using zelnor::testing::Place;
using zelnor::testing::XorgDummy;

using zelnor_test::WaitUntil;

class DisplayRandr : public zelnor::testing::XorgDummyTest {
 protected:
  void SetUp() override {
    XorgDummyTest::SetUp();
    // A failed ASSERT in the base SetUp() only returns from that function, so without this check a
    // provider would be created with no server behind it.
    if (HasFatalFailure()) return;
    provider_ = CreateDisplayProvider();
    ASSERT_NE(provider_, nullptr);
  }
  DisplaySnapshot Snap() {
    DisplaySnapshot s;
    // EXPECT rather than ASSERT: ASSERT returns without a value, which does not compile in a
    // function that returns a snapshot.
    EXPECT_EQ(provider_->Snapshot(&s), 0);
    return s;
  }
  std::unique_ptr<DisplayProvider> provider_;
};

TEST_F(DisplayRandr, ServerAsStartedHasOnePrimary) {
  DisplaySnapshot s = Snap();
  ASSERT_EQ(s.adapters.size(), 1u);
  const DisplayAdapter& a = s.adapters[0];
  EXPECT_EQ(a.deviceName, "\\\\.\\DISPLAY1");
  EXPECT_EQ(a.outputName, "DUMMY0");
  EXPECT_EQ(a.monitorName, "DUMMY0");
  EXPECT_EQ(a.stateFlags, kDisplayAttachedToDesktop | kDisplayPrimaryDevice);
  EXPECT_EQ(a.mode, (DisplayRect{0, 0, 2048, 1536}));
  EXPECT_EQ(a.monitor, a.mode);
  EXPECT_EQ(a.scalingPercent, 100);
  EXPECT_FALSE(a.isVirtual);
  // The core takes the key's last 43 characters as the monitor name: "{guid}\0000".
  ASSERT_GE(a.deviceKey.size(), 43u);
  // A braced GUID has 38 characters, the backslash is 1 and the index 4, 43 in all, so the brace
  // stands at size() - 43. The size check above keeps that unsigned subtraction from wrapping.
  EXPECT_EQ(a.deviceKey[a.deviceKey.size() - 43], '{');
  EXPECT_EQ(s.primaryRootX, 0);
  EXPECT_EQ(s.primaryRootY, 0);
}

struct AddStep {
  const char* output;
  int width, height;
  Place place;
  const char* of;
};
struct Expected {
  const char* output;
  DisplayRect rect;
};
// The steps run in order, then the primary is chosen, and the whole snapshot is compared with the
// expected list.
struct LayoutCase {
  const char* name;
  std::vector<AddStep> steps;
  const char* primary;  // null: DUMMY0 stays primary
  std::vector<Expected> expected;  // in snapshot order
  // Where the primary sits on the root window. With an 800 wide output to its left, DUMMY0 moves
  // to root x 800, and the output at root x 0 is reported at 0 - 800 = -800.
  int32_t rootX, rootY;
};

class DisplayRandrLayout : public DisplayRandr, public ::testing::WithParamInterface<LayoutCase> {};

TEST_P(DisplayRandrLayout, RectanglesRelativeToThePrimaryPrimaryFirst) {
  const LayoutCase& c = GetParam();
  for (const AddStep& s : c.steps) {
    ASSERT_EQ(XorgDummy::AddOutput(s.output, s.width, s.height, s.place, s.of), 0) << s.output;
  }
  // Comes after the steps, since the output named here is one that a step switches on.
  if (c.primary) {
    ASSERT_EQ(XorgDummy::SetPrimary(c.primary), 0);
  }

  DisplaySnapshot s = Snap();
  // Fatal on a mismatch, because the loop indexes both lists with the same i.
  ASSERT_EQ(s.adapters.size(), c.expected.size());
  for (size_t i = 0; i < c.expected.size(); ++i) {
    const DisplayAdapter& a = s.adapters[i];
    SCOPED_TRACE(a.outputName);
    EXPECT_EQ(a.outputName, c.expected[i].output);
    // The number is the place in the list plus one, not the number in the output's name: when
    // DUMMY1 is primary it is DISPLAY1 and DUMMY0 is DISPLAY2.
    EXPECT_EQ(a.deviceName, "\\\\.\\DISPLAY" + std::to_string(i + 1));
    EXPECT_EQ(a.mode, c.expected[i].rect);
    EXPECT_EQ(a.monitor, c.expected[i].rect);
    uint32_t flags = kDisplayAttachedToDesktop | (i == 0 ? kDisplayPrimaryDevice : 0);
    EXPECT_EQ(a.stateFlags, flags);
  }
  EXPECT_EQ(s.primaryRootX, c.rootX);
  EXPECT_EQ(s.primaryRootY, c.rootY);
  // Same layout, same answer.
  EXPECT_EQ(Snap(), s);
}

// DUMMY0 as the server starts with it. It holds in every case that leaves DUMMY0 primary, since
// the primary's own rectangle begins at 0,0 wherever it lies on the root.
const DisplayRect kDummy0{0, 0, 2048, 1536};

// In three_added_in_reverse, DUMMY2 on the left pushes DUMMY0 640 to the right and DUMMY1 above
// pushes it 600 down, so the primary's root position is 640,600. Relative to it they lie at -640,0
// and 0,-600.
INSTANTIATE_TEST_SUITE_P(
    Layouts, DisplayRandrLayout,
    ::testing::Values(
        LayoutCase{"right_of",
                   {{"DUMMY1", 800, 600, Place::RightOf, "DUMMY0"}},
                   nullptr,
                   {{"DUMMY0", kDummy0}, {"DUMMY1", {2048, 0, 800, 600}}},
                   0, 0},
        LayoutCase{"left_of",
                   {{"DUMMY1", 800, 600, Place::LeftOf, "DUMMY0"}},
                   nullptr,
                   {{"DUMMY0", kDummy0}, {"DUMMY1", {-800, 0, 800, 600}}},
                   800, 0},
        LayoutCase{"above",
                   {{"DUMMY1", 640, 480, Place::Above, "DUMMY0"}},
                   nullptr,
                   {{"DUMMY0", kDummy0}, {"DUMMY1", {0, -480, 640, 480}}},
                   0, 480},
        LayoutCase{"three_right_and_left",
                   {{"DUMMY1", 800, 600, Place::RightOf, "DUMMY0"},
                    {"DUMMY2", 640, 480, Place::LeftOf, "DUMMY0"}},
                   nullptr,
                   {{"DUMMY0", kDummy0}, {"DUMMY1", {2048, 0, 800, 600}}, {"DUMMY2", {-640, 0, 640, 480}}},
                   640, 0},
        // Names follow the outputs, not the order in which they were switched on.
        LayoutCase{"three_added_in_reverse",
                   {{"DUMMY2", 640, 480, Place::LeftOf, "DUMMY0"},
                    {"DUMMY1", 800, 600, Place::Above, "DUMMY0"}},
                   nullptr,
                   {{"DUMMY0", kDummy0}, {"DUMMY1", {0, -600, 800, 600}}, {"DUMMY2", {-640, 0, 640, 480}}},
                   640, 600},
        LayoutCase{"primary_not_the_first_output",
                   {{"DUMMY1", 800, 600, Place::LeftOf, "DUMMY0"}},
                   "DUMMY1",
                   {{"DUMMY1", {0, 0, 800, 600}}, {"DUMMY0", {800, 0, 2048, 1536}}},
                   0, 0}),
    [](const ::testing::TestParamInfo<LayoutCase>& info) { return std::string(info.param.name); });

TEST_F(DisplayRandr, SwitchedOffOutputLeavesTheList) {
  ASSERT_EQ(XorgDummy::AddOutput("DUMMY1", 800, 600, Place::RightOf), 0);
  ASSERT_EQ(XorgDummy::AddOutput("DUMMY2", 640, 480, Place::RightOf, "DUMMY1"), 0);
  ASSERT_EQ(Snap().adapters.size(), 3u);
  ASSERT_EQ(XorgDummy::Off("DUMMY1"), 0);

  // The list closes up: DUMMY2 was third and is now second, so its device name changes. A device
  // name therefore holds only for the layout it was read from.
  DisplaySnapshot s = Snap();
  ASSERT_EQ(s.adapters.size(), 2u);
  EXPECT_EQ(s.adapters[0].outputName, "DUMMY0");
  EXPECT_EQ(s.adapters[1].outputName, "DUMMY2");
  EXPECT_EQ(s.adapters[1].deviceName, "\\\\.\\DISPLAY2");
}

// The virtual display is recognised by its RandR monitor name, over an output or (on a
// desktop without a free output) over an area of its own.
TEST_F(DisplayRandr, VirtualMonitorByName) {
  ASSERT_EQ(XorgDummy::AddOutput("DUMMY1", 800, 600, Place::RightOf), 0);
  // With "auto" the monitor takes its geometry from DUMMY1, and its name replaces the output's own
  // as the monitor name.
  ASSERT_EQ(XorgDummy::Xrandr({"--setmonitor", kVirtualMonitorName, "auto", "DUMMY1"}), 0);
  DisplaySnapshot s = Snap();
  ASSERT_EQ(s.adapters.size(), 2u);
  EXPECT_FALSE(s.adapters[0].isVirtual);
  EXPECT_EQ(s.adapters[1].outputName, "DUMMY1");
  EXPECT_EQ(s.adapters[1].monitorName, kVirtualMonitorName);
  EXPECT_TRUE(s.adapters[1].isVirtual);
  EXPECT_EQ(s.adapters[1].deviceId, kVirtualAdapterId);

  // Takes the first virtual monitor and its output away, so that the area below is the only
  // display besides DUMMY0.
  ASSERT_EQ(XorgDummy::Xrandr({"--delmonitor", kVirtualMonitorName}), 0);
  ASSERT_EQ(XorgDummy::Off("DUMMY1"), 0);
  // Makes room on the root window for the area: 2048 for DUMMY0 plus 800 is 2848.
  ASSERT_EQ(XorgDummy::Xrandr({"--fb", "2848x1536"}), 0);
  // The geometry gives pixels and millimetres for each side, then the offset; "none" ties the
  // monitor to no output, which is why its output name is empty below.
  ASSERT_EQ(XorgDummy::Xrandr({"--setmonitor", kVirtualMonitorName, "800/200x600/150+2048+0", "none"}), 0);
  s = Snap();
  ASSERT_EQ(s.adapters.size(), 2u);
  EXPECT_EQ(s.adapters[0].outputName, "DUMMY0");
  EXPECT_EQ(s.adapters[1].outputName, "");
  EXPECT_TRUE(s.adapters[1].isVirtual);
  EXPECT_EQ(s.adapters[1].mode, (DisplayRect{2048, 0, 800, 600}));
}

// A driver whose host serves its adapter (the host owns the adapter's selection) is listed off
// the desktop until its monitor shows, once while it shows, off again after, and not at all
// once the host's connection is gone. Adapters of several hosts come in the drivers' order.
TEST_F(DisplayRandr, ServedAdapterIsListedLitOrDetached) {
  void* host = OpenAdapterHostForTest();
  ASSERT_NE(host, nullptr);
  // A detached adapter keeps its identity and its place in the numbering but has no state flags,
  // no rectangle and no output.
  auto expectDetached = [](const DisplayAdapter& a, const std::string& monitor, int number) {
    SCOPED_TRACE(monitor);
    EXPECT_TRUE(a.isVirtual);
    EXPECT_EQ(a.deviceId, VirtualAdapterIdOf(monitor));
    EXPECT_EQ(a.monitorName, monitor);
    EXPECT_EQ(a.deviceName, "\\\\.\\DISPLAY" + std::to_string(number));
    EXPECT_EQ(a.stateFlags, 0u);
    EXPECT_EQ(a.mode, DisplayRect{});
    EXPECT_EQ(a.outputName, "");
    EXPECT_FALSE(a.target.found);
  };
  // Served in the opposite order to the one expected below, so the test fails if the list follows
  // the order in which the selections were taken.
  ASSERT_TRUE(ServeAdapterForTest(host, "NXVDRXDisp"));
  ASSERT_TRUE(ServeAdapterForTest(host, "NXVDRWDDM"));
  DisplaySnapshot s = Snap();
  ASSERT_EQ(s.adapters.size(), 3u);
  EXPECT_EQ(s.adapters[0].stateFlags, kDisplayAttachedToDesktop | kDisplayPrimaryDevice);
  expectDetached(s.adapters[1], "NXVDRWDDM", 2);
  expectDetached(s.adapters[2], "NXVDRXDisp", 3);

  // The monitor shows: the adapter is listed once, on the desktop.
  ASSERT_EQ(XorgDummy::AddOutput("DUMMY15", 800, 600, Place::RightOf), 0);
  // The monitor's name is what ties it to the served adapter. DUMMY15 fills the existing entry
  // instead of adding one, and the count stays at 3.
  ASSERT_EQ(XorgDummy::Xrandr({"--setmonitor", "NXVDRWDDM", "auto", "DUMMY15"}), 0);
  s = Snap();
  ASSERT_EQ(s.adapters.size(), 3u);
  EXPECT_EQ(s.adapters[1].monitorName, "NXVDRWDDM");
  EXPECT_EQ(s.adapters[1].outputName, "DUMMY15");
  EXPECT_EQ(s.adapters[1].stateFlags, kDisplayAttachedToDesktop);
  EXPECT_EQ(s.adapters[1].mode, (DisplayRect{2048, 0, 800, 600}));
  expectDetached(s.adapters[2], "NXVDRXDisp", 3);

  // Both steps are needed: with only the monitor deleted, DUMMY15 would still be on and show as a
  // display of its own.
  ASSERT_EQ(XorgDummy::Xrandr({"--delmonitor", "NXVDRWDDM"}), 0);
  ASSERT_EQ(XorgDummy::Off("DUMMY15"), 0);
  s = Snap();
  ASSERT_EQ(s.adapters.size(), 3u);
  expectDetached(s.adapters[1], "NXVDRWDDM", 2);

  // The host's connection goes: so do its adapters.
  CloseAdapterHostForTest(host);
  // The server handles the disconnect in its own time, so the list is polled until only DUMMY0 is
  // left.
  ASSERT_TRUE(WaitUntil([&] { return Snap().adapters.size() == 1; }));
}

TEST_F(DisplayRandr, ChangesAreReported) {
  std::atomic<int> calls{0};
  // Like the core's handler, the callback asks for the new layout.
  ASSERT_EQ(provider_->OnChange([&] {
    // Snapshot() has to work from inside the callback; a provider that held a lock needed by it
    // during the call would hang here.
    DisplaySnapshot s;
    EXPECT_EQ(provider_->Snapshot(&s), 0);
    // Counted last, so a count seen by the test means that callback's snapshot is finished.
    ++calls;
  }), 0);

  ASSERT_EQ(XorgDummy::AddOutput("DUMMY1", 800, 600, Place::RightOf), 0);
  // Waits for at least one call, since a single change of the layout can raise several RandR
  // events.
  EXPECT_TRUE(WaitUntil([&] { return calls > 0; }));
  EXPECT_EQ(Snap().adapters.size(), 2u);

  int before = calls;
  ASSERT_EQ(XorgDummy::SetMode("DUMMY1", 640, 480), 0);
  EXPECT_TRUE(WaitUntil([&] { return calls > before; }));
  EXPECT_EQ(Snap().adapters[1].mode, (DisplayRect{2048, 0, 640, 480}));

  provider_->StopChanges();
  // Read after StopChanges(), so calls made before it do not count. The sleep below gives a late
  // call time to show up.
  before = calls;
  ASSERT_EQ(XorgDummy::Off("DUMMY1"), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(calls, before);
  // Reporting can start again.
  ASSERT_EQ(provider_->OnChange([&] { ++calls; }), 0);
  ASSERT_EQ(XorgDummy::AddOutput("DUMMY2", 640, 480, Place::Below), 0);
  EXPECT_TRUE(WaitUntil([&] { return calls > before; }));
}

// The zero-size display settings of a display: its output goes off, by device or output name.
TEST_F(DisplayRandr, SwitchingADisplayOffTakesItOffTheDesktop) {
  ASSERT_EQ(XorgDummy::AddOutput("DUMMY1", 800, 600, Place::RightOf), 0);
  ASSERT_EQ(XorgDummy::AddOutput("DUMMY2", 640, 480, Place::RightOf, "DUMMY1"), 0);
  ASSERT_EQ(Snap().adapters.size(), 3u);
  // DISPLAY3 is DUMMY2, third in the list. It goes first, so DUMMY1 keeps its place and can then
  // be switched off by output name.
  ASSERT_EQ(provider_->SetOutputEnabled("\\\\.\\DISPLAY3", false), 0);
  DisplaySnapshot s = Snap();
  ASSERT_EQ(s.adapters.size(), 2u);
  EXPECT_EQ(s.adapters[1].outputName, "DUMMY1");
  ASSERT_EQ(provider_->SetOutputEnabled("DUMMY1", false), 0);
  EXPECT_EQ(provider_->SetOutputEnabled("DUMMY1", false), 0);  // already off
  s = Snap();
  ASSERT_EQ(s.adapters.size(), 1u);
  EXPECT_EQ(s.adapters[0].outputName, "DUMMY0");

  // An unknown name is an error, unlike the known output above that was already off and gave 0.
  EXPECT_EQ(provider_->SetOutputEnabled("DUMMY99", false), kDisplayNotFound);
  // A monitor without an output has nothing to switch off.
  ASSERT_EQ(XorgDummy::Xrandr({"--fb", "2848x1536"}), 0);
  ASSERT_EQ(XorgDummy::Xrandr({"--setmonitor", "AREA", "800/200x600/150+2048+0", "none"}), 0);
  s = Snap();
  ASSERT_EQ(s.adapters.size(), 2u);
  // With no output name to use, the area is addressed by its device name. It is found, so the
  // answer is not supported rather than not found.
  EXPECT_EQ(provider_->SetOutputEnabled(s.adapters[1].deviceName, false), kDisplayNotSupported);
  EXPECT_EQ(XorgDummy::Xrandr({"--delmonitor", "AREA"}), 0);
}

TEST_F(DisplayRandr, BackendNotYetAbleToSwitchOutputsSaysSo) {
  // DUMMY1 exists but is off here, and the request still gets kDisplayNotSupported, not
  // kDisplayNotFound.
  EXPECT_EQ(provider_->SetOutputEnabled("DUMMY1", true), kDisplayNotSupported);
}

}  // namespace
}  // namespace zelnor::platform
