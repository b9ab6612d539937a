// The display list built from a simulated desktop: layout and numbering, skipped devices,
// monitor names, look-ups, the server OS information, display-change handling with the
// rebinding of tablets, and the display threads' start and stop.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "display/display.h"
#include "sysinfo/sysinfo.h"
#include "zelnorcore.h"
#include "zelnorcore_client.h"
#include "zelnorcore_display.h"
#include "zelnorcore_processor.h"

using namespace std::chrono_literals;
namespace plat = zelnor::platform;

// The server-status notice and the virtual display's resolution restore, observed.
std::atomic<int> srvStatusNotices{0};
// The binding of tablets to displays is not part of these tests.
int ZelnorCore_Socket_SetDispInfoToClientContext(const RESOLUTION_INFO&, const ClientPtr&) { return -1; }

// Raises the counter that ChangeNotice compares with its expected number of notices. The counter
// is atomic, so the notice may come from a thread other than the one that reads it.
int ZelnorCore_Socket_SendNoti_SrvStatusChanged() {
  ++srvStatusNotices;
  return 0;
}

// Guards changeResCalls, since a resize may be asked for on a thread other than the test's own.
// SetUp and ChangeNotice take it too before they touch the vector.
std::mutex changeResMutex;
// Width and height pairs in call order, so that one comparison with an expected vector checks the
// number of calls, their sizes and their order.
std::vector<std::pair<uint32_t, uint32_t>> changeResCalls;
// The C linkage keeps the symbol name unmangled and has to match the declaration that callers use.
// The first and last arguments are left out of the record, so a test can't tell from it which
// device was addressed.
extern "C" int NXVDRDispChangeRes(intptr_t, uint32_t width, uint32_t height, uint32_t) {
  std::lock_guard<std::mutex> lock(changeResMutex);
  changeResCalls.emplace_back(width, height);
  return 0;
}

namespace {

// Polls every 2 ms on the monotonic clock until the condition holds or the limit has passed. The
// condition runs many times, so it must not change what it tests.
template <class Cond>
bool Eventually(Cond cond, std::chrono::milliseconds limit = 10s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(2ms);
  }
  // One more look after the deadline, for a condition that came true during the last sleep.
  return cond();
}

// Counts the threads of the whole process through Linux's /proc, by the name each one has set. It
// gives -1 when the directory can't be opened, so that a wait for 0 threads can't pass by mistake.
int DisplayThreadCount() {
  int count = 0;
  DIR* dir = opendir("/proc/self/task");
  if (!dir) return -1;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    // A thread may end between the directory read and this open. The stream then fails, the name
    // stays empty and the thread isn't counted.
    std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
    std::string name;
    std::getline(comm, name);
    // rfind with position 0 can match at the start only, which makes it a prefix test. Whatever
    // follows "ZelnorDisp" in the thread's name doesn't matter.
    if (name.rfind("ZelnorDisp", 0) == 0) ++count;
  }
  closedir(dir);
  return count;
}

// Mind the order of the last two arguments: this helper takes the virtual flag before the scaling,
// while MakeSimAdapter takes the scaling first.
plat::DisplayAdapter Adapter(const std::string& name, plat::DisplayRect rect, bool primary = false,
                             bool isVirtual = false, int scaling = 100) {
  return plat::MakeSimAdapter(name, rect, primary, scaling, isVirtual);
}

// Replaces the whole simulated desktop, not just the adapters that differ. The tests then call
// UpdateDisplays or DispChanged to have the display list follow it.
void SetDesktop(std::vector<plat::DisplayAdapter> adapters) {
  plat::DisplaySnapshot snapshot;
  snapshot.adapters = std::move(adapters);
  plat::SetSimDisplayModel(snapshot);
}

// Hands out a copy of the pointers made under the list's mutex. A test can so compare the records
// from before and after a rebuild without holding the lock, and the old records stay alive as long
// as the copy does.
std::vector<DispInfoPtr> List() {
  std::lock_guard<RankedMutex> lock(Global.DisplayListMutex);
  return Global.DisplayList;
}

// Cuts the text by the stored length instead of looking for a terminator, so a wrong
// MonitorNameLength fails the name checks as well.
std::u16string Name(const _DISP_INFO& d) { return std::u16string(d.MonitorName, d.MonitorNameLength); }

