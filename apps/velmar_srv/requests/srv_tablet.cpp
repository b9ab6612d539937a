// The tablet's description from SET_DEVICE: its kind, its native size, the size of the virtual
// monitor it asks for and the display mode that follows from them.
#include <algorithm>
#include <cstdlib>
#include <iterator>

#include "srv_log.h"
#include "srv_request_state.h"
#include "srv_text.h"

namespace {

struct Size {
  uint16_t width;
  uint16_t height;
};

// The sizes the virtual monitor supports, in the order they are tried, each followed by its
// portrait twin.
constexpr Size kLandscapeModes[] = {
    {480, 320},   {568, 320},   {640, 480},   {800, 480},   {800, 600},   {854, 480},   {960, 540},   {960, 640},
    {1024, 768},  {1152, 864},  {1136, 640},  {1232, 800},  {1280, 752},  {1280, 800},  {1280, 720},  {1280, 768},
    {1280, 1024}, {1334, 750},  {1360, 768},  {1366, 768},  {1400, 1050}, {1440, 900},  {1600, 900},  {1600, 1200},
    {1680, 1050}, {1920, 1080}, {1920, 1200}, {2048, 1536}, {2208, 1242}, {2560, 1440}, {2560, 1600},
};

// Built at compile time: landscape entry i lands at index 2i and its swapped twin at 2i + 1, so
// 480x320 is entry 0 and 320x480 entry 1. CheckResol_Supported compares neighbours, so reordering
// the table changes which mode it picks.
constexpr auto kSupportedModes = [] {
  std::array<Size, 2 * std::size(kLandscapeModes)> modes{};
  for (size_t i = 0; i < std::size(kLandscapeModes); ++i) {
    modes[2 * i] = kLandscapeModes[i];
    modes[2 * i + 1] = {kLandscapeModes[i].height, kLandscapeModes[i].width};
  }
  return modes;
}();
// Thirty-one landscape sizes and their twins; adding or removing a size must change this number
// too.
static_assert(kSupportedModes.size() == 62);

// Width and height in either orientation equal to a by b.
bool IsSize(int width, int height, int a, int b) {
  return (width == a && height == b) || (width == b && height == a);
}

}  // namespace

// The lengths are cast to int32_t, so 0xFFFFFFFF becomes -1 and is clamped to 0, an empty text,
// while anything from 65 up is cut to 64. The converted strings are held in locals so that their
// c_str() pointers stay valid through the WriteLog call.
void SrvLogClientInfo(const wchar_t* function, const REQUEST_CLIENT_INFO& info) {
  const std::wstring name = SrvWide(SrvFieldText(info, VELMAR_TEXT(REQUEST_CLIENT_INFO, deviceName),
                                                 static_cast<int32_t>(info.nameLength)));
  const std::wstring type = SrvWide(SrvFieldText(info, VELMAR_TEXT(REQUEST_CLIENT_INFO, deviceType),
                                                 static_cast<int32_t>(info.typeLength)));
  const std::wstring os = SrvWide(SrvFieldText(info, VELMAR_TEXT(REQUEST_CLIENT_INFO, deviceOSInfo),
                                               static_cast<int32_t>(info.infoLength)));
  WriteLog(L"[%s] \nclient_extra: %d, deviceName: %s, deviceType: %s, deviceOSInfo: %s\n"
           L"reswidth: %d, resheight: %d, imgQuality: %d, monitorIndex: %d\n"
           L"bitrate: %d, soundOnOff: %d, extOnOff: %d, extwidth: %d, extheight: %d\n\n",
           function, info.client_extra, name.c_str(), type.c_str(), os.c_str(), info.resolution.width,
           info.resolution.height, info.resolution.imgQuality, info.resolution.monitorIndex, info.sound.bitrate,
           info.sound.OnOff, info.dispExtend.OnOff, info.dispExtend.width, info.dispExtend.height);
}

