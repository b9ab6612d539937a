// The tablet's input end to end on a real X server (Xorg, dummy driver): simulated tablets
// send touch, mouse and keys to the core, the core hands reports to the bus host, the bus host
// turns them into X input, and a focused window records what arrived. Lock-key changes come
// back to every started tablet.
// gtest and the fixtures before anything that may pull in Xlib.
#include <gtest/gtest.h>

#include "x_input_recorder.h"
#include "xorg_dummy.h"

#include <nxvdrbus/nxvdrbus.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "core_test_util.h"
#include "hidbus/hidbus.h"
#include "nxvdrbus_host.h"
#include "tablet_sim.h"
#include "zelnorcore.h"
#include "zelnorcore_global.h"
#include "zelnorcore_hid.h"
#include "zelnorcore_uirequest.h"
#include "zelnorlib/zelnorlib.h"

using namespace std::chrono_literals;

namespace {

using tablet_sim::KeyLockChange;
using tablet_sim::KeyUsages;
using tablet_sim::TabletSim;
using tablet_sim::TouchContact;
using zelnor::testing::Place;
using zelnor::testing::XInputRecorder;
using zelnor::testing::XLockIndicators;
using zelnor::testing::XorgDummy;
using zelnor::testing::XPointer;
namespace hidbus = zelnor::platform::hidbus;

// Checks input at the far end of the whole path, as X events and pointer positions, instead of at
// the steps between. InputOnX builds the path from the X server up, first the two displays, then
// the recorder, then the bus host; a test then calls StartCore, Connect and Admit in that order.
// Effects arrive asynchronously, so a test clears the recorder, sends, and waits up to kLimit. To
// show that nothing happens, it makes a round trip on the same connection first, which proves that
// the core has handled the packet.
constexpr auto kLimit = 20s;
// The simulated tablet takes its limits as milliseconds in an int; keep this equal to kLimit.
constexpr int kLimitMs = 20000;

// The layout of every test: display 0 is DUMMY0 800x600 at (0,0); the second display is
// DUMMY1 1024x768 right of it.
constexpr int kSecondX = 800;

// Two digits and a space for each byte, so byte n begins at character 3n.
std::string Hex(const std::array<uint8_t, 14>& bytes) { return tablet_sim::HexBytes(bytes, bytes.size()); }

// The expected packet as text: ten fixed bytes, then Caps, Num and Scroll as 00 or 01, then 00.
// With Caps alone it ends in 01 00 00 00. Fourteen bytes need 41 characters and a terminator, so
// they fit into 64.
std::string KeyChangedBytes(const XLockIndicators& on) {
  char text[64];
  std::snprintf(text, sizeof text, "01 02 03 00 04 00 04 00 00 00 %02x %02x %02x 00", on.caps ? 1 : 0, on.num ? 1 : 0,
                on.scroll ? 1 : 0);
  return text;
}

class InputOnX : public zelnor::testing::XorgDummyTest {
 protected:
  void SetUp() override {
    XorgDummyTest::SetUp();
    // A fatal assertion in the base's SetUp returns from that function alone; without this check
    // the set-up would go on without a working server.
    if (HasFatalFailure()) return;
    core_test::WithoutHelperService();
    setenv("ZELNOR_DISPLAY", "real", 1);
    setenv("ZELNOR_CAPTURE", "real", 1);
    // Set before the core starts. A test that needs another version overrides this one before it
    // calls StartCore.
    setenv("ZELNOR_WINVER", "6.1", 1);
    // The dummy server starts with the "base" rules; the bus produces evdev keycodes.
    static const int evdevKeymap = std::system(
        ("setxkbmap -display " + XorgDummy::DisplayName() + " -rules evdev -model pc105 -layout us").c_str());
    // The command ran once in this process and its status was kept, so after a failure the later
    // tests stop here too.
    ASSERT_EQ(evdevKeymap, 0);
    ASSERT_EQ(XorgDummy::SetMode("DUMMY0", 800, 600), 0);
    // DUMMY0 is 800 wide, so the display right of it begins at x 800, which is kSecondX.
    ASSERT_EQ(XorgDummy::AddOutput("DUMMY1", 1024, 768, Place::RightOf), 0);

    std::string why;
    recorder_ = XInputRecorder::Open(XorgDummy::DisplayName(), {}, &why);
    ASSERT_NE(recorder_, nullptr) << why;
    // A lock left on would change the keysyms that typing gives and the lamp states a test starts
    // from.
    ASSERT_EQ(recorder_->ClearLocks(), 0);

    nxvdrbus::HostOptions options;
    options.display = XorgDummy::DisplayName();
    host_ = nxvdrbus::BusHost::Start(options);
    ASSERT_NE(host_, nullptr);
    // With a host that does not inject, the tests would fail later with a timeout; stopping here
    // names the cause.
    ASSERT_TRUE(host_->Injecting());
    bus_ = NXVDRBusOpenDevice();
    ASSERT_NE(bus_, -1);
  }