// The state and the display are set before the client joins the global list, so code walking that
// list never meets a half-filled client. A null display is allowed and gives an unbound client.
// EXPECT is used because ASSERT can't stand in a function that returns a value.
ClientPtr AddClient(const DispInfoPtr& bound, int32_t state = CLIENT_STATE_READY) {
  ClientPtr client;
  EXPECT_EQ(ZelnorCore_Client_New(&client), 0);
  client->ClientState = state;
  client->DispInfo.store(bound);
  ZelnorCore_Client_Add(client);
  return client;
}

const plat::DisplayRect kFullHd{0, 0, 1920, 1080};

// Gives each test a simulated 6.1 system, a new change event and cleared records of calls.
// Afterwards it removes the clients, cleans up the display list and waits for the display threads
// to go. The global state outlives a test, so any new global that a test changes needs a reset
// here.
class DisplayList : public ::testing::Test {
 protected:
  // The last argument makes setenv overwrite a value that is already in the environment, so the
  // simulation is chosen whatever the shell has set.
  static void SetUpTestSuite() { setenv("ZELNOR_DISPLAY", "sim", 1); }
  void SetUp() override {
    plat::WinVersionProfile profile;
    ASSERT_TRUE(plat::ProfileForVersion("6.1", &profile));
    plat::SetSimProfile(profile);
    // A new event for each test, since a signal left from the test before would satisfy the check
    // for ZELNOR_EVENT_SIGNALED without any display change.
    Global.DisplayChangeEvent = std::make_unique<ZELNOR_EVENT>();
    // Zero means that no size of a virtual display is remembered. A size left from another test
    // could bring about a resolution restore that the running case doesn't expect.
    Global.PrevZelnorDeviceWidth = 0;
    Global.PrevZelnorDeviceHeight = 0;
    srvStatusNotices = 0;
    std::lock_guard<std::mutex> lock(changeResMutex);
    changeResCalls.clear();
  }
  void TearDown() override {
    {
      // The inner block lets go of the client list's mutex before the display list is cleaned up,
      // so this thread doesn't hold it while that call stops the threads.
      std::lock_guard<RankedMutex> lock(Global.ClientContextListMutex);
      Global.ClientContextList.clear();
    }
    ZelnorCore_Display_ListCleanup();
    // DisplayThreadCount looks at the whole process, so a thread that outlives its test would
    // spoil the counts in the next one.
    EXPECT_TRUE(Eventually([] { return DisplayThreadCount() == 0; }));
  }
};

// ---- layout ----------------------------------------------------------------------------

struct Expected {
  // Compared with MonitorIndex. In these cases the primary display has 0, the next one has 1, and
  // 100 is the Total Screen record at the end of the list.
  uint16_t index;
  // Signed, because a display to the left of the primary or above it has negative coordinates.
  int32_t x, y;
  uint16_t width, height;
};

// The expected records include the Total Screen, so there is one more of them than displays that
// are kept.
struct LayoutCase {
  const char* name;
  std::vector<plat::DisplayAdapter> adapters;
  std::vector<Expected> records;  // in list order
  uint16_t totalWidth, totalHeight;
};

// Covers the same rectangle as the primary. If it were kept, the total size would stay the same
// and just the number of records would give it away.
plat::DisplayAdapter Mirror() { return plat::MakeSimAdapter("\\\\.\\DISPLAY9", kFullHd, false, 100, false, true); }
// Starts from an ordinary adapter and clears the attached flag alone, so nothing else can be the
// reason for skipping it. Kept by mistake, it would widen the total from 1920 to 2720.
plat::DisplayAdapter Detached() {
  auto a = Adapter("\\\\.\\DISPLAY8", {1920, 0, 800, 600});
  a.stateFlags &= ~plat::kDisplayAttachedToDesktop;
  return a;
}
// Attached to the desktop like any other display; the device id is all that sets it apart.
plat::DisplayAdapter Vnc() {
  auto a = Adapter("\\\\.\\DISPLAY7", {1920, 0, 800, 600});
  a.deviceId = "mv_hook_display_driver2";
  return a;
}

// DisplayList already derives from ::testing::Test, so the parameter comes in through
// WithParamInterface. TestWithParam would bring in a second Test base.
class Layout : public DisplayList, public ::testing::WithParamInterface<LayoutCase> {};