// Each step feeds the next: the rounded native size picks the device type, the type sets the base
// size and m_bRetina, and those decide the mode. A null payload passes through as well: it reads
// as 0x0, rounds to 480x320, gets type 11 because an empty OS text is not Android, and ends in
// mode 1.
SrvDeviceInfoResult SrvRequestMembers::ReadDeviceInfo(const uint8_t* payload, size_t length,
                                                      const SrvDeviceInfoOptions& options) {
  const auto info = SrvReadPadded<REQUEST_CLIENT_INFO>(payload, length);
  SrvLogClientInfo(L"CVelmar_SrvDlg::SetDeviceInfo", info);

  m_szDeviceName = SrvFieldText(info, VELMAR_TEXT(REQUEST_CLIENT_INFO, deviceName), static_cast<int32_t>(info.nameLength));
  m_szDeviceType = SrvFieldText(info, VELMAR_TEXT(REQUEST_CLIENT_INFO, deviceType), static_cast<int32_t>(info.typeLength));
  m_szDeviceOSInfo =
      SrvFieldText(info, VELMAR_TEXT(REQUEST_CLIENT_INFO, deviceOSInfo), static_cast<int32_t>(info.infoLength));

  m_DeviceWidth_Native = info.resolution.width;
  m_DeviceHeight_Native = info.resolution.height;
  m_client_extra = info.client_extra;
  // Rounds both members in place before the type is looked up, so the lookup sees the rounded
  // size: 1024x760 becomes 960x640, which CheckiOSDeviceType takes as type 12.
  CheckResol_Supported(m_DeviceWidth_Native, m_DeviceHeight_Native);
  WriteLog(L"[CVelmar_SrvDlg::SetDeviceInfo] selected resolution, m_DeviceWidth_Native: %d, m_DeviceHeight_Native: %d\n",
           m_DeviceWidth_Native, m_DeviceHeight_Native);

  if (!IsNotAndroidOS(m_szDeviceOSInfo)) {
    m_iDeviceType = kSrvDeviceAndroid;
  } else {
    m_iDeviceType = CheckiOSDeviceType(m_DeviceWidth_Native, m_DeviceHeight_Native);
    WriteLog(L"[CVelmar_SrvDlg::SetDeviceInfo] CheckiOSDeviceType, DeviceType : %d\n", m_iDeviceType);
  }
  // Has to come before the mode is chosen, which reads the m_bRetina set here. For an unknown type
  // it leaves the size and the flag as they were.
  SetDeviceTypeResolution(m_iDeviceType);

  // A high-density tablet gets its native mode only when the user never chose one.
  int mode = options.dispMode;
  if (!m_bRetina)
    mode = 1;
  else if (options.dispModeUnset)
    mode = OPTION_DISP_NATIVE;
  if (options.setRegResolution) options.setRegResolution(mode);

  m_DeviceMonitorIndex = info.resolution.monitorIndex;
  m_soundOnOff = info.sound.OnOff;
  m_soundBitrate = info.sound.bitrate;
  m_Extend_OnOff = info.dispExtend.OnOff;
  m_Extend_Width = info.dispExtend.width;
  m_Extend_Height = info.dispExtend.height;
  // Turning the extension off also clears its size below, which sends Update_DispOption into its
  // zero branch; m_Extend_Width and m_Extend_Height then end up as the native size, not as 0.
  if (options.extend2InUse) m_Extend_OnOff = 0;
  if (m_Extend_OnOff == 0) {
    m_Extend_Width = 0;
    m_Extend_Height = 0;
  }

  // The mode is judged on the size as the tablet sent it; the rounding comes afterwards, so that
  // it also covers a size filled in by this call.
  mode = Update_DispOption(m_iDeviceType, m_Extend_Width, m_Extend_Height, mode, options.setRegResolution);
  if (m_Extend_OnOff != 0) {
    CheckResol_Supported(m_Extend_Width, m_Extend_Height);
    WriteLog(L"[CVelmar_SrvDlg::SetDeviceInfo] selected resolution, m_DeviceWidth: %d, m_DeviceHeight: %d\n",
             m_Extend_Width, m_Extend_Height);
  }
  return {kSrvResultSuccess, mode};
}

int SrvRequestMembers::CheckiOSDeviceType(int width, int height) {
  if (IsSize(width, height, 1024, 768)) return 101;
  if (IsSize(width, height, 2048, 1536)) return 102;
  if (IsSize(width, height, 480, 320)) return 11;
  if (IsSize(width, height, 960, 640)) return 12;
  if (IsSize(width, height, 1136, 640)) return 13;
  return kSrvDeviceUnknown;
}

// Swaps the pixel size matched by CheckiOSDeviceType for the type's base size and notes the
// density in m_bRetina: type 102 goes from 2048x1536 to 1024x768 with true. The base size is
// stored as landscape, even for a tablet that reported 1536x2048.
int SrvRequestMembers::SetDeviceTypeResolution(int deviceType) {
  auto set = [this](uint16_t width, uint16_t height, bool retina) {
    m_DeviceWidth_Native = width;
    m_DeviceHeight_Native = height;
    m_bRetina = retina;
  };
  switch (deviceType) {
    case 11:
      set(480, 320, false);
      return 0;
    case 12:
      set(480, 320, true);
      return 0;
    case 13:
      set(568, 320, true);
      return 0;
    case 101:
      set(1024, 768, false);
      return 0;
    case 102:
      set(1024, 768, true);
      return 0;
    case kSrvDeviceAndroid:
      m_bRetina = false;
      return 0;
    default:
      return -1;
  }
}

// The first seven characters decide, without regard to ASCII case: "Android 4.4" gives false,
// while "iOS", an empty text and "My Android" give true.
bool SrvRequestMembers::IsNotAndroidOS(std::u16string_view osText) {
  constexpr std::u16string_view kAndroid = u"ANDROID";
  if (osText.size() < kAndroid.size()) return true;
  for (size_t i = 0; i < kAndroid.size(); ++i) {
    char16_t c = osText[i];
    if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - u'a' + u'A');
    if (c != kAndroid[i]) return true;
  }
  return false;
}

