// The display bridge on Xorg with the dummy driver: the virtual monitor appears where and how
// the display service and the screen copy expect it, follows mode commits, sends the user's
// mode changes to the port, and leaves the server as it found it.
#include <dbgout/dbgout.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "capture/capture.h"
#include "display/display.h"
#include "display_bridge.h"
#include "xorg_dummy.h"

// Xlib last: its macros (None, Bool) clash with the test headers.
#include <X11/Xlib.h>

namespace zelnor::displayport {
namespace {

using platform::DisplayAdapter;
using platform::DisplayRect;
using platform::DisplaySnapshot;
using testing::Place;
using testing::XorgDummy;

const char* kLogName = "displayport_bridge_tests";

std::string LogText() {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  std::ifstream in(std::string(xdg ? xdg : "/tmp") + "/Quorvel/Zelnor Windows Server/" + kLogName + "-0.log",
                   std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Polls until pred holds or the generous deadline passes; the last value of pred.
template <typename Pred>
bool WaitFor(Pred pred) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

struct RootSize {
  int w = 0, h = 0;
  bool operator==(const RootSize&) const = default;
};

RootSize ReadRootSize() {
  RootSize s;
  ::Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) return s;
  Window rootRet;
  int x, y;
  unsigned w = 0, h = 0, b, d;
  XGetGeometry(dpy, DefaultRootWindow(dpy), &rootRet, &x, &y, &w, &h, &b, &d);
  XCloseDisplay(dpy);
  s.w = static_cast<int>(w);
  s.h = static_cast<int>(h);
  return s;
}

std::string ListMonitors() {
  std::string out;
  std::string cmd = "xrandr -display " + XorgDummy::DisplayName() + " --listmonitors";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[256];
  while (fgets(buf, sizeof buf, p)) out += buf;
  pclose(p);
  return out;
}

class DisplayBridgeTest : public testing::XorgDummyTest {
 protected:
  static void SetUpTestSuite() {
    testing::XorgDummyTest::SetUpTestSuite();
    DlSetDebugParamLogName(kLogName);
    DlSetDebugParam(DBG_ALL, DBG_NONE, DBG_VERB);
  }

  void SetUp() override {
    testing::XorgDummyTest::SetUp();
    provider_ = platform::CreateRandrDisplayProvider();
    ASSERT_NE(provider_, nullptr);
  }

  DisplaySnapshot Snap() {
    DisplaySnapshot s;
    EXPECT_EQ(provider_->Snapshot(&s), 0);
    return s;
  }

  // The virtual display on the desktop as the display service reports it; false when there is
  // none.
  bool Virtual(DisplayAdapter* out) {
    int n = 0;
    for (const DisplayAdapter& a : Snap().adapters) {
      if (a.isVirtual && (a.stateFlags & platform::kDisplayAttachedToDesktop)) {
        *out = a;
        ++n;
      }
    }
    EXPECT_LE(n, 1);
    return n == 1;
  }

  // Once the monitor is off the display list is what it was before plus the adapter, off the
  // desktop, as long as the bridge runs; after Stop it is what it was.
  void ExpectListedOffThenGone(DisplayBridge& bridge, const DisplaySnapshot& before,
                               const std::string& monitor = kBridgeMonitorName) {
    DisplaySnapshot off = Snap();
    ASSERT_EQ(off.adapters.size(), before.adapters.size() + 1);
    const DisplayAdapter& a = off.adapters.back();
    EXPECT_TRUE(a.isVirtual);
    EXPECT_EQ(a.monitorName, monitor);
    EXPECT_EQ(a.deviceId, platform::VirtualAdapterIdOf(monitor));
    EXPECT_EQ(a.deviceName, "\\\\.\\DISPLAY" + std::to_string(off.adapters.size()));
    EXPECT_EQ(a.stateFlags, 0u);
    EXPECT_EQ(a.mode, DisplayRect{});
    EXPECT_EQ(a.outputName, "");
    off.adapters.pop_back();
    EXPECT_EQ(off, before);
    bridge.Stop();
    EXPECT_EQ(Snap(), before);
  }

  std::unique_ptr<platform::DisplayProvider> provider_;
};

// --- Shown on a free output ---------------------------------------------------------------

struct OutputCase {
  const char* name;
  // Outputs switched on before the bridge comes: name, size, right of.
  std::vector<std::tuple<std::string, int, int, std::string>> before;
  uint32_t w, h;
  Rotation rotation;
  std::string expectOutput;
  int expectX;
};

class BridgeOutputTest : public DisplayBridgeTest, public ::testing::WithParamInterface<OutputCase> {};

TEST_P(BridgeOutputTest, ConnectShowsTheMonitorAndDisconnectTakesItOff) {
  const OutputCase& c = GetParam();
  for (const auto& [out, w, h, of] : c.before) {
    ASSERT_EQ(XorgDummy::AddOutput(out, w, h, Place::RightOf, of), 0);
  }
  const DisplaySnapshot before = Snap();
  const RootSize rootBefore = ReadRootSize();

  auto bridge = CreateDisplayBridge();
  ASSERT_TRUE(bridge->HasDisplay());
  bridge->Connected(c.w, c.h, c.rotation);
  ASSERT_EQ(bridge->LastResult(), 0);

  BridgeState st = bridge->State();
  EXPECT_TRUE(st.shown);
  EXPECT_TRUE(st.withOutput);
  EXPECT_EQ(st.output, c.expectOutput);

  DisplayAdapter v;
  ASSERT_TRUE(Virtual(&v));
  EXPECT_EQ(v.outputName, c.expectOutput);
  EXPECT_EQ(v.monitorName, kBridgeMonitorName);
  EXPECT_EQ(v.deviceId, platform::kVirtualAdapterId);
  EXPECT_EQ(v.mode, (DisplayRect{c.expectX, 0, static_cast<int32_t>(c.w), static_cast<int32_t>(c.h)}));
  // Every display that was there stays where it was.
  DisplaySnapshot during = Snap();
  ASSERT_EQ(during.adapters.size(), before.adapters.size() + 1);
  for (const DisplayAdapter& a : before.adapters) {
    bool kept = false;
    for (const DisplayAdapter& b : during.adapters) kept |= b.outputName == a.outputName && b.mode == a.mode;
    EXPECT_TRUE(kept) << a.outputName;
  }
  const std::string mons = ListMonitors();
  EXPECT_NE(mons.find(std::string("NXVDRWDDM ") + std::to_string(c.w) + "/"), std::string::npos) << mons;
  EXPECT_NE(mons.find(c.expectOutput), std::string::npos) << mons;

  bridge->Disconnected();
  EXPECT_EQ(bridge->LastResult(), 0);
  EXPECT_FALSE(bridge->State().shown);
  EXPECT_FALSE(Virtual(&v));
  ExpectListedOffThenGone(*bridge, before);
  EXPECT_EQ(ReadRootSize(), rootBefore);
  EXPECT_EQ(ListMonitors().find("NXVDRWDDM"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, BridgeOutputTest,
    ::testing::Values(
        OutputCase{"Alone", {}, 1280, 800, Rotation::Identity, "DUMMY15", 2048},
        OutputCase{"Portrait", {}, 800, 1280, Rotation::Rotate90, "DUMMY15", 2048},
        // Taller than the primary: the screen grows in height too, and shrinks back.
        OutputCase{"TallerThanPrimary", {}, 1200, 1920, Rotation::Rotate270, "DUMMY15", 2048},
        OutputCase{"RightOfTheRightmost", {{"DUMMY1", 1024, 768, "DUMMY0"}}, 1280, 800, Rotation::Identity,
                   "DUMMY15", 2048 + 1024},
        OutputCase{"HighestFreeOutput", {{"DUMMY15", 800, 600, "DUMMY0"}}, 1280, 800, Rotation::Identity, "DUMMY14",
                   2048 + 800}),
    [](const auto& info) { return std::string(info.param.name); });

// --- Mode commits -------------------------------------------------------------------------

TEST_F(DisplayBridgeTest, ModeChangesFollowTheCommitsAndTheScreenFitsEachOne) {
  auto bridge = CreateDisplayBridge();
  bridge->Connected(1280, 800, Rotation::Identity);
  ASSERT_EQ(bridge->LastResult(), 0);

  struct Step {
    uint32_t w, h;
    Rotation rotation;
  };
  const Step steps[] = {
      {1920, 1080, Rotation::Identity},
      {800, 1280, Rotation::Rotate90},   // portrait, taller than the primary
      {1024, 768, Rotation::Identity},   // smaller again: no dead area left
      {1024, 768, Rotation::Identity},   // the same mode again changes nothing
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(std::to_string(s.w) + "x" + std::to_string(s.h));
    bridge->ModeChanged(s.w, s.h, s.rotation);
    ASSERT_EQ(bridge->LastResult(), 0);
    DisplayAdapter v;
    ASSERT_TRUE(Virtual(&v));
    EXPECT_EQ(v.outputName, "DUMMY15");
    EXPECT_EQ(v.mode, (DisplayRect{2048, 0, static_cast<int32_t>(s.w), static_cast<int32_t>(s.h)}));
    EXPECT_EQ(ReadRootSize(), (RootSize{2048 + static_cast<int>(s.w), std::max(1536, static_cast<int>(s.h))}));
    const std::string mons = ListMonitors();
    EXPECT_NE(mons.find("NXVDRWDDM " + std::to_string(s.w) + "/"), std::string::npos) << mons;
  }
  bridge->Stop();  // takes the monitor off like Disconnected
  DisplayAdapter v;
  EXPECT_FALSE(Virtual(&v));
  EXPECT_EQ(ReadRootSize(), (RootSize{2048, 1536}));
}

// Named after another virtual display driver, the monitor is that driver's adapter for the
// display service, on an output and without one.
TEST_F(DisplayBridgeTest, MonitorNamedAfterItsDriver) {
  struct {
    const char* monitor;
    BridgeMethod method;
    const char* adapterId;
  } cases[] = {{"NXVDRKDOD", BridgeMethod::kOutput, "ACPI\\NXVDRKDOD"},
               {"NXVDRXDisp", BridgeMethod::kOutput, "ACPI\\NXVDRXDisp"},
               {"NXVDRKDOD", BridgeMethod::kMonitorOnly, "ACPI\\NXVDRKDOD"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.monitor);
    BridgeOptions options;
    options.method = c.method;
    options.monitorName = c.monitor;
    const DisplaySnapshot before = Snap();
    auto bridge = CreateDisplayBridge(options);
    bridge->Connected(1024, 768, Rotation::Identity);
    ASSERT_EQ(bridge->LastResult(), 0);
    DisplayAdapter v;
    ASSERT_TRUE(Virtual(&v));
    EXPECT_EQ(v.monitorName, c.monitor);
    EXPECT_EQ(v.deviceId, c.adapterId);
    EXPECT_EQ(v.mode, (DisplayRect{2048, 0, 1024, 768}));
    const std::string mons = ListMonitors();
    EXPECT_NE(mons.find(std::string(c.monitor) + " 1024/"), std::string::npos) << mons;
    EXPECT_EQ(mons.find("NXVDRWDDM"), std::string::npos) << mons;
    bridge->Disconnected();
    EXPECT_FALSE(Virtual(&v));
    ExpectListedOffThenGone(*bridge, before, c.monitor);
  }
}

TEST_F(DisplayBridgeTest, BadModesAreRefusedAndChangeNothing) {
  auto bridge = CreateDisplayBridge();
  bridge->ModeChanged(0, 800, Rotation::Identity);
  EXPECT_EQ(bridge->LastResult(), kBridgeBadArgument);
  EXPECT_FALSE(bridge->State().shown);
  bridge->Connected(1280, 800, Rotation::Identity);
  ASSERT_EQ(bridge->LastResult(), 0);
  bridge->ModeChanged(40000, 800, Rotation::Identity);
  EXPECT_EQ(bridge->LastResult(), kBridgeBadArgument);
  DisplayAdapter v;
  ASSERT_TRUE(Virtual(&v));
  EXPECT_EQ(v.mode, (DisplayRect{2048, 0, 1280, 800}));
  bridge->Disconnected();
  bridge->Disconnected();  // twice is harmless
  EXPECT_EQ(bridge->LastResult(), 0);
  EXPECT_FALSE(Virtual(&v));
}

// --- No free output: a monitor over a wider screen ----------------------------------------

struct MonitorCase {
  const char* name;
  BridgeMethod method;
  bool allOutputsOn;
};

class BridgeMonitorTest : public DisplayBridgeTest, public ::testing::WithParamInterface<MonitorCase> {};

// Paints a rectangle of the root with one colour (a window of that background) and copies it
// back through the screen copy.
void ExpectCaptureSees(const DisplayRect& root, unsigned long rgb) {
  ::Display* dpy = XOpenDisplay(nullptr);
  ASSERT_NE(dpy, nullptr);
  XSetWindowAttributes attrs{};
  attrs.override_redirect = True;
  attrs.background_pixel = rgb;
  Window w = XCreateWindow(dpy, DefaultRootWindow(dpy), root.x, root.y, static_cast<unsigned>(root.width),
                           static_cast<unsigned>(root.height), 0, CopyFromParent, InputOutput, CopyFromParent,
                           CWOverrideRedirect | CWBackPixel, &attrs);
  XMapRaised(dpy, w);
  XSync(dpy, False);

  auto capturer = platform::CreateXShmScreenCapturer();
  ASSERT_NE(capturer, nullptr);
  std::vector<uint8_t> pixels(static_cast<size_t>(root.width) * root.height * 4);
  platform::CaptureRect rect{root.x, root.y, root.width, root.height};
  // The window's background is painted when the server handles the map: poll for it.
  bool seen = WaitFor([&] {
    if (capturer->Capture(rect, pixels.data(), pixels.size()) != 0) return false;
    for (size_t at : {size_t{0}, pixels.size() / 2 & ~size_t{3}, pixels.size() - 4}) {
      uint32_t px = pixels[at] | pixels[at + 1] << 8 | pixels[at + 2] << 16;
      if (px != rgb) return false;
    }
    return true;
  });
  EXPECT_TRUE(seen) << "the copy of the monitor's area did not show its contents";
  // One column further is off the screen.
  platform::CaptureRect beyond{root.x + 1, root.y, root.width, root.height};
  EXPECT_EQ(capturer->Capture(beyond, pixels.data(), pixels.size()), platform::kCaptureOutsideRoot);
  XDestroyWindow(dpy, w);
  XCloseDisplay(dpy);
}

TEST_P(BridgeMonitorTest, TheScreenWidensUnderAMonitorWithoutAnOutput) {
  const MonitorCase& c = GetParam();
  int x = 2048;
  if (c.allOutputsOn) {
    for (int i = 1; i < 16; ++i) {
      ASSERT_EQ(XorgDummy::AddOutput("DUMMY" + std::to_string(i), 320, 240, Place::RightOf,
                                     "DUMMY" + std::to_string(i - 1)),
                0);
    }
    x += 15 * 320;
  }
  const DisplaySnapshot before = Snap();
  const RootSize rootBefore = ReadRootSize();
  ASSERT_EQ(rootBefore, (RootSize{x, 1536}));

  BridgeOptions options;
  options.method = c.method;
  auto bridge = CreateDisplayBridge(options);
  bridge->Connected(1280, 800, Rotation::Identity);
  ASSERT_EQ(bridge->LastResult(), 0);
  EXPECT_FALSE(bridge->State().withOutput);
  EXPECT_EQ(ReadRootSize(), (RootSize{x + 1280, 1536}));

  DisplayAdapter v;
  ASSERT_TRUE(Virtual(&v));
  EXPECT_TRUE(v.outputName.empty());
  EXPECT_EQ(v.monitorName, kBridgeMonitorName);
  EXPECT_EQ(v.mode, (DisplayRect{x, 0, 1280, 800}));
  EXPECT_NE(ListMonitors().find("NXVDRWDDM 1280/"), std::string::npos) << ListMonitors();
  ExpectCaptureSees(v.mode, 0x3366cc);

  // A new commit: the monitor and the screen follow; portrait makes the screen taller.
  bridge->ModeChanged(1080, 1920, Rotation::Rotate90);
  ASSERT_EQ(bridge->LastResult(), 0);
  ASSERT_TRUE(Virtual(&v));
  EXPECT_EQ(v.mode, (DisplayRect{x, 0, 1080, 1920}));
  EXPECT_EQ(ReadRootSize(), (RootSize{x + 1080, 1920}));
  ExpectCaptureSees(v.mode, 0xcc6633);

  bridge->Disconnected();
  EXPECT_EQ(bridge->LastResult(), 0);
  EXPECT_FALSE(Virtual(&v));
  EXPECT_EQ(ReadRootSize(), rootBefore);
  ExpectListedOffThenGone(*bridge, before);
  EXPECT_EQ(ListMonitors().find("NXVDRWDDM"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Paths, BridgeMonitorTest,
                         ::testing::Values(MonitorCase{"Forced", BridgeMethod::kMonitorOnly, false},
                                           MonitorCase{"EveryOutputInUse", BridgeMethod::kAuto, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(DisplayBridgeTest, OutputOnlyWithEveryOutputInUseShowsNothing) {
  for (int i = 1; i < 16; ++i) {
    ASSERT_EQ(XorgDummy::AddOutput("DUMMY" + std::to_string(i), 320, 240, Place::RightOf,
                                   "DUMMY" + std::to_string(i - 1)),
              0);
  }
  const RootSize rootBefore = ReadRootSize();
  BridgeOptions options;
  options.method = BridgeMethod::kOutput;
  auto bridge = CreateDisplayBridge(options);
  bridge->Connected(1280, 800, Rotation::Identity);
  EXPECT_EQ(bridge->LastResult(), kBridgeNoOutput);
  EXPECT_FALSE(bridge->State().shown);
  DisplayAdapter v;
  EXPECT_FALSE(Virtual(&v));
  EXPECT_EQ(ReadRootSize(), rootBefore);
}

// --- The user's mode changes go to the port -----------------------------------------------

// Plays the port: records each request, and commits it (ModeChanged back into the bridge, as
// the port does before ModeRequest returns) or refuses it.
class FakePort : public ModeRequester {
 public:
  explicit FakePort(DisplayBridge* bridge) : bridge_(bridge) {}
  int ModeRequest(uint32_t w, uint32_t h) override {
    std::lock_guard<std::mutex> lock(mu_);
    requests_.emplace_back(w, h);
    if (refuse_) return -EINVAL;
    bridge_->ModeChanged(w, h, w < h ? Rotation::Rotate90 : Rotation::Identity);
    return 0;
  }
  void Refuse(bool on) {
    std::lock_guard<std::mutex> lock(mu_);
    refuse_ = on;
  }
  std::vector<std::pair<uint32_t, uint32_t>> Requests() {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
  }

 private:
  DisplayBridge* bridge_;
  std::mutex mu_;
  bool refuse_ = false;
  std::vector<std::pair<uint32_t, uint32_t>> requests_;
};

struct RequestCase {
  const char* name;
  int w, h;
  bool refuse;
  DisplayRect expectAfter;  // the virtual display once the port answered
};

class BridgeRequestTest : public DisplayBridgeTest, public ::testing::WithParamInterface<RequestCase> {};

TEST_P(BridgeRequestTest, AUsersModeGoesToThePortOnce) {
  const RequestCase& c = GetParam();
  auto bridge = CreateDisplayBridge();
  FakePort port(bridge.get());
  bridge->SetModeRequester(&port);
  port.Refuse(c.refuse);
  bridge->Connected(1280, 800, Rotation::Identity);
  // The port's own commits (and the bridge's changes for them) are no requests.
  bridge->ModeChanged(1920, 1080, Rotation::Identity);
  bridge->ModeChanged(1280, 800, Rotation::Identity);
  ASSERT_EQ(bridge->LastResult(), 0);

  // As the display library's resolution change does it.
  platform::DisplayModeRequest req;
  req.width = c.w;
  req.height = c.h;
  // A refused mode may be undone before SetMode reads it back.
  int rc = provider_->SetMode("DUMMY15", req);
  if (!c.refuse) {
    ASSERT_EQ(rc, 0);
  }

  ASSERT_TRUE(WaitFor([&] { return !port.Requests().empty(); }));
  DisplayAdapter v;
  ASSERT_TRUE(WaitFor([&] { return Virtual(&v) && v.mode == c.expectAfter; }))
      << v.mode.width << "x" << v.mode.height;
  EXPECT_EQ(port.Requests(),
            (std::vector<std::pair<uint32_t, uint32_t>>{{static_cast<uint32_t>(c.w), static_cast<uint32_t>(c.h)}}));
  BridgeState st = bridge->State();
  EXPECT_EQ(st.width, static_cast<uint32_t>(c.expectAfter.width));
  EXPECT_EQ(st.height, static_cast<uint32_t>(c.expectAfter.height));

  bridge->SetModeRequester(nullptr);
  bridge->Disconnected();
  EXPECT_FALSE(Virtual(&v));
}

INSTANTIATE_TEST_SUITE_P(
    Requests, BridgeRequestTest,
    ::testing::Values(RequestCase{"PortraitTaken", 800, 1280, false, {2048, 0, 800, 1280}},
                      RequestCase{"LandscapeTaken", 1024, 768, false, {2048, 0, 1024, 768}},
                      // Refused: the committed mode is set again.
                      RequestCase{"RefusedIsUndone", 1000, 700, true, {2048, 0, 1280, 800}}),
    [](const auto& info) { return std::string(info.param.name); });

// --- No X server --------------------------------------------------------------------------

struct NoServerCase {
  const char* name;
  bool unsetDisplay;
  const char* display;
  const char* logLine;
};

class BridgeNoServerTest : public ::testing::TestWithParam<NoServerCase> {
 protected:
  static void SetUpTestSuite() {
    DlSetDebugParamLogName(kLogName);
    DlSetDebugParam(DBG_ALL, DBG_NONE, DBG_VERB);
  }
};

TEST_P(BridgeNoServerTest, NothingIsDoneAndTheLogSaysSo) {
  const NoServerCase& c = GetParam();
  const char* old = std::getenv("DISPLAY");
  const std::string saved = old ? old : "";
  if (c.unsetDisplay) unsetenv("DISPLAY");
  BridgeOptions options;
  options.display = c.display;
  const size_t mark = LogText().size();
  auto bridge = CreateDisplayBridge(options);
  if (old) setenv("DISPLAY", saved.c_str(), 1);

  ASSERT_NE(bridge, nullptr);
  EXPECT_FALSE(bridge->HasDisplay());
  bridge->SetModeRequester(nullptr);
  bridge->Connected(1280, 800, Rotation::Identity);
  bridge->ModeChanged(800, 1280, Rotation::Rotate90);
  bridge->Disconnected();
  EXPECT_EQ(bridge->LastResult(), 0);
  EXPECT_FALSE(bridge->State().shown);
  bridge->Stop();
  const std::string log = LogText().substr(mark);
  EXPECT_NE(log.find(c.logLine), std::string::npos) << log;
  EXPECT_NE(log.find("no X server: the virtual monitor (1280x800) is not shown"), std::string::npos) << log;
}

INSTANTIATE_TEST_SUITE_P(
    Servers, BridgeNoServerTest,
    ::testing::Values(NoServerCase{"DisplayUnset", true, "", "$DISPLAY is not set"},
                      // A display number no server uses (the fixture's are 101..520).
                      NoServerCase{"Unreachable", false, ":7913", "no X server at :7913"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zelnor::displayport