TEST_P(Layout, RecordsAndTotalScreen) {
  const LayoutCase& c = GetParam();
  SetDesktop(c.adapters);
  ASSERT_EQ(ZelnorCore_Display_UpdateDisplays(), 0);
  const auto list = List();
  // Has to stop the test on a mismatch, because the loop below uses positions of the list to index
  // the expected records.
  ASSERT_EQ(list.size(), c.records.size());
  for (size_t i = 0; i < list.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(list[i]->MonitorIndex, c.records[i].index);
    EXPECT_EQ(list[i]->PositionX, c.records[i].x);
    EXPECT_EQ(list[i]->PositionY, c.records[i].y);
    EXPECT_EQ(list[i]->Width, c.records[i].width);
    EXPECT_EQ(list[i]->Height, c.records[i].height);
    EXPECT_EQ(list[i]->bInitialized, 1);
  }
  // back() needs at least one record. Even the NoDisplays case yields one, the Total Screen with
  // size zero.
  EXPECT_EQ(Name(*list.back()), u"Total Screen");
  EXPECT_EQ(Global.TotalWidth, c.totalWidth);
  EXPECT_EQ(Global.TotalHeight, c.totalHeight);
}

// The Total Screen is the bounding box of the displays kept. With the second one at x -1280, it
// runs from -1280 to 1920 and is 3200 wide; with the second at y -768, it runs from -768 to 1080
// and is 1848 high. The primary comes first with number 0 even when it is enumerated last, and a
// second adapter flagged as primary gets no record.
INSTANTIATE_TEST_SUITE_P(
    Desktops, Layout,
    ::testing::Values(
        LayoutCase{"OneDisplay",
                   {Adapter("\\\\.\\DISPLAY1", kFullHd, true)},
                   {{0, 0, 0, 1920, 1080}, {100, 0, 0, 1920, 1080}},
                   1920,
                   1080},
        LayoutCase{"SecondLeftOfPrimary",
                   {Adapter("\\\\.\\DISPLAY1", kFullHd, true), Adapter("\\\\.\\DISPLAY2", {-1280, 0, 1280, 1024})},
                   {{0, 0, 0, 1920, 1080}, {1, -1280, 0, 1280, 1024}, {100, -1280, 0, 3200, 1080}},
                   3200,
                   1080},
        LayoutCase{"SecondAbovePrimary",
                   {Adapter("\\\\.\\DISPLAY1", kFullHd, true), Adapter("\\\\.\\DISPLAY2", {0, -768, 1024, 768})},
                   {{0, 0, 0, 1920, 1080}, {1, 0, -768, 1024, 768}, {100, 0, -768, 1920, 1848}},
                   1920,
                   1848},
        LayoutCase{"PrimaryEnumeratedLast",
                   {Adapter("\\\\.\\DISPLAY2", {1920, 0, 1280, 1024}), Adapter("\\\\.\\DISPLAY1", kFullHd, true)},
                   {{0, 0, 0, 1920, 1080}, {1, 1920, 0, 1280, 1024}, {100, 0, 0, 3200, 1080}},
                   3200,
                   1080},
        LayoutCase{"SecondPrimaryDropped",
                   {Adapter("\\\\.\\DISPLAY1", kFullHd, true), Adapter("\\\\.\\DISPLAY2", {1920, 0, 800, 600}, true)},
                   {{0, 0, 0, 1920, 1080}, {100, 0, 0, 1920, 1080}},
                   1920,
                   1080},
        LayoutCase{"MirrorDetachedAndVncSkipped",
                   {Adapter("\\\\.\\DISPLAY1", kFullHd, true), Mirror(), Detached(), Vnc()},
                   {{0, 0, 0, 1920, 1080}, {100, 0, 0, 1920, 1080}},
                   1920,
                   1080},
        LayoutCase{"NoDisplays", {}, {{100, 0, 0, 0, 0}}, 0, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- monitor names ---------------------------------------------------------------------

struct NameCase {
  const char* name;
  std::string deviceId, deviceKey;
  std::u16string expected;
};

// The rule works on the two strings it is given, so this suite needs neither a simulated desktop
// nor the DisplayList fixture.
class MonitorName : public ::testing::TestWithParam<NameCase> {};

// The tail expected from this key starts at the brace: 38 characters with the braces, a backslash
// and four digits, 43 in all.
const std::string kKey =
    "\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Video\\{4D36E968-E325-11CE-BFC1-08002BE10318}\\0001";

TEST_P(MonitorName, Rule) {
  const NameCase& c = GetParam();
  EXPECT_EQ(ZelnorCore_Display_MonitorNameFor(c.deviceId, c.deviceKey), c.expected);
}

// An id that contains NXVDRWDDM or NXVDRKDOD, in upper or lower case, becomes the name with its
// spelling kept. Other ids give way to the tail of the device key, or to the whole key when it is
// short. In the long case the prefix takes 15 characters, so 48 of the 80 x remain within the
// limit of 63.
INSTANTIATE_TEST_SUITE_P(
    Rule, MonitorName,
    ::testing::Values(
        NameCase{"VirtualIdKeptAsReported", "ACPI\\NXVDRWDDM\\1", kKey, u"ACPI\\NXVDRWDDM\\1"},
        NameCase{"VirtualIdAnyCase", "acpi\\NxVdrWddm", kKey, u"acpi\\NxVdrWddm"},
        NameCase{"DisplayOnlyDriverId", "ACPI\\NXVDRKDOD", kKey, u"ACPI\\NXVDRKDOD"},
        NameCase{"LongVirtualIdCutTo63", "ACPI\\NXVDRWDDM\\" + std::string(80, 'x'), kKey,
                 u"ACPI\\NXVDRWDDM\\" + std::u16string(63 - 15, u'x')},
        NameCase{"OtherAdapterKeyTail", "PCI\\VEN_10DE", kKey, u"{4D36E968-E325-11CE-BFC1-08002BE10318}\\0001"},
        NameCase{"ShortKeyWhole", "PCI\\VEN_10DE", "{guid}\\0000", u"{guid}\\0000"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DisplayList, RecordsCarryNamesByTheRule) {
  SetDesktop({Adapter("\\\\.\\DISPLAY1", kFullHd, true), Adapter("\\\\.\\DISPLAY2", {1920, 0, 1024, 768}, false, true)});
  ZelnorCore_Display_UpdateDisplays();
  const auto list = List();
  ASSERT_EQ(list.size(), 3u);
  // 38 characters for the part in braces, one backslash and four digits; a terminator isn't
  // counted.
  EXPECT_EQ(list[0]->MonitorNameLength, 43);
  EXPECT_EQ(Name(*list[0]), u"{00000000-0000-0000-0000-000000000000}\\0000");
  EXPECT_EQ(Name(*list[1]), u"ACPI\\NXVDRWDDM");
  // DeviceName is read up to its terminator, unlike MonitorName, which has a length of its own.
  EXPECT_EQ(std::u16string(list[1]->DeviceName), u"\\\\.\\DISPLAY2");
}

// ---- look-ups --------------------------------------------------------------------------

TEST_F(DisplayList, FindByIndex) {
  SetDesktop({Adapter("\\\\.\\DISPLAY1", kFullHd, true), Adapter("\\\\.\\DISPLAY2", {1920, 0, 800, 600})});
  ZelnorCore_Display_UpdateDisplays();
  const auto list = List();
  EXPECT_EQ(ZelnorCore_Display_Find(uint16_t{0}), list[0]);
  EXPECT_EQ(ZelnorCore_Display_Find(uint16_t{1}), list[1]);
  EXPECT_EQ(ZelnorCore_Display_Find(uint16_t{100}), list[2]);
  // The look-up goes by MonitorIndex and not by list position: position 2 holds the Total Screen,
  // whose number is 100, so the number 2 finds nothing.
  EXPECT_EQ(ZelnorCore_Display_Find(uint16_t{2}), nullptr);
}

// Nine displays and the Total Screen make ten records. The display numbered 8 is the ninth and is
// still found, while the Total Screen in tenth place is out of reach of the look-up, although it
// is in the list.
TEST_F(DisplayList, FindLooksAtNineEntriesOnly) {
  std::vector<plat::DisplayAdapter> adapters;
  for (int i = 0; i < 9; ++i)
    adapters.push_back(Adapter("\\\\.\\DISPLAY" + std::to_string(i + 1), {i * 800, 0, 800, 600}, i == 0));
  SetDesktop(adapters);
  ZelnorCore_Display_UpdateDisplays();
  ASSERT_EQ(List().size(), 10u);
  EXPECT_NE(ZelnorCore_Display_Find(uint16_t{8}), nullptr);
  EXPECT_EQ(ZelnorCore_Display_Find(uint16_t{100}), nullptr);
}

struct PointCase {
  const char* name;
  int32_t x, y;
  int expectedIndex;  // -1: none
};

class FindByPoint : public DisplayList, public ::testing::WithParamInterface<PointCase> {};

// The second display is scaled to 125 %: its logical rectangle is 1024x819 at 1920,0.
TEST_P(FindByPoint, LogicalRectangleWithMargin) {
  SetDesktop({Adapter("\\\\.\\DISPLAY1", kFullHd, true), Adapter("\\\\.\\DISPLAY2", {1920, 0, 1280, 1024}, false, false, 125)});
  ZelnorCore_Display_UpdateDisplays();
  const PointCase& c = GetParam();
  const DispInfoPtr found = ZelnorCore_Display_Find(c.x, c.y);
  if (c.expectedIndex < 0) {
    EXPECT_EQ(found, nullptr);
  } else {
    // Stops here when nothing was found, since the next line reads through the pointer.
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->MonitorIndex, c.expectedIndex);
  }
}

// Each rectangle is widened by 10 on its sides. The first display so reaches x 1930, and 1925 lies
// in both, where the earlier record wins. The second one ends at y 819 + 10 = 829, which still
// counts. The point 2500,900 is within the display mode and also within the Total Screen's area,
// yet finds nothing, so that record is passed over.
INSTANTIATE_TEST_SUITE_P(Points, FindByPoint,
                         ::testing::Values(PointCase{"Inside", 100, 100, 0},
                                           PointCase{"MarginCornerIncluded", -10, -10, 0},
                                           PointCase{"JustOutsideMargin", -11, 0, -1},
                                           PointCase{"OverlapTakesFirst", 1925, 10, 0},
                                           PointCase{"SecondLogical", 2500, 829, 1},
                                           PointCase{"InModeButOutsideLogical", 2500, 900, -1},
                                           PointCase{"NeverTheTotalScreen", 5000, 5000, -1}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(DisplayList, ScalingFilledFromWindows8On) {
  for (const char* version : {"6.1", "6.2"}) {
    SCOPED_TRACE(version);
    plat::WinVersionProfile profile;
    ASSERT_TRUE(plat::ProfileForVersion(version, &profile));
    // The profile has to be in place before the list is built, because the version decides which
    // fields the new records get.
    plat::SetSimProfile(profile);
    SetDesktop({Adapter("\\\\.\\DISPLAY1", {0, 0, 2560, 1440}, true)});
    ZelnorCore_Display_UpdateDisplays();
    const auto list = List();
    const bool filled = std::string(version) == "6.2";
    // On 6.1 pwidth and pheight stay 0, so code that reads them must expect that. lw is filled on
    // both versions, and equals the mode's width here because the scaling is 100 %.
    EXPECT_EQ(list[0]->pwidth, filled ? 2560 : 0);
    EXPECT_EQ(list[0]->pheight, filled ? 1440 : 0);
    EXPECT_EQ(list[0]->lw, 2560);
  }
}

TEST_F(DisplayList, DescriptionsInListOrder) {
  struct Case {
    bool withVirtual;
  };
  for (const Case c : {Case{false}, Case{true}}) {
    SCOPED_TRACE(c.withVirtual);
    SetDesktop({Adapter("\\\\.\\DISPLAY1", kFullHd, true), Adapter("\\\\.\\DISPLAY2", {1920, 0, 1024, 768}, false, c.withVirtual)});
    ZelnorCore_Display_UpdateDisplays();
    std::vector<VelmarDisplayDesc> displays;
    std::vector<std::u16string> names;
    uint16_t w = 0, h = 0;
    bool noVirtual = false;
    {
      // The caller takes DisplayLock around the call. The block ends before the checks, so the
      // lock isn't held while they run.
      std::lock_guard<RankedMutex> lock(Global.DisplayLock);
      ZelnorCore_Display_GetDisplayDescriptions(&displays, &names, &w, &h, &noVirtual);
    }
    ASSERT_EQ(displays.size(), 3u);
    EXPECT_EQ(displays[1].monitorIndex, 1);
    EXPECT_EQ(displays[1].x, 1920);
    EXPECT_EQ(displays[1].width, 1024u);
    EXPECT_EQ(displays[2].monitorIndex, 100);
    EXPECT_EQ(displays[2].name, u"Total Screen");
    // The total spans both displays, 1920 + 1024 = 2944, and the height is that of the taller one.
    EXPECT_EQ(w, 2944);
    EXPECT_EQ(h, 1080);
    EXPECT_EQ(noVirtual, !c.withVirtual);
    EXPECT_FALSE(displays[1].isExtendModeMonitor);
  }
}

// ---- server OS information -------------------------------------------------------------

struct OsCase {
  const char* name;
  const char* version;
  bool hasProductInfo;
  uint32_t productInfo;
  int result;
  uint8_t extra;
};

class OsVersion : public ::testing::TestWithParam<OsCase> {};

TEST_P(OsVersion, ExtraBits) {
  const OsCase& c = GetParam();
  plat::WinVersionProfile profile;
  ASSERT_TRUE(plat::ProfileForVersion(c.version, &profile));
  profile.hasProductInfo = c.hasProductInfo;
  profile.productInfo = c.productInfo;
  plat::SetSimProfile(profile);
  // None of the bits set here occur in an expected value, so bits merely added to the old ones
  // would show.
  Global.SystemInfo.OS_extra = 0xF0;  // a start-up before must not leave bits behind
  EXPECT_EQ(ZelnorCore_Display_GetOSVersion(), c.result);
  EXPECT_EQ(Global.SystemInfo.OS_extra, c.extra);
  EXPECT_EQ(Global.SystemInfo.OS_type, 0);
  // Compared with the numbers in the profile and not with the version string, which is just the
  // key the profile is looked up by.
  EXPECT_EQ(Global.SystemInfo.OS_major, profile.major);
  EXPECT_EQ(Global.SystemInfo.OS_minor, profile.minor);
}

// Every case with product information has 0x08. The product types 11, 47 and 66 add 0x01 on 6.1,
// giving 0x09, while type 11 on 6.2 stays at 0x08. Without product information the call returns -1
// and leaves 0x01 alone.
INSTANTIATE_TEST_SUITE_P(Profiles, OsVersion,
                         ::testing::Values(OsCase{"Win7Professional", "6.1", true, 0x30, 0, 0x08},
                                           OsCase{"Win7Starter", "6.1", true, 11, 0, 0x09},
                                           OsCase{"Win7StarterN", "6.1", true, 47, 0, 0x09},
                                           OsCase{"Win7StarterE", "6.1", true, 66, 0, 0x09},
                                           OsCase{"Win8StarterTypeNotWin7", "6.2", true, 11, 0, 0x08},
                                           OsCase{"Win10ReportedAs62", "10.0", true, 0x30, 0, 0x08},
                                           OsCase{"NoProductInfo", "6.0", false, 0, -1, 0x01}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- display change --------------------------------------------------------------------

TEST_F(DisplayList, AddedDisplayKeepsClientsOnTheirPositions) {
  SetDesktop({Adapter("\\\\.\\DISPLAY1", kFullHd, true), Adapter("\\\\.\\DISPLAY2", {1920, 0, 1280, 1024})});
  ZelnorCore_Display_UpdateDisplays();
  // Holding the old records also keeps their addresses in use, so the later check that a new
  // record differs from the old one can't be upset by recycled memory.
  const auto before = List();
  // One client is connected and the next one just ready: both are bound again, whatever their
  // state.
  const ClientPtr onSecond = AddClient(before[1], CLIENT_STATE_CONNECTED);
  const ClientPtr onTotal = AddClient(before[2]);
  const ClientPtr unbound = AddClient(nullptr);

  SetDesktop({Adapter("\\\\.\\DISPLAY1", kFullHd, true), Adapter("\\\\.\\DISPLAY2", {1920, 0, 1280, 1024}),
              Adapter("\\\\.\\DISPLAY3", {3200, 0, 800, 600})});
  ZelnorCore_Display_DispChanged(1);
  const auto after = List();
  ASSERT_EQ(after.size(), 4u);
  EXPECT_EQ(onSecond->DispInfo.load(), after[1]);
  EXPECT_NE(after[1], before[1]);  // records are never reused
  // When the number of displays changes, clients are bound again by list position. Position 2 was
  // the Total Screen and is now the third display, so this client ends up there and not on the
  // Total Screen, which has moved to position 3.
  EXPECT_EQ(onTotal->DispInfo.load(), after[2]);
  EXPECT_EQ(unbound->DispInfo.load(), nullptr);
  EXPECT_EQ(Global.DisplayChangeEvent->State, ZELNOR_EVENT_SIGNALED);
}

struct SameCountCase {
  const char* name;
  bool withVirtual;
  // A position in the rebuilt list, used to index it.
  uint16_t expectedIndex;
};

class TotalScreenClient : public DisplayList, public ::testing::WithParamInterface<SameCountCase> {};

TEST_P(TotalScreenClient, MovesToVirtualElsePrimary) {
  const SameCountCase& c = GetParam();
  SetDesktop({Adapter("\\\\.\\DISPLAY1", kFullHd, true), Adapter("\\\\.\\DISPLAY2", {1920, 0, 1024, 768}, false, c.withVirtual)});
  ZelnorCore_Display_UpdateDisplays();
  // Bound to list position 1, the second display. It has to stay at that position in both cases,
  // while the client on the Total Screen moves.
  const ClientPtr onFirst = AddClient(List()[1]);
  const ClientPtr onTotal = AddClient(List()[2]);
  ZelnorCore_Display_DispChanged(1);
  const auto after = List();
  EXPECT_EQ(onFirst->DispInfo.load(), after[1]);
  ASSERT_NE(onTotal->DispInfo.load(), nullptr);
  EXPECT_EQ(onTotal->DispInfo.load(), after[c.expectedIndex]);
}

// With the number of displays unchanged, the client on the Total Screen goes to the virtual
// display at position 1 if there is one, and otherwise to the primary at position 0.
INSTANTIATE_TEST_SUITE_P(Rebind, TotalScreenClient,
                         ::testing::Values(SameCountCase{"WithVirtualDisplay", true, 1},
                                           SameCountCase{"WithoutVirtualDisplay", false, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

struct NoticeCase {
  const char* name;
  std::vector<plat::DisplayAdapter> before, after;
  uint8_t notify;
  int notices;
  std::vector<std::pair<uint32_t, uint32_t>> restores;
  uint16_t rememberedWidth, rememberedHeight;
};

class ChangeNotice : public DisplayList, public ::testing::WithParamInterface<NoticeCase> {};

TEST_P(ChangeNotice, NoticeAndResolutionRestore) {
  const NoticeCase& c = GetParam();
  SetDesktop(c.before);
  // This first build also remembers the virtual display's size: the case without the flag ends
  // with 1024x768 although the change itself is ignored.
  ZelnorCore_Display_UpdateDisplays();
  SetDesktop(c.after);
  ZelnorCore_Display_DispChanged(c.notify);
  EXPECT_EQ(srvStatusNotices, c.notices);
  std::lock_guard<std::mutex> lock(changeResMutex);
  EXPECT_EQ(changeResCalls, c.restores);
  EXPECT_EQ(Global.PrevZelnorDeviceWidth, c.rememberedWidth);
  EXPECT_EQ(Global.PrevZelnorDeviceHeight, c.rememberedHeight);
}

const plat::DisplayAdapter kPrimary = plat::MakeSimAdapter("\\\\.\\DISPLAY1", kFullHd, true);
const plat::DisplayAdapter kVirtualXga = plat::MakeSimAdapter("\\\\.\\DISPLAY2", {1920, 0, 1024, 768}, false, 100, true);
// Has the same device name as kVirtualXga and another size, so swapping the two stands for one
// virtual display that changes its resolution.
const plat::DisplayAdapter kVirtualWide = plat::MakeSimAdapter("\\\\.\\DISPLAY2", {1920, 0, 1280, 800}, false, 100, true);
const plat::DisplayAdapter kThird = plat::MakeSimAdapter("\\\\.\\DISPLAY3", {3200, 0, 800, 600}, false);

// With an equal count, the flag decides whether a notice goes out, and a new virtual size such as
// 1280x800 replaces the remembered one. With a changed count and a resized virtual display, the
// remembered 1024x768 is asked for again and no notice is sent. Without a virtual display, the
// changed count just gives the notice.
INSTANTIATE_TEST_SUITE_P(
    Changes, ChangeNotice,
    ::testing::Values(
        NoticeCase{"SameCountNotifies", {kPrimary, kVirtualXga}, {kPrimary, kVirtualXga}, 1, 1, {}, 1024, 768},
        NoticeCase{"SameCountIgnoredWithoutFlag", {kPrimary, kVirtualXga}, {kPrimary, kVirtualXga}, 0, 0, {}, 1024, 768},
        NoticeCase{"VirtualResolutionChangeRemembered", {kPrimary, kVirtualXga}, {kPrimary, kVirtualWide}, 1, 1, {}, 1280,
                   800},
        NoticeCase{"CountChangeWithVirtualResizedRestores",
                   {kPrimary, kVirtualXga},
                   {kPrimary, kVirtualWide, kThird},
                   1,
                   0,
                   {{1024, 768}},
                   1024,
                   768},
        NoticeCase{"CountChangeWithoutVirtualNotifies", {kPrimary}, {kPrimary, kThird}, 1, 1, {}, 0, 0},
        // Nothing remembered yet: there is no resolution to set it back to.
        NoticeCase{"VirtualAppearingFirstIsNotResized", {kPrimary}, {kPrimary, kVirtualWide}, 1, 0, {}, 0, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- display threads -------------------------------------------------------------------

TEST_F(DisplayList, EachRecordHasAWaitingThreadUntilCleanup) {
  SetDesktop({Adapter("\\\\.\\DISPLAY1", kFullHd, true), Adapter("\\\\.\\DISPLAY2", {1920, 0, 800, 600})});
  ZelnorCore_Display_UpdateDisplays();
  const auto list = List();
  ASSERT_EQ(list.size(), 3u);
  // Two displays and the Total Screen make three threads. The count is polled because a new thread
  // may not have its name yet.
  EXPECT_TRUE(Eventually([] { return DisplayThreadCount() == 3; }));
  for (const DispInfoPtr& d : list) {
    EXPECT_TRUE(Eventually([&] {
      // The event's mutex is held so that the thread state and the event state are read as one
      // pair. State 2 is the one a thread has while it waits for work.
      std::lock_guard<std::mutex> lock(d->DisplayThreadEvent->Mutex);
      return d->ThreadState == 2 && d->DisplayThreadEvent->State == ZELNOR_EVENT_WAITING;
    }));
  }
  // Woken while running, a thread goes round and waits again.
  ZelnorCore_Display_WakeThread(list[0]);
  EXPECT_TRUE(Eventually([&] {
    std::lock_guard<std::mutex> lock(list[0]->DisplayThreadEvent->Mutex);
    return list[0]->DisplayThreadEvent->State == ZELNOR_EVENT_WAITING;
  }));

  // A rebuild stops the old threads and starts new ones.
  ZelnorCore_Display_UpdateDisplays();
  EXPECT_TRUE(Eventually([] { return DisplayThreadCount() == 3; }));
  // This copy still holds the records from before the rebuild. 4 is the state a record is left in
  // once its thread has been stopped.
  for (const DispInfoPtr& d : list) EXPECT_EQ(d->ThreadState, 4);

  ZelnorCore_Display_ListCleanup();
  EXPECT_TRUE(List().empty());
  EXPECT_EQ(DisplayThreadCount(), 0);  // joined, not just told to stop
  // Records live on while someone holds them.
  EXPECT_EQ(list[1]->Width, 800);
}

TEST_F(DisplayList, ClearUnchangedCount) {
  DispInfoPtr d;
  // A record made on its own belongs to no list. It has no number yet, and its thread state of 0
  // shows that no thread was started for it.
  ASSERT_EQ(ZelnorCore_Display_New(&d), 0);
  d->UnchangedCount = 7;
  ZelnorCore_Display_ClearUnchangedCount(d);
  EXPECT_EQ(d->UnchangedCount, 0);
  EXPECT_EQ(d->MonitorIndex, ZELNOR_DISPLAY_UNNUMBERED);
  EXPECT_EQ(d->ThreadState, 0);
}

}  // namespace