  void TearDown() override {
    // Violations are read and the tablets stopped while the core still runs, and the core goes
    // down before the bus it writes to. gtest calls TearDown after a failed SetUp as well, hence
    // the checks on bus_ and recorder_ below.
    for (auto& sim : sims_) {
      EXPECT_EQ(sim->ViolationCount(), 0u) << ::testing::PrintToString(sim->Violations());
      sim->Stop();
    }
    ZelnorCore_Cleanup();
    sims_.clear();
    if (bus_ != -1) NXVDRBusCloseDevice(bus_);
    host_.reset();
    // Done once the host is gone, when it can no longer press a lock key.
    if (recorder_) recorder_->ClearLocks();
    recorder_.reset();
  }

  static void TearDownTestSuite() {
    {
      // Global keeps the display provider beyond a single test. It is released under its mutex
      // before the base's tear-down runs, so that it is gone by then.
      std::lock_guard<RankedMutex> lock(Global.DisplayProviderMutex);
      Global.DisplayProvider.reset();
    }
    XorgDummyTest::TearDownTestSuite();
  }

  // The code set here is the one that Admit confirms with, so this has to run before a tablet is
  // admitted. Tests with two tablets pass 2.
  void StartCore(int maxClient = 1) {
    ASSERT_EQ(ZelnorCore_Startup(), 0);
    ASSERT_EQ(ZelnorCore_SetMaxClient(maxClient), 0);
    ASSERT_EQ(core_test::AdmitWithCode1234(), 0);
  }

  // Tests keep the returned reference while more tablets connect. It stays valid because sims_
  // holds pointers, and growing the vector moves just those. A failed connection is recorded as a
  // failure and the tablet is returned all the same.
  TabletSim& Connect(const std::string& source) {
    sims_.push_back(std::make_unique<TabletSim>());
    TabletSim& sim = *sims_.back();
    sim.SetResponseTimeout(kLimitMs);
    tablet_sim::ConnectOptions options;
    options.source = source;
    options.timeoutMs = kLimitMs;
    EXPECT_EQ(sim.Connect(options), 0) << sim.LastError();
    return sim;
  }

  // Admits the tablet with the connection code and binds it to the display whose left edge is
  // at displayX (nullopt: the total screen); it starts when asked to.
  void Admit(TabletSim& sim, std::optional<int> displayX, bool start, tablet_sim::ServerInfo* info) {
    // The calls follow the protocol: certification, confirmation with the code, device data,
    // server info, resolution, start. The server info has to come before the resolution, because
    // the monitor number sent there is looked up in its display list. Callers check
    // HasFatalFailure, since an assertion here does not end the test.
    uint32_t autoAdmission = 0;
    ASSERT_EQ(sim.Certify(&autoAdmission), 0) << sim.LastError();
    VELMAR_RESPONSE_RESULT result{};
    ASSERT_EQ(sim.Confirm(CERTIFICATION_TYPE_AUTO, u"input tablet", u"1234", &result), 0) << sim.LastError();
    // A return of 0 from the call and the core's own verdict are separate things, so both are
    // checked.
    ASSERT_EQ(result.result, RESULT_SUCCESS);
    ASSERT_EQ(sim.SetDevice(tablet_sim::DeviceInfo{}, &result), 0) << sim.LastError();
    ASSERT_EQ(sim.GetSrvInfo(info), 0) << sim.LastError();
    uint16_t monitor = VELMAR_TOTAL_SCREEN_INDEX;
    if (displayX) {
      const auto found = std::find_if(info->displays.begin(), info->displays.end(), [&](const auto& d) {
        // The total screen is excluded by its index, because it can share the origin (0, 0) with
        // display 0.
        return d.monitorIndex != VELMAR_TOTAL_SCREEN_INDEX && d.x == *displayX && d.y == 0;
      });
      ASSERT_NE(found, info->displays.end()) << "no display at x " << *displayX;
      monitor = static_cast<uint16_t>(found->monitorIndex);
    }
    // Remembered for TargetForTap, which has to know what the tablet shows to turn a tap into a
    // screen and a position.
    shown_ = monitor;
    ASSERT_EQ(sim.SetResolution(RESOLUTION_INFO{1280, 800, 2, monitor}, &result), 0) << sim.LastError();
    ASSERT_EQ(result.result, RESULT_SUCCESS);
    // The tablet stays admitted but not started, the state in which the lock-key test expects it
    // to hear nothing.
    if (!start) return;
    ASSERT_EQ(sim.Start(&result), 0) << sim.LastError();
    ASSERT_EQ(result.result, RESULT_SUCCESS);
  }

