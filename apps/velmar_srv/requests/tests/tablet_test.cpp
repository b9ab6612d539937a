// The tablet's description from SET_DEVICE: kinds, native sizes, the supported sizes and the
// display mode.
#include "request_test_util.h"
#include "srv_request_state.h"

namespace {

// Checks how SrvRequestMembers turns a SET_DEVICE payload into a tablet kind, a native size, an
// extend size and a display mode. ClientInfo packs a Tablet into the record's bytes, and ReadInto
// hands them to ReadDeviceInfo, collecting both the result and the modes passed to the save
// callback. The first tests run whole, altered and shortened payloads; the later ones call the
// single steps (size clamping, kind by size, native size by kind, operating system test, mode by
// extend size) on their own. Order matters in the full run: the native size is clamped first, then
// the kind is chosen, and the kind may replace the native size.
struct Tablet {
  std::u16string os;
  uint16_t width;
  uint16_t height;
  uint8_t extOn;
  uint16_t extWidth;
  uint16_t extHeight;
  std::u16string name = u"Tab";
  std::u16string type = u"iPad";
};

std::vector<uint8_t> ClientInfo(const Tablet& t) {
  REQUEST_CLIENT_INFO info{};
  info.client_extra = VELMAR_CLIENT_EXTRA_SCREEN_EX;
  // VelmarPutText's return value goes into the length field, so text and length agree unless a
  // test patches the bytes afterwards.
  info.nameLength = static_cast<uint32_t>(VelmarPutText(info, VELMAR_TEXT(REQUEST_CLIENT_INFO, deviceName), t.name));
  info.typeLength = static_cast<uint32_t>(VelmarPutText(info, VELMAR_TEXT(REQUEST_CLIENT_INFO, deviceType), t.type));
  info.infoLength = static_cast<uint32_t>(VelmarPutText(info, VELMAR_TEXT(REQUEST_CLIENT_INFO, deviceOSInfo), t.os));
  // Quality 2 and the monitor index, like the sound values below, are the same for every tablet;
  // the log test expects exactly these.
  info.resolution = {t.width, t.height, 2, VELMAR_TOTAL_SCREEN_INDEX};
  info.sound = {1, 128};
  info.dispExtend = {t.extOn, t.extWidth, t.extHeight};
  return BytesOf(info);
}

struct Read {
  SrvDeviceInfoResult result;
  std::vector<int> saved;  // the modes SetReg_Resolution was asked to store
};

// The members come in by reference because most of what is checked is stored in them, not
// returned.
Read ReadInto(SrvRequestMembers& members, const std::vector<uint8_t>& payload, int dispMode, bool unset,
              bool extend2 = false) {
  Read read;
  // The callback records each mode in call order, so a test sees both the values and how often a
  // save was asked for.
  SrvDeviceInfoOptions options{dispMode, unset, extend2, [&read](int mode) { read.saved.push_back(mode); }};
  read.result = members.ReadDeviceInfo(payload.empty() ? nullptr : payload.data(), payload.size(), options);
  return read;
}

// ---------------------------------------------------------------------------------------------
// Kinds, sizes and modes from whole payloads

struct KindCase {
  const char* name;
  friend void PrintTo(const KindCase& c, std::ostream* os) { *os << c.name; }
  Tablet tablet;
  // The mode stored before the call and whether it counts as unset. A high-density tablet with an
  // unset mode saves 3, but one with a stored 2 keeps 2; a stored 3 becomes 1 on a tablet that is
  // not high-density.
  int dispMode;
  bool dispModeUnset;
  bool extend2;
  // Expected:
  int kind;
  // The size after the kind is applied: a 2048 x 1536 iPad is kind 102 and ends up with 1024 x
  // 768.
  uint16_t nativeWidth, nativeHeight;
  bool retina;
  int mode;
  // Two saves are expected for each payload, and both carry the mode being kept, not the returned
  // one.
  std::vector<int> saved;
  uint8_t extOn;
  uint16_t extWidth, extHeight;
};

class SetDeviceKinds : public LogTest, public ::testing::WithParamInterface<KindCase> {};

TEST_P(SetDeviceKinds, Description) {
  const KindCase& c = GetParam();
  SrvRequestMembers members;
  const Read read = ReadInto(members, ClientInfo(c.tablet), c.dispMode, c.dispModeUnset, c.extend2);
  EXPECT_EQ(read.result.result.result, RESULT_SUCCESS);
  EXPECT_EQ(read.result.result.error, 0);
  EXPECT_EQ(members.m_iDeviceType, c.kind);
  EXPECT_EQ(members.m_DeviceWidth_Native, c.nativeWidth);
  EXPECT_EQ(members.m_DeviceHeight_Native, c.nativeHeight);
  EXPECT_EQ(members.m_bRetina, c.retina);
  // Compared apart from the saved modes, as the two can differ: IPadRetinaNoExtend saves 3 but
  // returns 1.
  EXPECT_EQ(read.result.dispMode, c.mode);
  EXPECT_EQ(read.saved, c.saved);
  EXPECT_EQ(members.m_Extend_OnOff, c.extOn);
  EXPECT_EQ(members.m_Extend_Width, c.extWidth);
  EXPECT_EQ(members.m_Extend_Height, c.extHeight);
}

// In IPadRetinaNoExtend the extend size becomes the native 1024 x 768, which no longer matches the
// 2048 x 1536 that gives mode 3, so the mode is 1. In IOSOddSizeClampedFirst 1000 x 700 is clamped
// to 960 x 640, which makes it kind 12 with a native size of 480 x 320. Extend2InUse turns the
// extend switch from 1 to 0 and replaces 1920 x 1080 by the native 1280 x 800.
INSTANTIATE_TEST_SUITE_P(
    Kinds, SetDeviceKinds,
    ::testing::Values(
        KindCase{"IPadRetina", {u"iOS 17", 2048, 1536, 1, 2048, 1536}, 1, true, false,
                 102, 1024, 768, true, 3, {3, 3}, 1, 2048, 1536},
        // The user's stored mode stays for a high-density tablet; only the returned one changes.
        KindCase{"IPadRetinaModeStored", {u"iOS 17", 2048, 1536, 1, 2048, 1536}, 2, false, false,
                 102, 1024, 768, true, 3, {2, 2}, 1, 2048, 1536},
        KindCase{"IPadRetinaPortrait", {u"iOS 17", 1536, 2048, 1, 1536, 2048}, 1, true, false,
                 102, 1024, 768, true, 3, {3, 3}, 1, 1536, 2048},
        // Without the extended display the extend size becomes the native size.
        KindCase{"IPadRetinaNoExtend", {u"iOS 17", 2048, 1536, 0, 2048, 1536}, 1, true, false,
                 102, 1024, 768, true, 1, {3, 3}, 0, 1024, 768},
        KindCase{"IPad", {u"iOS 12", 1024, 768, 1, 800, 600}, 3, false, false,
                 101, 1024, 768, false, 0, {1, 1}, 1, 800, 600},
        KindCase{"IPhoneRetina", {u"iOS 9", 960, 640, 1, 960, 640}, 1, true, false,
                 12, 480, 320, true, 3, {3, 3}, 1, 960, 640},
        KindCase{"IPhone5Portrait", {u"iOS 9", 640, 1136, 1, 1136, 640}, 1, true, false,
                 13, 568, 320, true, 3, {3, 3}, 1, 1136, 640},
        KindCase{"IPhone", {u"iOS 4", 480, 320, 1, 480, 320}, 3, true, false,
                 11, 480, 320, false, 1, {1, 1}, 1, 480, 320},
        KindCase{"Android13", {u"Android 13", 1000, 700, 1, 1000, 700}, 3, true, false,
                 200, 960, 640, false, 1, {1, 1}, 1, 960, 640},
        KindCase{"AndroidLowerCase800x600", {u"android 12", 1280, 800, 1, 800, 600}, 3, true, false,
                 200, 1280, 800, false, 0, {1, 1}, 1, 800, 600},
        KindCase{"Android640x480Portrait", {u"ANDROID", 1280, 800, 1, 480, 640}, 3, true, false,
                 200, 1280, 800, false, 2, {1, 1}, 1, 480, 640},
        // Sizes outside the table are clamped to it, the extend size after its mode is taken.
        KindCase{"AndroidOddExtend", {u"Android 14", 2000, 1200, 1, 1300, 900}, 1, false, false,
                 200, 1920, 1200, false, 1, {1, 1}, 1, 1280, 768},
        // The native size is clamped before the kind is chosen.
        KindCase{"IOSOddSizeClampedFirst", {u"iOS 17", 1000, 700, 1, 960, 640}, 1, true, false,
                 12, 480, 320, true, 3, {3, 3}, 1, 960, 640},
        // Another iOS size: kind -1, and the extend size falls back to the native one in the
        // orientation asked for.
        KindCase{"UnknownIOS", {u"iOS 17", 1280, 800, 1, 1920, 1080}, 1, true, false,
                 -1, 1280, 800, false, 1, {1, 1}, 1, 1280, 800},
        KindCase{"UnknownIOSPortraitExtend", {u"iOS 17", 1280, 800, 1, 1080, 1920}, 1, true, false,
                 -1, 1280, 800, false, 1, {1, 1}, 1, 800, 1280},
        // With Windows' own extend mode in use the virtual monitor is not used.
        KindCase{"Extend2InUse", {u"Android 13", 1280, 800, 1, 1920, 1080}, 1, true, true,
                 200, 1280, 800, false, 1, {1, 1}, 0, 1280, 800}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(LogTest, SetDeviceKeepsTheRestOfTheDescriptionAndLogsIt) {
  SrvRequestMembers members;
  Tablet tablet{u"iOS 17", 2048, 1536, 1, 2048, 1536};
  // Text outside ASCII shows that the name survives both the record's UTF-16 and the log's UTF-8.
  tablet.name = u"태블릿";
  ReadInto(members, ClientInfo(tablet), 1, true);
  EXPECT_EQ(members.m_szDeviceName, u"태블릿");
  EXPECT_EQ(members.m_szDeviceType, u"iPad");
  EXPECT_EQ(members.m_szDeviceOSInfo, u"iOS 17");
  EXPECT_EQ(members.m_client_extra, VELMAR_CLIENT_EXTRA_SCREEN_EX);
  EXPECT_EQ(members.m_DeviceMonitorIndex, VELMAR_TOTAL_SCREEN_INDEX);
  EXPECT_EQ(members.m_soundOnOff, 1);
  EXPECT_EQ(members.m_soundBitrate, 128);
  // This must be the first message: it lists the values as they were sent, before clamping or the
  // kind changes them.
  EXPECT_EQ(CapturedLog().front(),
            "[CVelmar_SrvDlg::SetDeviceInfo] \nclient_extra: 4, deviceName: 태블릿, deviceType: iPad, deviceOSInfo: iOS 17\n"
            "reswidth: 2048, resheight: 1536, imgQuality: 2, monitorIndex: 100\n"
            "bitrate: 128, soundOnOff: 1, extOnOff: 1, extwidth: 2048, extheight: 1536\n\n");
  EXPECT_TRUE(LogHas("[CVelmar_SrvDlg::SetDeviceInfo] CheckiOSDeviceType, DeviceType : 102\n"));
  // Logged before the kind is applied, so it shows 2048 x 1536 although the native size ends as
  // 1024 x 768.
  EXPECT_TRUE(LogHas("[CVelmar_SrvDlg::SetDeviceInfo] selected resolution, m_DeviceWidth_Native: 2048, m_DeviceHeight_Native: 1536\n"));
}

TEST_F(LogTest, SetDeviceTextLengthsAreClampedToTheirFields) {
  // Fills the field's 64 units completely, leaving no terminating zero inside it.
  const std::u16string full(64, u'n');
  struct {
    uint32_t length;
    std::u16string name;
  } cases[] = {{1000, full}, {65, full}, {64, full}, {2, u"nn"}, {0, u""}, {0xFFFFFFFF, u""}, {0x80000000, u""}};
  // Lengths above 64 are cut to 64, but those with the top bit set, 0x80000000 and 0xFFFFFFFF,
  // give an empty text and not a full one.
  for (const auto& c : cases) {
    Tablet tablet{u"Android 13", 1280, 800, 0, 0, 0};
    tablet.name = full;
    std::vector<uint8_t> payload = ClientInfo(tablet);
    const uint32_t length = c.length;
    // Overwrites the lengths in the finished bytes, since ClientInfo itself would write ones that
    // match the text.
    std::memcpy(payload.data() + offsetof(REQUEST_CLIENT_INFO, nameLength), &length, sizeof length);
    std::memcpy(payload.data() + offsetof(REQUEST_CLIENT_INFO, typeLength), &length, sizeof length);
    SrvRequestMembers members;
    ReadInto(members, payload, 1, false);
    EXPECT_EQ(members.m_szDeviceName, c.name) << c.length;
    // The type field holds only "iPad", so a length of 64 still gives 4 units: the text ends at
    // its first zero even when the length goes further. A length of 2 gives 2, and 0 gives none.
    EXPECT_EQ(members.m_szDeviceType.size(), std::min<size_t>(c.name.size(), 4)) << c.length;
  }
}

// Short payloads read the missing bytes as 0; each is exactly as long as it came, so a read
// past it is caught.
TEST_F(LogTest, ShortSetDevicePayloadsReadAsZero) {
  // A complete Android payload; the cases below cut it off at different points.
  const std::vector<uint8_t> whole = ClientInfo({u"Android 13", 1280, 800, 1, 1280, 800});
  struct {
    size_t size;
    std::u16string name;
    std::u16string os;
    uint16_t nativeWidth;
    int kind;
  } cases[] = {
      {0, u"", u"", 480, 11},                 // nothing: 0 x 0 becomes 480 x 320, an iOS kind
      {1, u"", u"", 480, 11},
      {140, u"Tab", u"", 480, 11},            // the name only
      {277, u"Tab", u"Andr", 480, 11},        // the OS text cut after four units: not Android
      {399, u"Tab", u"Android 13", 480, 200},  // the width without the height
      {411, u"Tab", u"Android 13", 1280, 200},
  };
  for (const auto& c : cases) {
    SrvRequestMembers members;
    // Copies just the first bytes into a vector of their own. Size 0 reaches ReadDeviceInfo as a
    // null pointer.
    const Read read = ReadInto(members, std::vector<uint8_t>(whole.begin(), whole.begin() + c.size), 1, false);
    // A short payload is no error: it succeeds like a whole one, and only the values differ.
    EXPECT_EQ(read.result.result.result, RESULT_SUCCESS) << c.size;
    EXPECT_EQ(members.m_szDeviceName, c.name) << c.size;
    EXPECT_EQ(members.m_szDeviceOSInfo, c.os) << c.size;
    // In the 399-byte case the width 1280 arrives but the height reads as 0, and that pair is
    // clamped to a width of 480.
    EXPECT_EQ(members.m_DeviceWidth_Native, c.nativeWidth) << c.size;
    EXPECT_EQ(members.m_iDeviceType, c.kind) << c.size;
  }
}

// ---------------------------------------------------------------------------------------------
// The pieces

struct ResolutionCase {
  uint16_t width, height;
  uint16_t toWidth, toHeight;
};

class SupportedResolution : public LogTest, public ::testing::WithParamInterface<ResolutionCase> {};

TEST_P(SupportedResolution, Closest) {
  const ResolutionCase& c = GetParam();
  uint16_t width = c.width, height = c.height;
  // Both arguments are changed in place, so the case's own values are copied first and stay
  // available for comparison.
  SrvRequestMembers::CheckResol_Supported(width, height);
  EXPECT_EQ(width, c.toWidth);
  EXPECT_EQ(height, c.toHeight);
  // A size that comes back unchanged was in the table; the log must then report it as found and
  // must not mention a new resolution.
  const bool found = c.width == c.toWidth && c.height == c.toHeight;
  EXPECT_EQ(LogHas("supported resolution found\n"), found);
  EXPECT_EQ(LogHas("new resolution"), !found);
}

// Portrait sizes are matched in portrait: 700 x 1000 gives 640 x 960. The smallest ones lose their
// orientation, though, as 200 x 300 gives 480 x 320 just like 300 x 200. Sizes above the table end
// at 2560 x 1600.
INSTANTIATE_TEST_SUITE_P(Sizes, SupportedResolution,
                         ::testing::Values(ResolutionCase{2048, 1536, 2048, 1536}, ResolutionCase{320, 480, 320, 480},
                                           ResolutionCase{2560, 1600, 2560, 1600},
                                           ResolutionCase{1000, 700, 960, 640}, ResolutionCase{700, 1000, 640, 960},
                                           ResolutionCase{1024, 600, 960, 540}, ResolutionCase{300, 200, 480, 320},
                                           // Measured against the entry looked at before, not the best.
                                           ResolutionCase{1280, 900, 1280, 768},
                                           ResolutionCase{0, 0, 480, 320}, ResolutionCase{200, 300, 480, 320},
                                           ResolutionCase{65535, 65535, 2560, 1600}),
                         [](const auto& info) {
                           // Builds names such as "1000x700"; GoogleTest requires them to be
                           // unique and free of spaces and punctuation.
                           return std::to_string(info.param.width) + "x" + std::to_string(info.param.height);
                         });

// Each known size counts in both orientations, but it must match exactly: 1280 x 800, 0 x 0 and
// the square 1024 x 1024 give -1.
TEST(TabletKind, IOSKindsBySize) {
  struct {
    int width, height, kind;
  } cases[] = {{1024, 768, 101}, {768, 1024, 101}, {2048, 1536, 102}, {1536, 2048, 102}, {480, 320, 11},
               {320, 480, 11},   {960, 640, 12},   {640, 960, 12},    {1136, 640, 13},   {640, 1136, 13},
               {1280, 800, -1},  {0, 0, -1},       {1024, 1024, -1}};
  for (const auto& c : cases) EXPECT_EQ(SrvRequestMembers::CheckiOSDeviceType(c.width, c.height), c.kind) << c.width << "x" << c.height;
}

TEST(TabletKind, KindsSetTheNativeSizeAndTheFlag) {
  // The members start at 1234 x 567 with the flag set, so anything left alone is visible. Kind 200
  // keeps the size and clears the flag; the unknown kinds -1 and 5 return -1 and change nothing.
  // The high-density kinds 12, 13 and 102 get half their pixel size, for example 568 x 320 for
  // 1136 x 640.
  struct {
    int kind, result;
    uint16_t width, height;
    bool retina;
  } cases[] = {{11, 0, 480, 320, false},  {12, 0, 480, 320, true},    {13, 0, 568, 320, true},
               {101, 0, 1024, 768, false}, {102, 0, 1024, 768, true}, {200, 0, 1234, 567, false},
               {-1, -1, 1234, 567, true},  {5, -1, 1234, 567, true}};
  for (const auto& c : cases) {
    SrvRequestMembers members;
    members.m_DeviceWidth_Native = 1234;
    members.m_DeviceHeight_Native = 567;
    members.m_bRetina = true;
    EXPECT_EQ(members.SetDeviceTypeResolution(c.kind), c.result) << c.kind;
    EXPECT_EQ(members.m_DeviceWidth_Native, c.width) << c.kind;
    EXPECT_EQ(members.m_DeviceHeight_Native, c.height) << c.kind;
    EXPECT_EQ(members.m_bRetina, c.retina) << c.kind;
  }
}

TEST(TabletKind, AndroidByTheStartOfTheOSText) {
  // Only the first seven letters count, in either case, so "AnDrOiD-x86" passes. A leading space
  // or a missing last letter makes the text not Android, and so does an empty one.
  struct {
    std::u16string_view text;
    bool notAndroid;
  } cases[] = {{u"Android 13", false}, {u"android", false}, {u"ANDROID", false}, {u"AnDrOiD-x86", false},
               {u"ANDROI", true},      {u" Android", true}, {u"iOS 17", true},   {u"", true}};
  for (const auto& c : cases) EXPECT_EQ(SrvRequestMembers::IsNotAndroidOS(c.text), c.notAndroid);
}

struct ModeCase {
  int kind;
  int width, height;
  int mode;
};

class DisplayMode : public LogTest, public ::testing::WithParamInterface<ModeCase> {};

TEST_P(DisplayMode, OfAnExtendSize) {
  const ModeCase& c = GetParam();
  SrvRequestMembers members;
  // The extend size is stored and also passed as arguments, so the checks below can show that a
  // known kind leaves the stored one alone.
  members.m_Extend_Width = static_cast<uint16_t>(c.width);
  members.m_Extend_Height = static_cast<uint16_t>(c.height);
  std::vector<int> saved;
  // The current mode (2) is saved, not the returned one.
  EXPECT_EQ(members.Update_DispOption(c.kind, c.width, c.height, 2, [&](int mode) { saved.push_back(mode); }), c.mode);
  // Exactly one save per call, holding the mode that was passed in.
  EXPECT_EQ(saved, std::vector<int>{2});
  EXPECT_EQ(members.m_Extend_Width, c.width);
  EXPECT_EQ(members.m_Extend_Height, c.height);
}

// Mode 3 needs a high-density kind at its own pixel size: 960 x 640 for 12, 1136 x 640 for 13,
// 2048 x 1536 for 102. With kinds 101, 102 and 200, 800 x 600 gives 0 and 640 x 480 gives 2,
// whichever way the tablet is held. The remaining sizes give 1, so 2048 x 1536 on kind 200 is 1
// and not 3.
INSTANTIATE_TEST_SUITE_P(
    Modes, DisplayMode,
    ::testing::Values(ModeCase{11, 480, 320, 1}, ModeCase{11, 960, 640, 1}, ModeCase{12, 960, 640, 3},
                      ModeCase{12, 640, 960, 3}, ModeCase{12, 1024, 768, 1}, ModeCase{13, 1136, 640, 3},
                      ModeCase{13, 960, 640, 1}, ModeCase{101, 1024, 768, 1}, ModeCase{101, 800, 600, 0},
                      ModeCase{101, 600, 800, 0}, ModeCase{101, 640, 480, 2}, ModeCase{101, 1280, 800, 1},
                      ModeCase{102, 2048, 1536, 3}, ModeCase{102, 1536, 2048, 3}, ModeCase{102, 800, 600, 0},
                      ModeCase{102, 640, 480, 2}, ModeCase{102, 1024, 768, 1}, ModeCase{200, 800, 600, 0},
                      ModeCase{200, 480, 640, 2}, ModeCase{200, 2048, 1536, 1}),
    [](const auto& info) {
      // The kind is part of the name because sizes repeat between kinds, and two equal names would
      // be rejected.
      return "Kind" + std::to_string(info.param.kind) + "_" + std::to_string(info.param.width) + "x" +
             std::to_string(info.param.height);
    });

TEST_F(LogTest, DisplayModeFallsBackToTheNativeSize) {
  SrvRequestMembers members;
  members.m_DeviceWidth_Native = 1280;
  members.m_DeviceHeight_Native = 800;
  // A size with a 0: the native size as stored.
  members.m_Extend_Width = 1920;
  members.m_Extend_Height = 0;
  // One zero side is enough to drop the whole size, even for a known kind. The result is 1, not
  // the current mode 3, and the call works without a save callback.
  EXPECT_EQ(members.Update_DispOption(102, 1920, 0, 3, nullptr), 1);
  EXPECT_EQ(members.m_Extend_Width, 1280);
  EXPECT_EQ(members.m_Extend_Height, 800);
  EXPECT_TRUE(LogHas("DeviceType: 102, extw: 1920, exth: 0, invalid value will be changed to native res, w: 1280, h: 800\n"));

  // An unknown kind: the native size in the orientation of the current extend size.
  members.m_Extend_Width = 600;
  members.m_Extend_Height = 900;
  // 600 x 900 is taller than wide, so the native 1280 x 800 is stored turned round, as 800 x 1280.
  EXPECT_EQ(members.Update_DispOption(-1, 600, 900, 3, nullptr), 1);
  EXPECT_EQ(members.m_Extend_Width, 800);
  EXPECT_EQ(members.m_Extend_Height, 1280);
  EXPECT_TRUE(LogHas("[CVelmar_SrvDlg::Update_DispOption] unknown device type: -1, set it to native\n"));
}

}  // namespace