void SrvRequestMembers::CheckResol_Supported(uint16_t& width, uint16_t& height) {
  for (const Size& mode : kSupportedModes) {
    if (mode.width == width && mode.height == height) {
      WriteLog(L"[CVelmar_SrvDlg::CheckResol_Supported] supported resolution found\n");
      return;
    }
  }
  WriteLog(L"[CVelmar_SrvDlg::CheckResol_Supported] error: supported resolution not found, find closest one\n");
  // Each candidate is measured against the entry looked at just before it, not against the
  // best so far: 1280x900 gives 1280x768, not the nearer 1280x800.
  const bool portrait = width < height;
  // Widened before multiplying: 65535 x 65535 is 4294836225, more than a 32-bit int holds.
  const int64_t area = int64_t{width} * height;
  // Starts as if an entry of area 0 came before the first one, so the first entry is accepted
  // whenever it fits.
  int64_t last = area;
  // Stays the answer when no entry fits inside the given size, so 0x0 becomes 480x320 and the
  // result can be larger than what came in.
  Size chosen = kSupportedModes[0];
  for (const Size& mode : kSupportedModes) {
    // Skipped entries leave last alone, so the comparison is with the previous entry of the same
    // orientation. A square size counts as landscape.
    if ((mode.width < mode.height) != portrait) continue;
    const int64_t difference = int64_t{mode.width} * mode.height - area;
    // For 1280x900 the area is 1152000: 1280x720 misses it by 230400 and is passed over, then
    // 1280x768 misses by 168960, less than the entry before it, and replaces 1280x800.
    if (std::llabs(difference) <= std::llabs(last) && mode.width <= width && mode.height <= height) chosen = mode;
    last = difference;
  }
  width = chosen.width;
  height = chosen.height;
  WriteLog(L"[CVelmar_SrvDlg::CheckResol_Supported] new resolution, width: %d, height: %d\n", width, height);
}

// May rewrite m_Extend_Width and m_Extend_Height, which ReadDeviceInfo has to fill beforehand. The
// callback gets the mode that was passed in; the one worked out here goes back as the return
// value.
int SrvRequestMembers::Update_DispOption(int deviceType, int width, int height, int dispMode,
                                         const std::function<void(int mode)>& setRegResolution) {
  WriteLog(L"[CVelmar_SrvDlg::Update_DispOption] width: %d, height: %d, deviceType: %d, m_Opt_DispMode: %d\n", width,
           height, deviceType, dispMode);
  // Modes: 0 800x600, 1 the tablet's own size, 2 640x480, 3 native high density.
  auto tabletMode = [&] {
    if (IsSize(width, height, 800, 600)) return 0;
    if (IsSize(width, height, 640, 480)) return 2;
    return 1;
  };
  int mode = 1;
  // One zero is enough to replace both sides: 1920x0 takes the native size, in mode 1.
  if (width == 0 || height == 0) {
    WriteLog(L"[CVelmar_SrvDlg::Update_DispOption] DeviceType: %d, extw: %d, exth: %d, invalid value will be changed "
             L"to native res, w: %d, h: %d\n",
             deviceType, width, height, m_DeviceWidth_Native, m_DeviceHeight_Native);
    m_Extend_Width = m_DeviceWidth_Native;
    m_Extend_Height = m_DeviceHeight_Native;
  } else {
    switch (deviceType) {
      case 11:
        break;
      case 12:
        mode = IsSize(width, height, 960, 640) ? OPTION_DISP_NATIVE : 1;
        break;
      case 13:
        mode = IsSize(width, height, 1136, 640) ? OPTION_DISP_NATIVE : 1;
        break;
      case 101:
        mode = IsSize(width, height, 1024, 768) ? 1 : tabletMode();
        break;
      case 102:
        mode = IsSize(width, height, 2048, 1536) ? OPTION_DISP_NATIVE : tabletMode();
        break;
      case kSrvDeviceAndroid:
        mode = tabletMode();
        break;
      default: {
        WriteLog(L"[CVelmar_SrvDlg::Update_DispOption] unknown device type: %d, set it to native\n", deviceType);
        // Keeps the native size but turns it to the orientation asked for: native 1280x800 with
        // 600x1000 requested gives 800x1280. Equal sides count as portrait.
        const uint16_t longSide = std::max(m_DeviceWidth_Native, m_DeviceHeight_Native);
        const uint16_t shortSide = std::min(m_DeviceWidth_Native, m_DeviceHeight_Native);
        const bool landscape = m_Extend_Height < m_Extend_Width;
        m_Extend_Width = landscape ? longSide : shortSide;
        m_Extend_Height = landscape ? shortSide : longSide;
        break;
      }
    }
  }
  if (setRegResolution) setRegResolution(dispMode);
  return mode;
}