  XPointer Pointer() {
    XPointer p;
    EXPECT_EQ(recorder_->QueryPointer(&p), 0);
    return p;
  }
  XLockIndicators Indicators() {
    XLockIndicators on;
    EXPECT_EQ(recorder_->Indicators(&on), 0);
    return on;
  }
  // The number that the next recorded report will get. Equal values before and after an action
  // mean that the bus recorded nothing in between.
  uint64_t NextBusSequence() {
    NXVDRBUS_STATUS status{};
    EXPECT_EQ(hidbus::GetStatus(bus_, &status), 0);
    return status.NextSequence;
  }
  // Includes the report numbered from, so a value taken from NextBusSequence before an action
  // gives the reports recorded since then.
  std::vector<hidbus::RecordedReport> BusReportsFrom(uint64_t from) {
    std::vector<hidbus::RecordedReport> reports;
    EXPECT_EQ(hidbus::ReadReports(bus_, from, &reports), 0);
    return reports;
  }

  // Presses and releases one key from the tablet.
  static void Press(TabletSim& sim, uint8_t modifiers, uint8_t usage) {
    ASSERT_EQ(sim.SendKeyboard(modifiers, KeyUsages{usage}), 0) << sim.LastError();
    // The empty report lifts the key, so the same letter twice in a row, as in Hello, gives two
    // presses.
    ASSERT_EQ(sim.SendKeyboard(0, KeyUsages{}), 0) << sim.LastError();
  }

  struct Ignored {
    const char* name;
    uint16_t minor;
    // Goes out through SendRaw as it stands, so it may be shorter than its packet type needs.
    std::vector<uint8_t> payload;
  };
  // Sends each packet on the control connection; the check-connection answer after it shows
  // that the core has processed it. Then nothing may have reached the bus or the X server.
  void ExpectNoEffect(TabletSim& sim, const std::vector<Ignored>& packets) {
    // Packets on two connections have no fixed order between them. Input sent on the control
    // connection is ahead of the check-connection request there, so the answer proves that the
    // input was handled first.
    sim.SetInputConnection(VELMAR_PORT_TYPE_CONTROL);
    for (const Ignored& p : packets) {
      SCOPED_TRACE(p.name);
      // Pump takes in events that are still waiting and Clear then drops them, so a late event
      // from an earlier packet is not blamed on this one.
      recorder_->Pump();
      recorder_->Clear();
      const uint64_t before = NextBusSequence();
      const XPointer where = Pointer();
      ASSERT_EQ(sim.SendRaw(p.minor, p.payload), 0) << sim.LastError();
      ASSERT_EQ(sim.CheckConnection(), 0) << sim.LastError();
      // The core is done with the packet by now, but an X event could still be on its way.
      recorder_->Settle(100ms, 2s);
      EXPECT_EQ(NextBusSequence(), before) << "the bus recorded a report";
      const XPointer after = Pointer();
      EXPECT_EQ(after.x, where.x);
      EXPECT_EQ(after.y, where.y);
      // Compared with 0 and not with the earlier state, so a button that was already held fails
      // too.
      EXPECT_EQ(after.buttons, 0u);
      EXPECT_TRUE(recorder_->Keys().empty()) << ::testing::PrintToString(recorder_->KeyNames());
      EXPECT_TRUE(recorder_->Buttons().empty());
    }
    // Later input goes over the HID connection again, unless the test switches once more.
    sim.SetInputConnection(VELMAR_PORT_TYPE_HID);
  }

