// The display records and the GET_SRV_INFO body, the "[VEXT]" marks, the stored attach
// position, the arrangement tests and the attach with its retries, on the sim's display model
// and registry.
#include <gtest/gtest.h>

#include <cstring>

#include "display_test_util.h"
#include "fake_devhost.h"
#include "nxvdrwddm/nxvdrwddm_ioctl.h"
#include "zelnor/utf16.h"

namespace srv_display_test {
namespace {

using zelnor::testing::FakeDevHost;

// The raw object bytes are taken, so the checks see field order, widths, byte order and any
// padding, which comparing fields one by one would hide.
std::vector<uint8_t> Bytes(const __SRV_SETTING_INFO& body) {
  const auto* p = reinterpret_cast<const uint8_t*>(&body);
  return {p, p + sizeof body};
}

// The length is limited to the 64 units of the name field, so a record with a larger nameLength
// still can't make the view run past the array.
std::string NameOf(const __SRV_MONITOR_RECORD& r) {
  return zelnor::Utf16ToUtf8(std::u16string_view(r.name, std::min<size_t>(r.nameLength, 64)));
}

// The body as a tablet reads it, for one primary 1920 x 1080 on Windows 7.
TEST_F(DisplayTest, ServerInformationBodyForOneDisplay) {
  DisplayDlg dlg(6, 1);
  SetModel({Real("\\\\.\\DISPLAY1", {0, 0, 1920, 1080}, true)});
  ASSERT_EQ(dlg.m_Opt_DispMode, OPTION_DISP_NATIVE);  // without the high-density flag it becomes 1
  // Building the body has side effects that the end of this test checks: it stores two settings in
  // the registry and sets m_nMonitorCount.
  const std::vector<uint8_t> b = Bytes(dlg.GetServerSetting(2));
  // 1311 is 11 bytes of header, nine records of 144 bytes each (1296) and 4 closing bytes; padding
  // anywhere would change the sum.
  ASSERT_EQ(b.size(), 1311u);
  EXPECT_EQ(std::vector<uint8_t>(b.begin(), b.begin() + 5), (std::vector<uint8_t>{1, 1, 1, 2, 2}));
  // Little-endian 16-bit values: one monitor, then 0x0780 = 1920 and 0x0438 = 1080 for the whole
  // desktop.
  EXPECT_EQ(std::vector<uint8_t>(b.begin() + 5, b.begin() + 11), (std::vector<uint8_t>{1, 0, 0x80, 0x07, 0x38, 0x04}));
  // Record 0: index 0, 12 units of name, at (0, 0), 1920 x 1080.
  EXPECT_EQ(std::vector<uint8_t>(b.begin() + 11, b.begin() + 15), (std::vector<uint8_t>{0, 0, 0x0C, 0}));
  // The name starts at 11 + 4 = 15 and is UTF-16 with the low byte first, so an ASCII letter is
  // followed by a zero byte.
  EXPECT_EQ(b[15], 'P');
  EXPECT_EQ(b[16], 0);
  // The fixed name field takes 128 bytes whatever the name's length, so the geometry starts at 2 +
  // 2 + 128 = 132 within the record: x and y of four bytes each, then width and height of two.
  EXPECT_EQ(std::vector<uint8_t>(b.begin() + 11 + 132, b.begin() + 11 + 144),
            (std::vector<uint8_t>{0, 0, 0, 0, 0, 0, 0, 0, 0x80, 0x07, 0x38, 0x04}));
  // The other eight records are zero.
  EXPECT_TRUE(std::all_of(b.begin() + 11 + 144, b.begin() + 1307, [](uint8_t v) { return v == 0; }));
  // The 6 and 1 match the Windows version given to the dialog, and the 8 is the flag byte with
  // only bit 3 set, as there is neither extend2 nor a USB tablet here.
  EXPECT_EQ(std::vector<uint8_t>(b.begin() + 1307, b.end()), (std::vector<uint8_t>{0, 6, 1, 8}));
  EXPECT_EQ(StoredDword("resolution"), 1u);
  EXPECT_EQ(StoredDword("img_Quality"), 2u);
  EXPECT_EQ(dlg.m_nMonitorCount, 1);
}

// Bits 1 and 2 follow extend2 and the USB tablet each time; bit 0 is kept, bit 3 is set.
TEST_F(DisplayTest, ServerInformationFlags) {
  // One dialog serves all the cases, so each must set its own starting flags: GetServerSetting
  // writes the result back to m_SrvFlags, and it would otherwise carry over into the next case.
  DisplayDlg dlg(6, 1);
  SetModel({Real("\\\\.\\DISPLAY1", {0, 0, 1920, 1080}, true)});
  // Two cases traced: 0x06 with only the USB tablet loses bit 1, keeps bit 2 and gains bit 3,
  // giving 0x0C; 0x0F with neither loses bits 1 and 2, giving 0x09. Stale bits must be cleared as
  // well as new ones set.
  struct {
    uint8_t before;
    int extend2;
    bool usb;
    uint8_t after;
  } cases[] = {{0x00, 0, false, 0x08}, {0x01, 1, false, 0x0B}, {0x06, 0, true, 0x0C}, {0x0F, 0, false, 0x09}};
  for (const auto& c : cases) {
    dlg.m_SrvFlags = c.before;
    dlg.m_fExtend2Enabled = c.extend2;
    dlg.usb = c.usb;
    EXPECT_EQ(dlg.GetServerSetting(2).srvFlags, c.after);
    EXPECT_EQ(dlg.m_SrvFlags, c.after);
  }
}

TEST_F(DisplayTest, RecordsSkipMirrorsAndDetachedAndPutAVirtualPrimaryLast) {
  DisplayDlg dlg(6, 2);
  plat::DisplayAdapter mirror = Real("\\\\.\\DISPLAY4", {0, 0, 1920, 1080}, false, "MIRROR\\X");
  // The flag is added to the state the adapter already has, so the mirroring flag is what gets
  // this one left out, while its name and place are those of an ordinary display.
  mirror.stateFlags |= plat::kDisplayMirroringDriver;
  // Six adapters, three of them records: the mirroring one, the one with the hook driver's id and
  // the detached virtual one drop out. The virtual primary comes first here so that the reordering
  // has something to do.
  SetModel({Virtual("\\\\.\\DISPLAY1", kSrvKdodDeviceId, {0, 0, 1280, 800}, true, true),
            Real("\\\\.\\DISPLAY2", {1280, 0, 1920, 1080}, false, "PCI\\VEN_A"), mirror,
            Real("\\\\.\\DISPLAY3", {-1920, 0, 1920, 1080}, false, "mv_hook_display_driver2"),
            Virtual("\\\\.\\DISPLAY5", kSrvXddmDeviceId),
            Real("\\\\.\\DISPLAY6", {3200, -200, 1024, 768}, false, "PCI\\VEN_B")});
  // The accepted displays get indices 0, 1 and 2 in enumeration order, without gaps for the
  // skipped ones. Putting the virtual primary last then leaves the order 2, 1, 0, so a record's
  // position and its monitorIndex are different things.
  ASSERT_EQ(dlg.GetServerMonitorInfo(), 3);
  // Record 0 is a real display; the virtual one is last with its own index.
  EXPECT_EQ(NameOf(dlg.m_arrMonitorRecord[0]), "PCI\\VEN_B");
  EXPECT_EQ(dlg.m_arrMonitorRecord[0].monitorIndex, 2);
  EXPECT_EQ(NameOf(dlg.m_arrMonitorRecord[1]), "PCI\\VEN_A");
  EXPECT_EQ(NameOf(dlg.m_arrMonitorRecord[2]), kSrvKdodDeviceId);
  EXPECT_EQ(dlg.m_arrMonitorRecord[2].monitorIndex, 0);
  // The device entries stay at their indices.
  EXPECT_EQ(zelnor::Utf16ToUtf8(dlg.m_arrMonitorDevice[0].deviceName), "\\\\.\\DISPLAY1");
  EXPECT_TRUE(LogHas("ignore mirroring driver, ds: Test Display"));
  EXPECT_TRUE(LogHas("ignore mv_hook_display_driver2"));

  // The body spans all of them, from the empty rectangle at (0, 0).
  const __SRV_SETTING_INFO body = dlg.GetServerSetting(2);
  EXPECT_EQ(body.monitorCount, 3);
  // The right edge is 3200 + 1024 = 4224 and the left edge 0. Counting the skipped display at x =
  // -1920 would have given 6144.
  EXPECT_EQ(body.totalWidth, 4224);
  // The top is the -200 of the last display and the bottom the 1080 of the second, so a negative
  // origin adds to the height.
  EXPECT_EQ(body.totalHeight, 1080 + 200);
}

TEST_F(DisplayTest, AttachedMirrorDriverIsNamedByItsAdapterAndTenDisplaysGiveNine) {
  DisplayDlg dlg(5, 1);
  std::vector<plat::DisplayAdapter> adapters = {Real("\\\\.\\DISPLAY1", {0, 0, 800, 600}, true)};
  adapters.push_back(Virtual("\\\\.\\DISPLAY2", "ACPI\\NXVDRXDisp\\Mirror_Extra_Long_0", {800, 0, 1024, 768}, true));
  // With the two adapters above, these eight make ten attached displays, one more than the body
  // has records for. Their x is 800 times the index, which shows below which adapter a record came
  // from.
  for (int i = 2; i < 10; ++i) {
    const std::string gdi = "\\\\.\\DISPLAY" + std::to_string(i + 1);
    adapters.push_back(Real(gdi.c_str(), {800 * i, 0, 800, 600}, false));
  }
  SetModel(adapters);
  ASSERT_EQ(dlg.GetServerMonitorInfo(), 9);
  // The name ends before the second backslash: "ACPI\NXVDRXDisp" is 15 units, and nameLength has
  // to follow the shortened name rather than the full device id.
  EXPECT_EQ(NameOf(dlg.m_arrMonitorRecord[1]), "ACPI\\NXVDRXDisp");
  EXPECT_EQ(dlg.m_arrMonitorRecord[1].nameLength, 15);
  // The last record holds the ninth adapter, at x = 6400; the tenth, at 7200, is dropped without
  // disturbing the others.
  EXPECT_EQ(dlg.m_arrMonitorRecord[8].monitorIndex, 8);
  EXPECT_EQ(dlg.m_arrMonitorRecord[8].x, 800 * 8);
}

// Device ids longer than a record's 64 units are cut there, with the length to match.
TEST_F(DisplayTest, LongDeviceIdsAreCutToTheField) {
  DisplayDlg dlg(6, 1);
  const std::string id(80, 'D');
  SetModel({Real("\\\\.\\DISPLAY1", {0, 0, 1920, 1080}, true, id.c_str())});
  ASSERT_EQ(dlg.GetServerMonitorInfo(), 1);
  EXPECT_EQ(dlg.m_arrMonitorRecord[0].nameLength, 64);
  EXPECT_EQ(NameOf(dlg.m_arrMonitorRecord[0]), id.substr(0, 64));
}

// One run of the marking: the Windows version, the length of the monitorless output's id and
// whether our virtual display is listed decide whether the mark is added.
struct VextCase {
  const char* name;
  uint32_t major, minor;
  size_t idLength;
  bool virtualListed;  // our virtual display is among the records
  uint16_t lengthAfter;  // 0: unchanged
};

class VextMarks : public DisplayTest, public ::testing::WithParamInterface<VextCase> {};

// An output without a monitor gets "[VEXT]" before its name: 63 units at most, terminated.
TEST_P(VextMarks, MarkMonitorlessOutputs) {
  const VextCase& c = GetParam();
  DisplayDlg dlg(c.major, c.minor);
  std::string id = "PCI\\VEN_TEST";
  // The base id is 12 units long, so length 12 leaves it as it is and length 60 fills it up with
  // X.
  id.resize(c.idLength, 'X');
  plat::DisplayAdapter monitorless = Real("\\\\.\\DISPLAY2", {1920, 0, 1280, 800}, false, id.c_str());
  // Only the monitor is missing; the output stays on the desktop, so it still gets a record that
  // can be marked.
  monitorless.monitorAttached = false;
  std::vector<plat::DisplayAdapter> adapters = {Real("\\\\.\\DISPLAY1", {0, 0, 1920, 1080}, true, "PCI\\VEN_MAIN"),
                                                monitorless};
  if (c.virtualListed) adapters.push_back(Virtual("\\\\.\\DISPLAY3", kSrvWddmDeviceId, {3200, 0, 800, 600}, true));
  SetModel(adapters);
  // This is the caller's own copy, and the marks go into it alone. It can't be const because
  // ChangeDispDeviceID changes it in place.
  __SRV_SETTING_INFO body = dlg.GetServerSetting(2);
  dlg.ChangeDispDeviceID(body);
  EXPECT_EQ(body.monitors[0].nameLength, 12);  // the primary has its monitor
  const __SRV_MONITOR_RECORD& r = body.monitors[1];
  if (c.lengthAfter == 0) {
    EXPECT_EQ(r.nameLength, c.idLength);
    EXPECT_EQ(NameOf(r), id);
    return;
  }
  // The prefix takes 6 units: 12 + 6 = 18 fits, while 60 + 6 = 66 is cut to 63, which leaves 57
  // units of the id.
  EXPECT_EQ(r.nameLength, c.lengthAfter);
  EXPECT_EQ(NameOf(r), ("[VEXT]" + id).substr(0, c.lengthAfter));
  // At the full 63 units the last unit of the field has to be zero, so a reader that ignores
  // nameLength still finds the end of the name.
  if (c.lengthAfter == 63) EXPECT_EQ(r.name[63], 0);
  // The records the server keeps are not marked.
  EXPECT_EQ(dlg.m_arrMonitorRecord[1].nameLength, c.idLength);
}

// Two cases expect no mark: Windows 6.0, and a desktop where our virtual display is already among
// the records, even though the output has no monitor in both.
INSTANTIATE_TEST_SUITE_P(
    Table, VextMarks,
    ::testing::Values(VextCase{"Short", 6, 1, 12, false, 18}, VextCase{"Long", 6, 1, 60, false, 63},
                      VextCase{"Vista", 6, 0, 12, false, 0}, VextCase{"VirtualDisplayListed", 6, 1, 12, true, 0}),
    [](const ::testing::TestParamInfo<VextCase>& info) { return std::string(info.param.name); });

// An empty optional means that the value is absent from the registry, which is not the same as a
// stored zero.
struct PositionCase {
  const char* name;
  bool keyExists;
  std::optional<uint32_t> x, y;  // stored before
  int32_t wantX, wantY;
  std::optional<uint32_t> storedX;  // after
};

class AttachPosition : public DisplayTest, public ::testing::WithParamInterface<PositionCase> {};

// (0, 0) counts as unset and a new key has none: both give the right-most point, written back.
TEST_P(AttachPosition, StoredPositionOrTheRightMostOne) {
  const PositionCase& c = GetParam();
  DisplayDlg dlg(6, 1);
  SetModel({Real("\\\\.\\DISPLAY1", {0, 0, 1920, 1080}, true), Real("\\\\.\\DISPLAY2", {1920, 0, 1920, 1080}, false)});
  // The key is created apart from its values, so that a key without values and a missing key can
  // be told apart; NewKey is the case that has no key beforehand.
  if (c.keyExists) plat::GetRegistry().CreateKey(plat::RegRoot::CurrentUser, kSrvOptionKey);
  if (c.x) StoreDword("xpos_attach", *c.x);
  if (c.y) StoreDword("ypos_attach", *c.y);
  // Neither output starts at a value that a case expects, so an output left unwritten would show
  // up.
  int32_t x = -1, y = -1;
  dlg.AttachPosition_CheckReg(&x, &y);
  EXPECT_EQ(x, c.wantX);
  EXPECT_EQ(y, c.wantY);
  EXPECT_EQ(StoredDword("xpos_attach"), c.storedX);
}

// Both displays are 1920 wide, so the right-most point is 1920 + 1920 = 3840. Negative places are
// stored as their 32-bit two's complement and must come back signed. With only x stored, the
// right-most point is used for this attach but the stored 500 stays as it was.
INSTANTIATE_TEST_SUITE_P(
    Table, AttachPosition,
    ::testing::Values(PositionCase{"ZeroReplaced", true, 0u, 0u, 3840, 0, 3840u},
                      PositionCase{"StoredUsed", true, 3840u, 0u, 3840, 0, 3840u},
                      PositionCase{"StoredLeftUsed", true, static_cast<uint32_t>(-1280), 100u, -1280, 100,
                                   static_cast<uint32_t>(-1280)},
                      PositionCase{"NewKey", false, std::nullopt, std::nullopt, 3840, 0, 3840u},
                      PositionCase{"OneMissing", true, 500u, std::nullopt, 3840, 0, 500u}),
    [](const ::testing::TestParamInfo<PositionCase>& info) { return std::string(info.param.name); });

// The virtual monitor, plugged in before it is placed, is not a display to place it beside.
TEST_F(DisplayTest, RightMostPointLeavesTheVirtualMonitorOut) {
  DisplayDlg dlg(6, 1);
  SetModel({Real("\\\\.\\DISPLAY1", {0, 0, 1920, 1080}, true),
            Virtual("\\\\.\\DISPLAY2", kSrvWddmDeviceId, {1920, 0, 640, 480}, true),
            Real("\\\\.\\DISPLAY3", {-1280, 200, 1280, 1024}, false)});
  // The candidates are the right edges 1920 and -1280 + 1280 = 0. Counting the virtual monitor
  // would give 1920 + 640 = 2560, and the place would move away from the real displays.
  int32_t x = 0, y = 0;
  dlg.GetRightMostPosition(&x, &y);
  EXPECT_EQ(x, 1920);
  EXPECT_EQ(y, 0);
}

TEST_F(DisplayTest, StoringAZeroPositionStoresTheRightMostOne) {
  DisplayDlg dlg(6, 1);
  SetModel({Real("\\\\.\\DISPLAY1", {0, 0, 1920, 1080}, true)});
  int32_t x = 0, y = 0;
  // (0, 0) means unset here too, so it is never stored as such; the reader would take it for a
  // missing position. The y of 0 below is the top of the primary.
  dlg.AttachPosition_SetReg(&x, &y);
  EXPECT_EQ(StoredDword("xpos_attach"), 1920u);
  EXPECT_EQ(StoredDword("ypos_attach"), 0u);
}

// Both sets of geometry get the same values, as they have after an enumeration, so a test doesn't
// depend on which set the code under test reads.
_DISP_INFO Entry(const char* id, int32_t x, int32_t y, int32_t w, int32_t h) {
  _DISP_INFO d;
  d.deviceId = id;
  d.x = d.ax = x;
  d.y = d.ay = y;
  d.width = d.aw = w;
  d.height = d.ah = h;
  return d;
}

// The list owns its entries, so each one is copied to the heap. The tests that use this fill the
// arrangement directly, without the display model.
void SetArrangement(SrvDisplayMembers& dlg, const std::vector<_DISP_INFO>& entries) {
  dlg.m_arrDispInfo.clear();
  for (const _DISP_INFO& e : entries) dlg.m_arrDispInfo.push_back(std::make_unique<_DISP_INFO>(e));
}

TEST_F(DisplayTest, SafePositionNeedsACornerOfAnotherDisplay) {
  // The virtual display's left-top must meet a corner of another display. (3840, 0) is the
  // right-top of the second one and (0, 1080) the left-bottom of the first, while (2000, 10) meets
  // nothing. Without a virtual display the answer is FALSE.
  struct {
    const char* name;
    std::vector<_DISP_INFO> entries;
    BOOL safe;
  } cases[] = {
      {"RightEdgeOfTheRightMost",
       {Entry("PCI\\A", 0, 0, 1920, 1080), Entry("PCI\\B", 1920, 0, 1920, 1080),
        Entry("ACPI\\NXVDRWDDM\\0", 3840, 0, 1280, 800)},
       TRUE},
      {"BelowTheLeftCorner", {Entry("PCI\\A", 0, 0, 1920, 1080), Entry("ACPI\\NXVDRWDDM", 0, 1080, 1280, 800)}, TRUE},
      {"Floating", {Entry("PCI\\A", 0, 0, 1920, 1080), Entry("ACPI\\NXVDRWDDM", 2000, 10, 1280, 800)}, FALSE},
      {"NoVirtualDisplay", {Entry("PCI\\A", 0, 0, 1920, 1080)}, FALSE},
  };
  for (const auto& c : cases) {
    DisplayDlg dlg(6, 1);
    SetArrangement(dlg, c.entries);
    EXPECT_EQ(dlg.IsSafePosition(), c.safe) << c.name;
  }
}

TEST_F(DisplayTest, ExtendStatusFromTheCornersOfTheOtherDisplays) {
  // The virtual display at (1920, 0), 1280 x 800; its right-top (3200, 0), left-bottom
  // (1920, 800), right-bottom (3200, 800).
  const _DISP_INFO ours = Entry("ACPI\\NXVDRWDDM", 1920, 0, 1280, 800);
  const _DISP_INFO primary = Entry("PCI\\A", 0, 0, 1920, 1080);
  struct {
    const char* name;
    std::vector<_DISP_INFO> others;
    int status;
  } cases[] = {
      {"RightTop", {Entry("PCI\\B", 3200, 0, 800, 600)}, 1},
      {"RightTopAndLeftBottom", {Entry("PCI\\B", 3200, 0, 800, 600), Entry("PCI\\C", 1920, 800, 640, 480)}, 1},
      {"LeftBottom", {Entry("PCI\\C", 1920, 800, 640, 480)}, 2},
      {"LeftAndRightBottom", {Entry("PCI\\C", 1920, 800, 1280, 480)}, 2},
      {"RightBottom", {Entry("PCI\\D", 3200, 800, 640, 480)}, 3},
      {"AllThree",
       {Entry("PCI\\B", 3200, 0, 800, 600), Entry("PCI\\C", 1920, 800, 640, 480), Entry("PCI\\D", 3200, 800, 640, 480)},
       -1},
      {"None", {}, -1},
      // The mirror driver's entries are not looked at.
      {"MirrorSkipped", {Entry("ACPI\\NXVDRXDisp", 3200, 0, 800, 600)}, -1},
  };
  for (const auto& c : cases) {
    DisplayDlg dlg(6, 1);
    // The primary touches our left-top corner at (1920, 0) in every case. That contact doesn't
    // count, which is why the case without other displays gives -1.
    std::vector<_DISP_INFO> entries = {primary, ours};
    entries.insert(entries.end(), c.others.begin(), c.others.end());
    SetArrangement(dlg, entries);
    EXPECT_EQ(dlg.Check_ExtendStatus(), c.status) << c.name;
  }
  DisplayDlg none(6, 1);
  SetArrangement(none, {primary});
  EXPECT_EQ(none.Check_ExtendStatus(), -1);
}

// The attach on Windows 7: a virtual adapter off the desktop, the extend size, a stored place.
class Attach : public DisplayTest {
 protected:
  void SetUp() override {
    DisplayTest::SetUp();
    // The virtual adapter has no geometry yet and the registry holds no position, so a test that
    // stores none gets the right-most point, (1920, 0).
    SetModel({Real("\\\\.\\DISPLAY1", {0, 0, 1920, 1080}, true), Virtual("\\\\.\\DISPLAY2", kSrvWddmDeviceId)});
    dlg.m_Extend_Width = 1280;
    dlg.m_Extend_Height = 800;
  }
  // The model is read again on each call so that changes made by the attach are seen. The
  // reference points into the member vector and lasts only until the next call.
  const plat::DisplayAdapter& Ours() {
    adapters = ModelAdapters();
    return *FindById(adapters, kSrvWddmDeviceId);
  }
  DisplayDlg dlg{6, 1};
  std::vector<plat::DisplayAdapter> adapters;
};

TEST_F(Attach, FirstTryPlacesTheMonitorAtTheRightMostPoint) {
  // The recorder has to be in place before the attach, as it counts the mode changes and can be
  // told to refuse them.
  RecordingDisplay& display = Record(dlg);
  EXPECT_EQ(dlg.AttachDevice(), TRUE);
  EXPECT_TRUE(LogHas("[AttachDevice]Success change.#1"));
  EXPECT_TRUE(Ours().stateFlags & plat::kDisplayAttachedToDesktop);
  EXPECT_EQ(Ours().mode, (plat::DisplayRect{1920, 0, 1280, 800}));
  EXPECT_EQ(dlg.m_nAttachPosX, 1920);
  // The attach also stores the place it worked out, so the next one starts from a stored position.
  EXPECT_EQ(StoredDword("xpos_attach"), 1920u);
  EXPECT_EQ(display.setModeCalls, 1);
  EXPECT_TRUE(dlg.pauses.empty());
  EXPECT_EQ(dlg.displayButtonEnabled, 1);
  // The primary reset ran: the marker is written.
  EXPECT_EQ(StoredDword("reset_primary"), 0u);
  EXPECT_TRUE(LogHas("ACPI\\NXVDRWDDM is not primary, no change!"));
}

TEST_F(Attach, TwoRefusalsThenSuccessOnTheSecondTry) {
  RecordingDisplay& display = Record(dlg);
  // The first two mode changes are refused and the third goes through, with a pause of 1000 after
  // each refusal. The number in the success line is therefore not a count of mode changes.
  display.refuseSetMode = 2;
  StoreDword("xpos_attach", 1920);
  // A y of 40 differs from the right-most point's 0, so the final mode shows that the stored
  // position was used and survived the retries.
  StoreDword("ypos_attach", 40);
  EXPECT_EQ(dlg.AttachDevice(), TRUE);
  EXPECT_TRUE(LogHas("Fail to change. retryCnt: 2"));
  EXPECT_TRUE(LogHas("Fail to change. retryCnt: 1"));
  EXPECT_FALSE(LogHas("Fail to change. retryCnt: 0"));
  EXPECT_TRUE(LogHas("[AttachDevice]Success change.#2"));
  EXPECT_TRUE(LogHas("return code is DISP_CHANGE_FAILED."));
  EXPECT_EQ(dlg.pauses, (std::vector<int>{1000, 1000}));
  EXPECT_EQ(Ours().mode, (plat::DisplayRect{1920, 40, 1280, 800}));
}

TEST_F(Attach, FourRefusalsFail) {
  RecordingDisplay& display = Record(dlg);
  // Four mode changes are the limit. There are only three pauses, because nothing is waited for
  // after the last refusal.
  display.refuseSetMode = 4;
  EXPECT_EQ(dlg.AttachDevice(), FALSE);
  EXPECT_EQ(display.setModeCalls, 4);
  EXPECT_EQ(dlg.pauses, (std::vector<int>{1000, 1000, 1000}));
  EXPECT_TRUE(LogHas("[AttachDevice]ERROR : Fail to Attach Device.!!!"));
  EXPECT_EQ(dlg.displayButtonEnabled, 0);
  // The marker stays absent because the primary reset belongs to a successful attach.
  EXPECT_FALSE(StoredDword("reset_primary").has_value());
}

TEST_F(Attach, ZeroExtendSizeTakesTheNativeSize) {
  // Only the width is zeroed; the height keeps the 800 from SetUp. Both are replaced together, so
  // the native width is never paired with an old height.
  dlg.m_Extend_Width = 0;
  dlg.m_DeviceWidth_Native = 1024;
  dlg.m_DeviceHeight_Native = 768;
  EXPECT_EQ(dlg.AttachDevice(), TRUE);
  EXPECT_EQ(dlg.m_Extend_Width, 1024);
  EXPECT_EQ(dlg.m_Extend_Height, 768);
  EXPECT_EQ(Ours().mode, (plat::DisplayRect{1920, 0, 1024, 768}));
}

// A virtual monitor not on a safe place is moved by the size change so that it keeps touching
// the display it was put beside.
TEST_F(Attach, UnsafePlaceIsCorrectedBySizeDifference) {
  // Left of the primary, its bottom on the primary's: the primary's left-bottom is our
  // right-bottom, so the place is kept by both differences.
  StoreDword("xpos_attach", static_cast<uint32_t>(-1280));
  StoreDword("ypos_attach", 280);
  // This replaces the fixture's detached adapter with one already on the desktop. Its left-top
  // (-1280, 280) is no corner of the primary, which makes the place unsafe, while its right-bottom
  // (0, 1080) is the primary's left-bottom.
  SetModel({Real("\\\\.\\DISPLAY1", {0, 0, 1920, 1080}, true),
            Virtual("\\\\.\\DISPLAY2", kSrvWddmDeviceId, {-1280, 280, 1280, 800}, true)});
  dlg.m_Extend_OnOff = 1;
  dlg.m_Extend_Width = 1024;
  dlg.m_Extend_Height = 768;
  EXPECT_EQ(dlg.AttachDevice(), TRUE);
  EXPECT_TRUE(LogHas("diff_width = 256, diff_height = 32"));
  // The old size less the new one is 1280 - 1024 = 256 and 800 - 768 = 32. Adding both to the
  // place gives (-1024, 312), whose right-bottom is still (0, 1080), so the displays keep
  // touching.
  EXPECT_EQ(Ours().mode, (plat::DisplayRect{-1024, 312, 1024, 768}));
}

struct ReadyCase {
  const char* name;
  bool serve;
  bool surfaceFails;
  int refusals;
  SrvExtendResult want;
};

class ReadyToExtend : public DisplayTest, public ::testing::WithParamInterface<ReadyCase> {};

TEST_P(ReadyToExtend, ReportsTheFirstStepThatFails) {
  const ReadyCase& c = GetParam();
  FakeDevHost host;
  ASSERT_EQ(host.Start({.wddm = c.serve, .kdod = false, .xdisp = false}), 0);
  // The device is there but its enable request fails, which separates a missing device (error 4)
  // from a surface that can't be switched on (error 5).
  if (c.surfaceFails) host.FailCode(NXVDRWDDM_IOCTL_ENABLE_DISPLAY, zelnor::platform::devio::kErrorGenFailure);
  SetModel({Real("\\\\.\\DISPLAY1", {0, 0, 1920, 1080}, true), Virtual("\\\\.\\DISPLAY2", kSrvWddmDeviceId)});
  DisplayDlg dlg(6, 1);
  dlg.m_DeviceWidth_Native = 1280;
  dlg.m_DeviceHeight_Native = 800;
  // Four refusals use up every try of the attach, so the NoAttach case gets past the device and
  // the surface and ends with error 7.
  Record(dlg).refuseSetMode = c.refusals;
  const SrvExtendResult r = dlg.ReadyToExtendDisp();
  EXPECT_EQ(r.ok, c.want.ok);
  EXPECT_EQ(r.error, c.want.error);
  // The surface description is expected even when no device is found, so it has to be filled from
  // the native size before the first step that can fail.
  EXPECT_EQ(dlg.m_SurfaceInfo.width, 1280);
  EXPECT_EQ(dlg.m_SurfaceInfo.height, 800);
  EXPECT_EQ(dlg.m_SurfaceInfo.bitsPerPixel, 32);
  // The records are counted again only after a successful attach, when the primary and the virtual
  // monitor make two; a failure leaves the count at 0.
  EXPECT_EQ(dlg.m_nMonitorCount, c.want.ok ? 2 : 0);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ReadyToExtend,
    ::testing::Values(ReadyCase{"Success", true, false, 0, {1, 0}}, ReadyCase{"NoDevice", false, false, 0, {0, 4}},
                      ReadyCase{"NoSurface", true, true, 0, {0, 5}}, ReadyCase{"NoAttach", true, false, 4, {0, 7}}),
    [](const ::testing::TestParamInfo<ReadyCase>& info) { return std::string(info.param.name); });

TEST_F(DisplayTest, OurRecordAndLayoutChanges) {
  DisplayDlg dlg(6, 2);
  SetModel({Real("\\\\.\\DISPLAY1", {0, 0, 1920, 1080}, true),
            Virtual("\\\\.\\DISPLAY2", "ACPI\\NXVDRKDOD\\1&2&3", {1920, 0, 1280, 800}, true)});
  // GetServerMonitorInfo fills the records but returns the count, which is stored here by hand.
  // Records and count together are the state that the layout check compares with the desktop.
  dlg.m_nMonitorCount = static_cast<uint16_t>(dlg.GetServerMonitorInfo());
  EXPECT_EQ(dlg.GetOurMonitorIndex(), 1);
  EXPECT_FALSE(dlg.IsMonitorLayoutChanged());
  // This writes the same two values that AttachPosition_CheckReg reads, so a place chosen by the
  // user is found again at the next attach.
  dlg.SaveExtendDisplayPosition();
  EXPECT_EQ(StoredDword("xpos_attach"), 1920u);
  EXPECT_TRUE(LogHas("set, xpos_attach: 1920, ypos_attach: 0"));

  SetModel({Real("\\\\.\\DISPLAY1", {0, 0, 1920, 1080}, true),
            Virtual("\\\\.\\DISPLAY2", "ACPI\\NXVDRKDOD\\1&2&3", {1920, 100, 1280, 800}, true)});
  // The number of displays is unchanged and only y moved by 100, so the check has to compare
  // geometry as well as the count.
  EXPECT_TRUE(dlg.IsMonitorLayoutChanged());
  SetModel({Real("\\\\.\\DISPLAY1", {0, 0, 1920, 1080}, true)});
  EXPECT_TRUE(dlg.IsMonitorLayoutChanged());
  // With the virtual monitor gone from the model there is no record of ours, and -1 says so;
  // callers must not use the result as an index before checking it.
  EXPECT_EQ(dlg.GetOurMonitorIndex(), -1);

  // The arrangement list keeps the enumeration order with both geometries equal.
  SetModel({Real("\\\\.\\DISPLAY1", {0, 0, 1920, 1080}, true),
            Virtual("\\\\.\\DISPLAY2", "ACPI\\NXVDRKDOD\\1&2&3", {1920, 0, 1280, 800}, true)});
  dlg.GetMonitorInfo_DisplaySet();
  ASSERT_EQ(dlg.m_arrDispInfo.size(), 2u);
  const _DISP_INFO* ours = dlg.GetOurDisp();
  // GetOurDisp gives a pointer to the entry the list owns, not a copy, so it is good only until
  // the list is cleared or built again.
  ASSERT_EQ(ours, dlg.m_arrDispInfo[1].get());
  EXPECT_EQ(ours->ax, 1920);
  EXPECT_EQ(ours->aw, 1280);
  EXPECT_TRUE(LogHas("GetOurDisp] found, ACPI\\NXVDRKDOD\\1&2&3"));
}

}  // namespace
}  // namespace srv_display_test