  std::unique_ptr<XInputRecorder> recorder_;
  std::unique_ptr<nxvdrbus::BusHost> host_;
  // Stays -1 until SetUp has opened the device, which tells TearDown whether there is something to
  // close.
  intptr_t bus_ = -1;
  std::vector<std::unique_ptr<TabletSim>> sims_;
  uint16_t shown_ = 0;
};

// ---------------------------------------------------------------------------------------------
// Taps and absolute moves land on the pixel the tablet meant

struct LandingCase {
  const char* name;
  // gtest finds this function through the type of its argument and prints the case's name in place
  // of its raw bytes.
  friend void PrintTo(const LandingCase& c, std::ostream* os) { *os << c.name; }
  const char* winver;
  std::optional<int> displayX;  // the display the tablet shows; nullopt: the total screen
  bool tap;                     // else an absolute move
  int x, y;                     // pixels of what the tablet shows
  int rootX, rootY;             // where the pointer must end up
};

class Landing : public InputOnX, public ::testing::WithParamInterface<LandingCase> {};

TEST_P(Landing, PointerAndButtonLandOnTheExpectedPixel) {
  const LandingCase& c = GetParam();
  // Overrides the 6.1 of SetUp, so it has to come before the core starts.
  setenv("ZELNOR_WINVER", c.winver, 1);
  StartCore();
  TabletSim& sim = Connect("");
  tablet_sim::ServerInfo info;
  Admit(sim, c.displayX, true, &info);
  ASSERT_FALSE(HasFatalFailure());
  // Events from the set-up and the admission must not be taken for effects of the input below.
  recorder_->Pump();
  recorder_->Clear();

  if (c.tap) {
    // A tablet on the total screen taps in desktop pixels, while a touch packet names one display:
    // x 1500 lies 700 pixels into the second one. The conversion uses the display list that the
    // core sent.
    const std::optional<tablet_sim::TouchTarget> target = tablet_sim::TargetForTap(info.displays, shown_, c.x, c.y);
    ASSERT_TRUE(target.has_value());
    ASSERT_EQ(sim.SendTouch(target->screenIndex, 1, TouchContact{1, 0, target->x, target->y}), 0);
    // The press event carries the pointer position at that moment, so its coordinates also show
    // that the pointer had moved before the button went down.
    ASSERT_TRUE(recorder_->WaitFor([&] { return !recorder_->Buttons().empty(); }, kLimit)) << "no button press";
    const zelnor::testing::XButtonPress press = recorder_->Buttons().front();
    EXPECT_EQ(press.button, 1u);
    EXPECT_EQ(press.rootX, c.rootX);
    EXPECT_EQ(press.rootY, c.rootY);
    const XPointer down = Pointer();
    EXPECT_EQ(down.x, c.rootX);
    EXPECT_EQ(down.y, c.rootY);
    // Lifting the finger lets the button go where it was.
    ASSERT_EQ(sim.SendTouch(target->screenIndex, 0, TouchContact{}), 0);
    ASSERT_TRUE(recorder_->WaitFor([&] { return Pointer().buttons == 0; }, kLimit)) << "button 1 still held";
    EXPECT_EQ(Pointer().x, c.rootX);
    EXPECT_EQ(Pointer().y, c.rootY);
    // Lifting the finger must not start a second click.
    EXPECT_EQ(recorder_->Buttons().size(), 1u);
  } else {
    ASSERT_EQ(sim.SendApMouse(0, static_cast<uint16_t>(c.x), static_cast<uint16_t>(c.y)), 0);
    ASSERT_TRUE(recorder_->WaitFor(
        [&] {
          const XPointer p = Pointer();
          return p.x == c.rootX && p.y == c.rootY;
        },
        kLimit))
        << "pointer at " << Pointer().x << "," << Pointer().y;
    EXPECT_EQ(Pointer().buttons, 0u);
    EXPECT_TRUE(recorder_->Buttons().empty());
  }
}

// The second display is 768 high and display 0 is 600, so y 700 exists on the second one alone;
// its pixel (100, 700) has to land at (900, 700). The total screen is 1824 wide: scaled to the bus
// range, x 1700 becomes 1700 * 32767 / 1824 = 30539, and the pointer still has to end up at
// exactly 1700.
INSTANTIATE_TEST_SUITE_P(
    Input, Landing,
    ::testing::Values(
        LandingCase{"TapOnDisplay0", "6.1", 0, true, 400, 300, 400, 300},
        LandingCase{"TapNearTheCornerOfDisplay0", "6.1", 0, true, 799, 599, 799, 599},
        LandingCase{"TapOnTheSecondDisplay", "6.1", kSecondX, true, 100, 700, kSecondX + 100, 700},
        LandingCase{"TapOnTheSecondDisplayWindows8", "6.2", kSecondX, true, 1000, 10, kSecondX + 1000, 10},
        LandingCase{"TapOnTheSecondDisplayOfTheTotalScreen", "6.1", std::nullopt, true, 1500, 50, 1500, 50},
        LandingCase{"MoveOnDisplay0", "6.1", 0, false, 123, 456, 123, 456},
        LandingCase{"MoveOnTheSecondDisplay", "6.1", kSecondX, false, 100, 700, kSecondX + 100, 700},
        LandingCase{"MoveOnTheTotalScreen", "6.1", std::nullopt, false, 1700, 20, 1700, 20}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(InputOnX, TapsAlternatingBetweenDisplaysEachLandWhereMeant) {
  StartCore();
  TabletSim& sim = Connect("");
  tablet_sim::ServerInfo info;
  Admit(sim, std::nullopt, true, &info);
  ASSERT_FALSE(HasFatalFailure());
  // Each tap is on the other display than the one before, so the digitizer has to be bound anew
  // each time; under the old binding a tap would land on the wrong display. The last point is the
  // bottom right pixel of the desktop, (1823, 767).
  const std::pair<int, int> taps[] = {{10, 20}, {kSecondX + 30, 40}, {50, 60}, {kSecondX + 1023, 767}};
  for (const auto& [x, y] : taps) {
    // Empties the list, so that front() below is the press of this tap.
    recorder_->Clear();
    const auto target = tablet_sim::TargetForTap(info.displays, VELMAR_TOTAL_SCREEN_INDEX, x, y);
    ASSERT_TRUE(target.has_value());
    ASSERT_EQ(sim.SendTouch(target->screenIndex, 1, TouchContact{1, 0, target->x, target->y}), 0);
    // Sent right behind the press without waiting for it, so even a tap this short has to give its
    // click.
    ASSERT_EQ(sim.SendTouch(target->screenIndex, 0, TouchContact{}), 0);
    ASSERT_TRUE(recorder_->WaitFor([&] { return !recorder_->Buttons().empty(); }, kLimit)) << x << "," << y;
    EXPECT_EQ(recorder_->Buttons().front().rootX, x);
    EXPECT_EQ(recorder_->Buttons().front().rootY, y);
  }
}

// ---------------------------------------------------------------------------------------------
// Keys

// Key presses in groups: the order inside a group is not fixed (keys of one report).
using Groups = std::vector<std::vector<std::string>>;

::testing::AssertionResult MatchesGroups(std::vector<std::string> got, const Groups& groups) {
  // Counts the presses matched so far. With the groups {Super_L, Alt_L} and {d}, the presses
  // Alt_L, Super_L, d match: the first two are compared sorted, then d at position 2. The order d,
  // Super_L, Alt_L fails at press 0.
  size_t at = 0;
  for (const auto& group : groups) {
    // Checked before the slice is taken, as its iterators would otherwise run past the end of got.
    if (at + group.size() > got.size()) {
      return ::testing::AssertionFailure() << "only " << got.size() << " key presses: "
                                           << ::testing::PrintToString(got);
    }
    std::vector<std::string> slice(got.begin() + at, got.begin() + at + group.size());
    std::vector<std::string> want = group;
    // Sorted lists are compared, not sets, so a key pressed twice does not match a group that has
    // it once.
    std::sort(slice.begin(), slice.end());
    std::sort(want.begin(), want.end());
    if (slice != want) {
      return ::testing::AssertionFailure() << "at press " << at << ": " << ::testing::PrintToString(slice)
                                           << " instead of " << ::testing::PrintToString(want)
                                           << "; all: " << ::testing::PrintToString(got);
    }
    at += group.size();
  }
  // All groups were found; presses left over behind them are still a failure.
  if (at != got.size()) {
    return ::testing::AssertionFailure() << got.size() - at << " presses too many: " << ::testing::PrintToString(got);
  }
  return ::testing::AssertionSuccess();
}

TEST_F(InputOnX, TestInputTypesItsScript) {
  StartCore();
  recorder_->Pump();
  recorder_->Clear();
  // No tablet is connected here: the core itself types the script.
  ASSERT_EQ(ZelnorLibTestInput(), 0);
  Groups expected;
  for (char c = 'a'; c <= 'z'; ++c) expected.push_back({std::string(1, c)});
  for (char c : std::string("1234567890")) expected.push_back({std::string(1, c)});
  // A modifier reaches the window as a key press of its own ahead of the key it changes, so it has
  // its own group. The key then arrives under its shifted name, exclam for 1.
  expected.push_back({"Shift_L"});
  expected.push_back({"exclam"});
  // Six keys of one report, which may arrive in any order, so they share a group.
  expected.push_back({"a", "b", "c", "d", "e", "f"});
  expected.push_back({"Super_L"});
  expected.push_back({"f"});
  expected.push_back({"Super_L", "Alt_L"});
  expected.push_back({"d"});
  expected.push_back({"Super_L"});  // held over the four presses of space
  for (int i = 0; i < 4; ++i) expected.push_back({"space"});
  size_t total = 0;
  // 26 letters, 10 digits and the 18 presses after them make 54.
  for (const auto& g : expected) total += g.size();
  ASSERT_TRUE(recorder_->WaitFor([&] { return recorder_->Keys().size() >= total; }, kLimit))
      << ::testing::PrintToString(recorder_->KeyNames());
  // The wait above ends as soon as the count is reached. This pause lets surplus presses arrive,
  // so that MatchesGroups can reject them.
  recorder_->Settle(300ms, kLimit);
  EXPECT_TRUE(MatchesGroups(recorder_->KeyNames(), expected));
}

struct TypingCase {
  const char* name;
  friend void PrintTo(const TypingCase& c, std::ostream* os) { *os << c.name; }
  std::string typed;       // characters the tablet types; empty: `key` alone
  const char* key;         // a key by name after the text, or null
  std::string text;        // what the window reads
  // Shift is still checked although its own presses are left out, since it changes the name of the
  // key: h becomes H, and 1 becomes exclam.
  std::vector<std::string> keysyms;  // the presses without Shift
};

class Typing : public InputOnX, public ::testing::WithParamInterface<TypingCase> {};

TEST_P(Typing, GivesTheExpectedKeysyms) {
  const TypingCase& c = GetParam();
  StartCore();
  TabletSim& sim = Connect("");
  tablet_sim::ServerInfo info;
  Admit(sim, 0, true, &info);
  ASSERT_FALSE(HasFatalFailure());
  recorder_->Pump();
  recorder_->Clear();
  for (char ch : c.typed) {
    const std::optional<tablet_sim::TypedKey> key = tablet_sim::KeyForCharacter(ch);
    ASSERT_TRUE(key.has_value()) << ch;
    // Shift goes down in the same report as the key and up with the release, so it does not carry
    // over to the next character.
    Press(sim, key->shift ? tablet_sim::kModShift : 0, key->usage);
  }
  if (c.key != nullptr) Press(sim, 0, *tablet_sim::UsageByName(c.key));
  // The number of Shift_L presses varies with the text, one for Hello and three for the
  // punctuation case, so they would upset both the count waited for and the comparison.
  const auto withoutShift = [&] {
    std::vector<std::string> names;
    for (const std::string& n : recorder_->KeyNames())
      if (n != "Shift_L") names.push_back(n);
    return names;
  };
  ASSERT_TRUE(recorder_->WaitFor([&] { return withoutShift().size() >= c.keysyms.size(); }, kLimit))
      << ::testing::PrintToString(recorder_->KeyNames());
  recorder_->Settle(200ms, kLimit);
  EXPECT_EQ(withoutShift(), c.keysyms);
  EXPECT_EQ(recorder_->Text(), c.text);
}

// Enter and F5 give a keysym but add nothing to the text, which is why the two expectations differ
// in those cases.
INSTANTIATE_TEST_SUITE_P(
    Input, Typing,
    ::testing::Values(
        TypingCase{"WordWithCapitals", "Hello", nullptr, "Hello", {"H", "e", "l", "l", "o"}},
        TypingCase{"PunctuationAndDigits",
                   "a-b_c, 4!?",
                   nullptr,
                   "a-b_c, 4!?",
                   {"a", "minus", "b", "underscore", "c", "comma", "space", "4", "exclam", "question"}},
        TypingCase{"KeysOutsideTheLetterBlock", "", "enter", "", {"Return"}},
        TypingCase{"FunctionKey", "x", "f5", "x", {"x", "F5"}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// Lock keys: every started tablet learns the true states

TEST_F(InputOnX, LockKeyChangesReachEveryStartedTablet) {
  StartCore(2);
  TabletSim& first = Connect("127.0.0.1");
  tablet_sim::ServerInfo info;
  Admit(first, 0, true, &info);
  ASSERT_FALSE(HasFatalFailure());
  KeyLockChange got;
  // START tells the tablet the states as they are.
  ASSERT_EQ(first.WaitKeyLockChange(0, kLimitMs, &got), 0) << first.LastError();
  // The lamps are read from the X server, so the packet is compared with what the server shows at
  // that moment.
  EXPECT_EQ(Hex(got.bytes), KeyChangedBytes(Indicators()));

  // The second tablet is admitted but not started: it hears nothing.
  TabletSim& second = Connect("127.0.0.2");
  Admit(second, kSecondX, false, &info);
  ASSERT_FALSE(HasFatalFailure());

  // Counted before the key press, so that the wait below passes over the packet that START
  // brought.
  size_t seenFirst = first.KeyLockChangeCount();
  Press(first, 0, tablet_sim::kUsageCapsLock);
  ASSERT_TRUE(recorder_->WaitFor([&] { return Indicators().caps; }, kLimit)) << "Caps Lock did not light";
  ASSERT_EQ(first.WaitKeyLockState(seenFirst, 1, Indicators().num, Indicators().scroll, kLimitMs, &got), 0)
      << first.LastError();
  EXPECT_EQ(Hex(got.bytes), KeyChangedBytes(Indicators()));
  // Byte 10 is Caps Lock and begins at character 30. Its value is stated outright here, apart from
  // the comparison of two derived texts above.
  EXPECT_EQ(Hex(got.bytes).substr(30, 2), "01");
  // A round trip on its control connection: anything sent to it before is in.
  ASSERT_EQ(second.CheckConnection(), 0) << second.LastError();
  EXPECT_EQ(second.KeyLockChangeCount(), 0u);

  // Started, the second one gets the states at once, the first one too.
  seenFirst = first.KeyLockChangeCount();
  VELMAR_RESPONSE_RESULT result{};
  ASSERT_EQ(second.Start(&result), 0) << second.LastError();
  ASSERT_EQ(second.WaitKeyLockChange(0, kLimitMs, &got), 0) << second.LastError();
  EXPECT_EQ(Hex(got.bytes), KeyChangedBytes(Indicators()));
  ASSERT_EQ(first.WaitKeyLockChange(seenFirst, kLimitMs, &got), 0) << first.LastError();
  EXPECT_EQ(Hex(got.bytes), KeyChangedBytes(Indicators()));

  // Num Lock from the second tablet, then Caps Lock off: both tablets hear each change.
  struct Step {
    uint8_t usage;
    bool caps, num;
  };
  // The steps carry on from a lit Caps Lock: Num Lock comes on, Caps Lock goes off, Num Lock goes
  // off. Each state differs from the one before.
  for (const Step& step : {Step{tablet_sim::kUsageNumLock, true, true}, Step{tablet_sim::kUsageCapsLock, false, true},
                           Step{tablet_sim::kUsageNumLock, false, false}}) {
    SCOPED_TRACE(::testing::Message() << "usage " << int(step.usage));
    // Kept for each tablet, because the first has been started longer and has received more
    // packets.
    const size_t seen[2] = {first.KeyLockChangeCount(), second.KeyLockChangeCount()};
    Press(second, 0, step.usage);
    ASSERT_TRUE(recorder_->WaitFor(
        [&] {
          const XLockIndicators on = Indicators();
          return on.caps == step.caps && on.num == step.num;
        },
        kLimit));
    // Read after the lamps have reached the expected state, so it can serve as the reference for
    // both tablets. Scroll Lock is not touched by the steps and is taken as it is.
    const XLockIndicators now = Indicators();
    for (int i = 0; i < 2; ++i) {
      TabletSim& sim = i == 0 ? first : second;
      ASSERT_EQ(sim.WaitKeyLockState(seen[i], step.caps, step.num, now.scroll, kLimitMs, &got), 0)
          << "tablet " << i << ": " << sim.LastError();
      EXPECT_EQ(Hex(got.bytes), KeyChangedBytes(now)) << "tablet " << i;
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Input that must not act: an unadmitted tablet's, and short packets

std::vector<uint8_t> Payload(std::initializer_list<uint8_t> bytes) { return bytes; }

TEST_F(InputOnX, UnadmittedTabletsInputRecordsAndMovesNothing) {
  StartCore(2);
  TabletSim& stranger = Connect("127.0.0.3");
  const std::vector<Ignored> packets = {
      {"tap", VELMAR_DATA_PC_TOUCH_INPUT, tablet_sim::TouchPayload(0, 1, TouchContact{1, 0, 400, 300})},
      {"move with the left button", VELMAR_DATA_AP_MOUSE_INPUT, tablet_sim::ApMousePayload(1, 400, 300)},
      {"relative move and wheel", VELMAR_DATA_RP_MOUSE_INPUT, tablet_sim::RpMousePayload(1, 20, 20, 1)},
      {"shift and a key", VELMAR_DATA_KEYBOARD_INPUT, tablet_sim::KeyboardPayload(tablet_sim::kModShift, {0x04})},
      {"caps lock", VELMAR_DATA_KEYBOARD_INPUT, tablet_sim::KeyboardPayload(0, {tablet_sim::kUsageCapsLock})},
  };
  // ExpectNoEffect does not look at the lamps, and one of the packets is Caps Lock, so the states
  // are compared in this test.
  const XLockIndicators locks = Indicators();
  ExpectNoEffect(stranger, packets);
  EXPECT_EQ(Indicators(), locks);

  // Admitted, the same tablet's move on the same connection acts: the path above was live. The
  // check-connection answer comes after the move has been handled (one connection, in order).
  tablet_sim::ServerInfo info;
  Admit(stranger, 0, true, &info);
  ASSERT_FALSE(HasFatalFailure());
  const uint64_t before = NextBusSequence();
  // ExpectNoEffect went back to the HID connection at its end. The move has to use the control
  // connection, or the answer to CheckConnection would not prove that it was handled.
  stranger.SetInputConnection(VELMAR_PORT_TYPE_CONTROL);
  ASSERT_EQ(stranger.SendApMouse(0, 321, 123), 0);
  ASSERT_EQ(stranger.CheckConnection(), 0) << stranger.LastError();
  EXPECT_EQ(BusReportsFrom(before).size(), 1u);
  // The point differs from (400, 300) in the refused packets, so a late effect of those could not
  // satisfy this wait.
  EXPECT_TRUE(recorder_->WaitFor([&] { return Pointer().x == 321 && Pointer().y == 123; }, kLimit));
}

TEST_F(InputOnX, ShortInputPacketsAreDropped) {
  StartCore();
  TabletSim& sim = Connect("");
  tablet_sim::ServerInfo info;
  // With the tablet admitted and started, its input would act, so what is tested is the length of
  // the packets.
  Admit(sim, 0, true, &info);
  ASSERT_FALSE(HasFatalFailure());
  std::vector<uint8_t> touch = tablet_sim::TouchPayload(0, 1, TouchContact{1, 0, 400, 300});
  // A full touch payload has 15 bytes.
  touch.pop_back();
  std::vector<uint8_t> keys = tablet_sim::KeyboardPayload(0, {0x04});
  // One byte less than the ten of a keyboard payload, four modifiers and six keys.
  keys.resize(9);
  // In the absolute mouse packet x is complete, 0x0190 = 400, but y has just its low byte 0x2c;
  // reading on would take a byte from behind the payload. The relative packet lacks its wheel
  // byte.
  const std::vector<Ignored> packets = {
      {"touch of 14 bytes", VELMAR_DATA_PC_TOUCH_INPUT, touch},
      {"absolute mouse of 5 bytes", VELMAR_DATA_AP_MOUSE_INPUT, Payload({1, 0, 0x90, 1, 0x2c})},
      {"relative mouse of 4 bytes", VELMAR_DATA_RP_MOUSE_INPUT, Payload({1, 0, 20, 20})},
      {"keyboard of 9 bytes", VELMAR_DATA_KEYBOARD_INPUT, keys},
      {"empty keyboard", VELMAR_DATA_KEYBOARD_INPUT, {}},
  };
  ExpectNoEffect(sim, packets);
}

}  // namespace
