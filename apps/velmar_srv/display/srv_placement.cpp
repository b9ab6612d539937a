// The display records of the server information, the arrangement list, the stored attach
// position and the attach of the virtual monitor.
#include <algorithm>
#include <cstddef>
#include <cstring>

#include "registry/reg_api.h"
#include "srv_ccd.h"
#include "srv_display.h"
#include "srv_display_util.h"
#include "srv_log.h"
#include "srv_options.h"
#include "srv_request_state.h"
#include "srv_text_util.h"
#include "zelnor/utf16.h"

namespace plat = zelnor::platform;

namespace {

constexpr int kNameUnits = 64;
constexpr int kAttachTries = 3;
constexpr int kAttachPauseMs = 1000;
// On X the driver's monitor shows on the desktop a moment after its surface is enabled (Windows
// lists the adapter all along): the attach waits this long for it, in steps.
constexpr int kAdapterWaitMs = 3000;
constexpr int kAdapterPollMs = 50;

// A record's name from a device id: at most 64 units (never half a pair), its length beside it.
// Written a byte at a time, as SrvRecordNameUnits reads it.
void SetNameUnits(__SRV_MONITOR_RECORD& r, std::u16string_view units) {
  // There is no length test here: callers hand over at most 64 units. The rest of the field is
  // zeroed, but a name that fills it has no terminator, so readers go by nameLength.
  char* field = reinterpret_cast<char*>(&r) + offsetof(__SRV_MONITOR_RECORD, name);
  std::memset(field, 0, sizeof r.name);
  std::memcpy(field, units.data(), units.size() * sizeof(char16_t));
  r.nameLength = static_cast<uint16_t>(units.size());
}

void SetRecordName(__SRV_MONITOR_RECORD& r, const std::string& id) {
  const std::u16string units = zelnor::Utf8ToUtf16(id);
  size_t n = std::min(units.size(), static_cast<size_t>(kNameUnits));
  // The cut at 64 units may fall inside a surrogate pair; a high surrogate left at the end is
  // dropped, which makes the name 63 units long.
  if (n > 0 && n < units.size() && zelnor::IsHighSurrogate(units[n - 1])) --n;
  SetNameUnits(r, std::u16string_view(units).substr(0, n));
}

void SetDeviceName(__SRV_MONITOR_DEVICE& d, const std::string& gdiName) {
  const std::u16string units = zelnor::Utf8ToUtf16(gdiName);
  // One place is kept for the terminator, since SrvDeviceName has no length field and reads up to
  // the first zero.
  const size_t room = sizeof d.deviceName / sizeof d.deviceName[0] - 1;
  const size_t n = std::min(units.size(), room);
  std::copy(units.begin(), units.begin() + static_cast<std::ptrdiff_t>(n), d.deviceName);
  d.deviceName[n] = 0;
}

bool AtPoint(int32_t x, int32_t y, int32_t px, int32_t py) { return x == px && y == py; }

// An extend size with a 0 means the tablet's native size.
void UseNativeSizeWhenUnset(SrvRequestMembers& tablet) {
  // One missing side replaces both, so 1024 x 0 becomes the native size and not a mix.
  if (tablet.m_Extend_Width != 0 && tablet.m_Extend_Height != 0) return;
  tablet.m_Extend_Width = tablet.m_DeviceWidth_Native;
  tablet.m_Extend_Height = tablet.m_DeviceHeight_Native;
}

}  // namespace

// Rebuilds the records and device entries from the adapters on the desktop and returns how many it
// stored. The primary goes to place 0 and the others fill up from 1 in enumeration order, so with
// the primary listed second of three the places are 1, 0, 2. m_nMonitorCount is not set here:
// callers store the result at once, since the old count may no longer fit the records.
int SrvDisplayMembers::GetServerMonitorInfo() {
  m_arrMonitorRecord = {};
  m_arrMonitorDevice = {};
  plat::DisplayProvider* display = Display();
  if (!display) return 0;
  int count = 0;
  int next = 1;
  for (const plat::DisplayAdapter& a : SrvAdapters(*display)) {
    if (a.stateFlags & plat::kDisplayMirroringDriver) {
      WriteLog(L"[CVelmar_SrvDlg::GetServerMonitorInfo] StateFlags: 0x%08x, ignore mirroring driver, ds: %S\n",
               a.stateFlags, a.deviceString.c_str());
      continue;
    }
    if (a.deviceId == "mv_hook_display_driver2") {
      WriteLog(L"[CVelmar_SrvDlg::GetServerMonitorInfo] ignore mv_hook_display_driver2\n");
      continue;
    }
    if (!(a.stateFlags & plat::kDisplayAttachedToDesktop)) continue;
    const bool primary = (a.stateFlags & plat::kDisplayPrimaryDevice) != 0;
    // At most the primary and eight others.
    if (!primary && next >= kSrvMaxMonitorRecords) continue;
    const int i = primary ? 0 : next++;
    const plat::DisplayRect mode = SrvCurrentMode(a);
    __SRV_MONITOR_RECORD& r = m_arrMonitorRecord[i];
    __SRV_MONITOR_DEVICE& d = m_arrMonitorDevice[i];
    r.monitorIndex = static_cast<uint16_t>(i);
    d.monitorIndex = static_cast<uint16_t>(i);
    SetDeviceName(d, a.deviceName);
    // An id that holds "nxvdrxdisp" in any case is replaced by the constant kSrvXddmDeviceId, so
    // that the search for that constant below finds it.
    SetRecordName(r, SrvLower(a.deviceId).find("nxvdrxdisp") != std::string::npos ? kSrvXddmDeviceId : a.deviceId);
    r.x = mode.x;
    r.y = mode.y;
    r.width = static_cast<uint16_t>(mode.width);
    r.height = static_cast<uint16_t>(mode.height);
    WriteLog(L"[CVelmar_SrvDlg::GetServerMonitorInfo] x: %d, y: %d, w: %d, h: %d, dn: %S, ds: %S, did: %S\n", r.x,
             r.y, mode.width, mode.height, a.deviceName.c_str(), a.deviceString.c_str(), a.deviceId.c_str());
    ++count;
  }
  // A virtual display that is primary goes last; the device entries stay where they are.
  const std::string first = SrvRecordName(m_arrMonitorRecord[0]);
  // Index 0 is where SetExtendScreen and UpdateScreenPosition fall back to, so the virtual display
  // gives that place to the last record. With one display there is nothing to swap with.
  if (count > 1 && (first.find(kSrvXddmDeviceId) != std::string::npos ||
                    first.find(kSrvKdodDeviceId) != std::string::npos)) {
    std::swap(m_arrMonitorRecord[0], m_arrMonitorRecord[count - 1]);
  }
  return count;
}

// Builds the server information and, on the way, refreshes members that other methods read: the
// records, their count, the desktop size and m_SrvFlags. SetExtendScreen and SetResolution call it
// for those effects alone and drop the result.
__SRV_SETTING_INFO SrvDisplayMembers::GetServerSetting(uint8_t streamingMode) {
  __SRV_SETTING_INFO body{};
  m_nMonitorCount = static_cast<uint16_t>(GetServerMonitorInfo());
  const bool win8 = m_OS_Ver_major >= 6 && m_OS_Ver_minor >= 2;
  plat::DisplayProvider* display = Display();
  for (int i = 0; i < m_nMonitorCount; ++i) {
    body.monitors[i] = m_arrMonitorRecord[i];
    if (!win8 || !display) continue;
    __SRV_MONITOR_DEVICE& d = m_arrMonitorDevice[i];
    const std::string name = SrvDeviceName(d);
    // Through aligned copies: the record is packed, its fields sit at odd offsets.
    int32_t technology = d.outputTechnology, width = d.preferredWidth, scaling = d.scaling, height = d.preferredHeight;
    QVCCDGetDisplayTargetInfo(*display, &technology, &width, name, &scaling, &height);
    d.outputTechnology = technology;
    d.preferredWidth = width;
    d.scaling = scaling;
    d.preferredHeight = height;
    WriteLog(L"[CVelmar_SrvDlg::GetServerSetting] index: %d, devname: %S, scaling: %d, output_technology: 0x%08x, "
             L"pwidth: %d, pheight: %d\n",
             i, name.c_str(), d.scaling, static_cast<uint32_t>(d.outputTechnology), d.preferredWidth,
             d.preferredHeight);
  }
  const SrvRect box = GetMonitorsBoundingRect(m_arrMonitorRecord.data(), m_nMonitorCount);
  m_Srv_TotalWidth = static_cast<uint16_t>(box.right - box.left);
  m_Srv_TotalHeight = static_cast<uint16_t>(box.bottom - box.top);

  SrvOptionMembers& options = *m_links.options;
  // The native display mode is kept only for tablets with m_bRetina set. For others it is changed
  // to 1 before the body copies it, so that the tablet and the option agree.
  if (!m_links.tablet->m_bRetina && options.m_Opt_DispMode == OPTION_DISP_NATIVE) {
    options.m_Opt_DispMode = 1;
    options.SetReg_Resolution();
  }
  body.tilt = options.m_Opt_Tilt;
  body.touch = options.m_Opt_AutoUpdate;
  body.displayMode = options.m_Opt_DispMode;
  body.streamingMode = streamingMode;
  body.imgQuality = options.m_Opt_ImgQuality;
  body.monitorCount = m_nMonitorCount;
  body.totalWidth = m_Srv_TotalWidth;
  body.totalHeight = m_Srv_TotalHeight;
  body.OS_type = VELMAR_OS_TYPE_WINDOWS;
  body.OS_ver_major = static_cast<uint8_t>(m_OS_Ver_major);
  body.OS_ver_minor = static_cast<uint8_t>(m_OS_Ver_minor);

  // The two bits that follow the current state are cleared and worked out anew, so a USB link that
  // has ended does not leave its bit behind. Other bits, such as kSrvFlagNoVirtualDisplay, stay as
  // they were.
  uint8_t flags = m_SrvFlags & static_cast<uint8_t>(~(kSrvFlagExtend2 | kSrvFlagUsb));
  if (m_fExtend2Enabled == 1) flags |= kSrvFlagExtend2;
  if (m_links.usbConnected && m_links.usbConnected()) flags |= kSrvFlagUsb;
  flags |= kSrvFlagServerInfo;
  m_SrvFlags = flags;
  body.srvFlags = flags;
  return body;
}

// Tells whether the display behind gdiName is the extra output of the Windows extend mode. An id
// of one of the virtual drivers means no. An adapter with no monitor attached means yes. With a
// monitor attached it is no, unless this is the single display, where QVCCDIsVirtualExtendDisplay
// decides. Without a display system the answer is FALSE.
BOOL SrvDisplayMembers::IsVirtualExtendDisplay(const std::string& deviceId, const std::string& gdiName, int count) {
  WriteLog(L"[CVelmar_SrvDlg::IsVirtualExtendDisplay] totalDisplayCnt: %d, devid: %S, devname: %S\n", count,
           deviceId.c_str(), gdiName.c_str());
  for (const char* word : {"NXVDRKDOD", "NXVDRXDisp", "NXVDRWDDM"}) {
    if (deviceId.find(word) == std::string::npos) continue;
    WriteLog(L"[CVelmar_SrvDlg::IsVirtualExtendDisplay] virtual display (not vext display)\n");
    return FALSE;
  }
  plat::DisplayProvider* display = Display();
  if (!display) return FALSE;
  bool monitor = false;
  std::string monitorPath;
  for (const plat::DisplayAdapter& a : SrvAdapters(*display)) {
    if (a.deviceName != gdiName || !a.monitorAttached) continue;
    monitor = true;
    monitorPath = a.monitorName;
  }
  if (!monitor) {
    WriteLog(L"[CVelmar_SrvDlg::IsVirtualExtendDisplay] device interface not found; vext display\n");
    return TRUE;
  }
  if (count != 1) {
    WriteLog(L"[CVelmar_SrvDlg::IsVirtualExtendDisplay] devinterface: %S, not vext display\n", monitorPath.c_str());
    return FALSE;
  }
  if (QVCCDIsVirtualExtendDisplay(*display, gdiName)) {
    WriteLog(L"[CVelmar_SrvDlg::IsVirtualExtendDisplay] info: 1 display and it's vext display\n");
    return TRUE;
  }
  WriteLog(L"[CVelmar_SrvDlg::IsVirtualExtendDisplay] info: 1 display and it's not vext display\n");
  return FALSE;
}

// Marks the extend-mode outputs in the outgoing body with "[VEXT]" before their names. Only the
// body changes: the member records keep the plain names, by which GetOurMonitorIndex finds the
// virtual monitor.
void SrvDisplayMembers::ChangeDispDeviceID(__SRV_SETTING_INFO& body) {
  if (m_OS_Ver_major < 6 || m_OS_Ver_minor == 0) {
    WriteLog(L"[CVelmar_SrvDlg::ChangeDispDeviceID] os does not support extend2 mode\n");
    return;
  }
  const int count = std::min<int>(body.monitorCount, kSrvMaxMonitorRecords);
  // A full pass before anything is renamed: a single virtual display among the records means that
  // no name is marked, wherever in the list it stands.
  for (int i = 0; i < count; ++i) {
    if (!IsVirtualDisplay(SrvRecordName(body.monitors[i]))) continue;
    WriteLog(L"[CVelmar_SrvDlg::ChangeDispDeviceID] virtual display found; vext is disabled\n");
    return;
  }
  for (int i = 0; i < count; ++i) {
    __SRV_MONITOR_RECORD& r = body.monitors[i];
    if (!IsVirtualExtendDisplay(SrvRecordName(r), SrvDeviceName(m_arrMonitorDevice[i]), count)) continue;
    // "[VEXT]" before the name: at most 63 units, terminated.
    std::u16string name = u"[VEXT]" + SrvRecordNameUnits(r);
    // The mark takes 6 units, so at most 57 units of the old name are left.
    if (name.size() > kNameUnits - 1) name.resize(kNameUnits - 1);
    SetNameUnits(r, name);
  }
}

std::unique_ptr<_DISP_INFO> SrvDispInfoOf(const plat::DisplayAdapter& adapter) {
  const plat::DisplayRect mode = SrvCurrentMode(adapter);
  auto info = std::make_unique<_DISP_INFO>();
  info->x = info->ax = mode.x;
  info->y = info->ay = mode.y;
  info->width = info->aw = mode.width;
  info->height = info->ah = mode.height;
  info->bitsPerPixel = 32;
  info->deviceKey = adapter.deviceKey;
  info->deviceId = adapter.deviceId;
  return info;
}

// Rebuilds m_arrDispInfo. Clearing it frees the entries, so a pointer from an earlier GetOurDisp
// must not be used after this call. Without a display system the list stays empty. The order is
// that of the adapters, not of the records, so an index here is no monitor index.
void SrvDisplayMembers::GetMonitorInfo_DisplaySet() {
  m_arrDispInfo.clear();
  WriteLog(L"[CVelmar_SrvDlg::GetMonitorInfo_DisplaySet] ==>\n");
  plat::DisplayProvider* display = Display();
  const std::vector<plat::DisplayAdapter> adapters = display ? SrvAdapters(*display) : std::vector<plat::DisplayAdapter>{};
  for (const plat::DisplayAdapter& a : adapters) {
    if (a.stateFlags & plat::kDisplayMirroringDriver) {
      WriteLog(L"[CVelmar_SrvDlg::GetMonitorInfo_DisplaySet] StateFlags: 0x%08x, ignore mirroring driver, ds: %S\n",
               a.stateFlags, a.deviceString.c_str());
      continue;
    }
    if (!(a.stateFlags & plat::kDisplayAttachedToDesktop)) continue;
    std::unique_ptr<_DISP_INFO> info = SrvDispInfoOf(a);
    WriteLog(L"[CVelmar_SrvDlg::GetMonitorInfo_DisplaySet] index: %d, x: %d, y: %d, w: %d, h: %d, pb: %d, "
             L"DeviceKey: %S, DeviceID: %S\n",
             static_cast<int>(m_arrDispInfo.size()), info->x, info->y, info->width, info->height, info->bitsPerPixel,
             info->deviceKey.c_str(), info->deviceId.c_str());
    m_arrDispInfo.push_back(std::move(info));
  }
  WriteLog(L"[CVelmar_SrvDlg::GetMonitorInfo_DisplaySet] <==\n");
}

// Finds the virtual monitor by the start of its device id, without regard to case.
// GetMonitorInfo_DisplaySet must have built the list, which keeps ownership of the entry. Returns
// nullptr when no entry matches.
_DISP_INFO* SrvDisplayMembers::GetOurDisp() {
  const std::string ours = SrvUpper(GetOurDeviceID());
  for (const auto& info : m_arrDispInfo) {
    if (!info || SrvUpper(info->deviceId).rfind(ours, 0) != 0) continue;
    WriteLog(L"[CVelmar_SrvDlg::GetOurDisp] found, %S\n", info->deviceId.c_str());
    return info.get();
  }
  WriteLog(L"[CVelmar_SrvDlg::GetOurDisp] DeviceID %S not found\n", ours.c_str());
  return nullptr;
}

// The same test as GetOurDisp, but on the records: the index is as current as the last rebuild,
// and -1 means not found. The comparison sees the first 32 units of a name, so our id must not be
// longer.
int SrvDisplayMembers::GetOurMonitorIndex() const {
  const std::string ours = SrvUpper(GetOurDeviceID());
  const int count = std::min<int>(m_nMonitorCount, kSrvMaxMonitorRecords);
  for (int i = 0; i < count; ++i) {
    const __SRV_MONITOR_RECORD& r = m_arrMonitorRecord[i];
    const std::string name = SrvUpper(zelnor::Utf16ToUtf8(SrvRecordNameUnits(r, 32)));
    if (name.rfind(ours, 0) == 0) return i;
  }
  return -1;
}

// Rebuilds the records and says whether the count, a position or a size differs from before. The
// old state is gone afterwards: a second call with no change in between returns FALSE. Names are
// not compared.
BOOL SrvDisplayMembers::IsMonitorLayoutChanged() {
  const uint16_t count = m_nMonitorCount;
  const auto records = m_arrMonitorRecord;
  m_nMonitorCount = static_cast<uint16_t>(GetServerMonitorInfo());
  if (m_nMonitorCount != count) return TRUE;
  for (int i = 0; i < std::min<int>(count, kSrvMaxMonitorRecords); ++i) {
    const __SRV_MONITOR_RECORD& a = records[i];
    const __SRV_MONITOR_RECORD& b = m_arrMonitorRecord[i];
    if (a.x != b.x || a.y != b.y || a.width != b.width || a.height != b.height) return TRUE;
  }
  return FALSE;
}

// Works out a place at the right end of the desktop. Each monitor that starts at or beyond the
// edge found so far sets a new edge and gives its top as y. With 1920 wide at (0, 0), then 1280
// wide at (1920, 200), the edge goes from 1920 to 3200 and the result is (3200, 200).
void SrvDisplayMembers::GetRightMostPosition(int32_t* x, int32_t* y) {
  int32_t rx = 0, ry = 0, lastWidth = 0;
  bool first = true;
  plat::DisplayProvider* display = Display();
  const std::vector<plat::DisplayAdapter> adapters = display ? SrvAdapters(*display) : std::vector<plat::DisplayAdapter>{};
  for (const plat::DisplayAdapter& a : adapters) {
    if (!(a.stateFlags & plat::kDisplayAttachedToDesktop)) continue;
    // The virtual monitor is the one being placed: once plugged in (Windows 7 and later) it
    // must not push its own place further right.
    if (SrvNamesVirtualDriver(a.deviceId)) continue;
    const plat::DisplayRect mode = SrvCurrentMode(a);
    if (first || mode.x >= rx) {
      rx = mode.x + mode.width;
      ry = mode.y;
    }
    first = false;
    lastWidth = mode.width;
  }
  if (rx == 0) rx = lastWidth;
  *x = rx;
  *y = ry;
}

// Reads the stored attach position into x and y. When the key was just created, or holds (0, 0),
// the right most place is worked out, stored and returned; when the key cannot be opened or a
// value is missing, it is worked out and returned without being stored. (0, 0) counts as no
// position, since the primary's corner lies there.
void SrvDisplayMembers::AttachPosition_CheckReg(int32_t* x, int32_t* y) {
  plat::RegKey key;
  uint32_t disposition = 0;
  if (key.Create(plat::RegRoot::CurrentUser, kSrvOptionKey, &disposition) != plat::kErrorSuccess) {
    GetRightMostPosition(x, y);
    return;
  }
  const auto writeBoth = [&] {
    // Stored as unsigned 32 bits: -1280 goes in as 4294966016, and the cast on reading gives -1280
    // back.
    if (SrvWriteDword(key, "xpos_attach", static_cast<uint32_t>(*x)) &&
        SrvWriteDword(key, "ypos_attach", static_cast<uint32_t>(*y)))
      return;
    WriteLog(L"[CVelmar_SrvDlg::AttachPosition_CheckReg] [AttachPosition_CheckReg]Fail Set Position.\n");
    GetRightMostPosition(x, y);
    WriteLog(L"[CVelmar_SrvDlg::AttachPosition_CheckReg] [AttachPosition_CheckReg]ERROR : %s.\n",
             GetLastErrorText(plat::kErrorRegistryIoFailed).c_str());
  };
  if (disposition == plat::kRegOpenedExistingKey) {
    const std::optional<uint32_t> rx = SrvReadDword(key, "xpos_attach");
    const std::optional<uint32_t> ry = SrvReadDword(key, "ypos_attach");
    if (!rx || !ry) {
      WriteLog(L"[CVelmar_SrvDlg::AttachPosition_CheckReg] [AttachPosition_CheckReg]Fail Get Position.\n");
      GetRightMostPosition(x, y);
      WriteLog(L"[CVelmar_SrvDlg::AttachPosition_CheckReg] [AttachPosition_CheckReg]ERROR : %s.\n",
               GetLastErrorText(plat::kErrorFileNotFound).c_str());
      return;
    }
    if (*rx == 0 && *ry == 0) {
      WriteLog(L"[CVelmar_SrvDlg::AttachPosition_CheckReg] [AttachPosition_CheckReg]Position is (0,0). Delete And Set "
               L"Rigt Most Position.\n");
      key.DeleteValue("xpos_attach");
      key.DeleteValue("ypos_attach");
      GetRightMostPosition(x, y);
      writeBoth();
      return;
    }
    *x = static_cast<int32_t>(*rx);
    *y = static_cast<int32_t>(*ry);
    return;
  }
  GetRightMostPosition(x, y);
  writeBoth();
}

// Stores the attach position and reads it back. x and y are outputs as well: when a write fails
// they are given the right most place, so a caller that needs its own values passes copies.
void SrvDisplayMembers::AttachPosition_SetReg(int32_t* x, int32_t* y) {
  plat::RegKey key;
  if (key.Create(plat::RegRoot::CurrentUser, kSrvOptionKey) != plat::kErrorSuccess) {
    WriteLog(L"[CVelmar_SrvDlg::AttachPosition_SetReg] DisplaySet.cpp ::AttachPosition_CheckReg =>ERROR : Fail to Read "
             L"Registry.\n");
    return;
  }
  if (!SrvWriteDword(key, "xpos_attach", static_cast<uint32_t>(*x)) ||
      !SrvWriteDword(key, "ypos_attach", static_cast<uint32_t>(*y))) {
    GetRightMostPosition(x, y);
  }
  const std::optional<uint32_t> rx = SrvReadDword(key, "xpos_attach");
  const std::optional<uint32_t> ry = SrvReadDword(key, "ypos_attach");
  // A value that cannot be read counts as 0. The pair (0, 0) is not kept: the right most place is
  // written in its stead.
  if (rx.value_or(0) == 0 && ry.value_or(0) == 0) {
    key.DeleteValue("xpos_attach");
    key.DeleteValue("ypos_attach");
    int32_t nx = 0, ny = 0;
    GetRightMostPosition(&nx, &ny);
    SrvWriteDword(key, "xpos_attach", static_cast<uint32_t>(nx));
    SrvWriteDword(key, "ypos_attach", static_cast<uint32_t>(ny));
  }
}

void SrvDisplayMembers::SaveExtendDisplayPosition() {
  const int i = GetOurMonitorIndex();
  if (i < 0) return;
  int32_t x = m_arrMonitorRecord[i].x, y = m_arrMonitorRecord[i].y;
  AttachPosition_SetReg(&x, &y);
  WriteLog(L"[CVelmar_SrvDlg::SaveExtendDisplayPosition] set, xpos_attach: %d, ypos_attach: %d\n\n", x, y);
}

// Says whether our top left corner meets a corner of another monitor. Our own entry is in the list
// and matches itself, so the count has to pass 1. A monitor held by that corner can change size
// without leaving its neighbour, because the corner does not move.
BOOL SrvDisplayMembers::IsSafePosition() {
  const _DISP_INFO* ours = GetOurDisp();
  if (!ours) return FALSE;
  int count = 0;
  for (const auto& info : m_arrDispInfo) {
    if (!info) continue;
    const int32_t l = info->x, t = info->y, r = info->x + info->width, b = info->y + info->height;
    if (AtPoint(l, t, ours->ax, ours->ay) || AtPoint(r, t, ours->ax, ours->ay) || AtPoint(l, b, ours->ax, ours->ay) ||
        AtPoint(r, b, ours->ax, ours->ay)) {
      ++count;
      WriteLog(L"[CVelmar_SrvDlg::IsSafePosition] corner at (%d, %d): %S\n", ours->ax, ours->ay,
               info->deviceId.c_str());
    }
  }
  WriteLog(L"[CVelmar_SrvDlg::IsSafePosition] cnt_LeftTop = %d.\n\n", count);
  if (count > 1) {
    WriteLog(L"[CVelmar_SrvDlg::IsSafePosition] Safe Position.\n");
    return TRUE;
  }
  WriteLog(L"[CVelmar_SrvDlg::IsSafePosition] Unsafe Position.\n");
  return FALSE;
}

// Finds which other corner of ours meets a corner of a neighbour: 1 for top right, 2 for bottom
// left, 3 for bottom right, in that order of preference. None, all three, or no virtual monitor
// gives -1. A 1024 x 768 one at (-1024, 0) has its top right corner at (0, 0), where the primary's
// top left lies, so the result is 1.
int SrvDisplayMembers::Check_ExtendStatus() {
  const _DISP_INFO* ours = GetOurDisp();
  if (!ours) return -1;
  const int32_t left = ours->x, top = ours->y, right = ours->x + ours->aw, bottom = ours->y + ours->ah;
  bool rt = false, lb = false, rb = false;
  for (size_t i = 0; i < m_arrDispInfo.size(); ++i) {
    const _DISP_INFO* info = m_arrDispInfo[i].get();
    if (!info) {
      WriteLog(L"[CVelmar_SrvDlg::Check_ExtendStatus] [Check_ExtendStatus]ERROR : m_arrDispInfo.GetAt(%d) is Null.\n",
               static_cast<int>(i));
      continue;
    }
    // Our own entry would match all three corners and turn the result into -1.
    if (info == ours || SrvUpper(info->deviceId).rfind(SrvUpper(kSrvXddmDeviceId), 0) == 0) continue;
    const int32_t corners[4][2] = {{info->x, info->y},
                                   {info->x + info->width, info->y},
                                   {info->x, info->y + info->height},
                                   {info->x + info->width, info->y + info->height}};
    for (const auto& c : corners) {
      if (AtPoint(c[0], c[1], right, top)) {
        rt = true;
      } else if (AtPoint(c[0], c[1], left, bottom)) {
        lb = true;
      } else if (AtPoint(c[0], c[1], right, bottom)) {
        rb = true;
      }
    }
  }
  if (rt && lb && rb) {
    WriteLog(L"[CVelmar_SrvDlg::Check_ExtendStatus] [Check_ExtendStatus]ERROR : All point is intersection.\n");
    return -1;
  }
  if (rt) return 1;
  if (lb) return 2;
  if (rb) return 3;
  WriteLog(L"[CVelmar_SrvDlg::Check_ExtendStatus] [Check_ExtendStatus]ERROR : All False or RT == TRUE && LB == TRUE.\n");
  return -1;
}

namespace {

// ChangeDisplaySettingsEx with a mode: the adapter joins the desktop with it at the position.
int ApplyMode(plat::DisplayProvider& display, const plat::DisplayAdapter& adapter, int32_t width, int32_t height,
              int32_t x, int32_t y) {
  // An adapter off the desktop is switched on first; when that fails the mode is not tried.
  if (!(adapter.stateFlags & plat::kDisplayAttachedToDesktop) &&
      display.SetOutputEnabled(adapter.deviceName, true) != 0)
    return DISP_CHANGE_FAILED;
  plat::DisplayModeRequest mode;
  mode.width = width;
  mode.height = height;
  mode.setPosition = true;
  mode.x = x;
  mode.y = y;
  return display.SetMode(adapter.deviceName, mode) == 0 ? DISP_CHANGE_SUCCESSFUL : DISP_CHANGE_FAILED;
}

// The adapter's current size, read again.
bool HasSize(plat::DisplayProvider& display, const std::string& id, int32_t width, int32_t height) {
  for (const plat::DisplayAdapter& a : SrvAdapters(display)) {
    // The caller passes id in lower case. The first match decides, and an adapter off the desktop
    // reads as 0 x 0, so it does not pass for attached.
    if (SrvLower(a.deviceId) != id) continue;
    const plat::DisplayRect mode = SrvCurrentMode(a);
    return mode.width == width && mode.height == height;
  }
  return false;
}

}  // namespace

// Puts the virtual monitor on the desktop at the extend size, starting from the stored position.
// It corrects the position for a change of size, waits for the driver's monitor, sets the mode
// with up to three more tries, and goes by the size read back, not by the code the change
// returned.
BOOL SrvDisplayMembers::AttachDevice() {
  const std::string ours = SrvLower(GetOurDeviceID());
  WriteLog(L"[CVelmar_SrvDlg::AttachDevice] ==>\n");
  GetMonitorInfo_DisplaySet();
  SrvRequestMembers& tablet = *m_links.tablet;
  UseNativeSizeWhenUnset(tablet);
  const int32_t width = tablet.m_Extend_Width, height = tablet.m_Extend_Height;

  int32_t dw = 0, dh = 0;
  if (tablet.m_Extend_OnOff == 1 && !IsSafePosition()) {
    if (const _DISP_INFO* info = GetOurDisp()) {
      // Old size minus new is the shift that keeps the touching corner in place. From 1024 x 768
      // at (-1024, 0) to 800 x 600, dw is 224 and dh 168; status 1 clears dh, and a stored x of
      // -1024 becomes -800, so the right edge stays at 0.
      dw = info->aw - width;
      dh = info->ah - height;
    }
    switch (Check_ExtendStatus()) {
      // With the top right corner touching, x moves and y stays; with the bottom left it is the
      // reverse; the bottom right moves both. Without one clear corner nothing moves.
      case 1: dh = 0; break;
      case 2: dw = 0; break;
      case 3: break;
      default: dw = dh = 0; break;
    }
  }
  WriteLog(L"[CVelmar_SrvDlg::AttachDevice] diff_width = %d, diff_height = %d\n", dw, dh);
  Disable_dwm();

  plat::DisplayProvider* display = Display();
  std::vector<plat::DisplayAdapter> adapters = display ? SrvAdapters(*display) : std::vector<plat::DisplayAdapter>{};
  const auto isOurs = [&](const plat::DisplayAdapter& a) { return SrvLower(a.deviceId) == ours; };
  // The driver's monitor shows a moment after the surface: until then the adapter is missing,
  // or listed with no monitor behind it (no target).
  const auto isOursWithMonitor = [&](const plat::DisplayAdapter& a) { return isOurs(a) && a.target.found; };
  // Without the sleep link there is no wait: the loop would count its 3000 ms with hardly any time
  // passing.
  if (display && m_links.sleep && std::none_of(adapters.begin(), adapters.end(), isOursWithMonitor)) {
    WriteLog(L"[CVelmar_SrvDlg::AttachDevice] waiting for the driver's monitor\n");
    // At most 60 polls of 50 ms; the time the snapshots take is not counted.
    for (int waited = 0;
         waited < kAdapterWaitMs && std::none_of(adapters.begin(), adapters.end(), isOursWithMonitor);
         waited += kAdapterPollMs) {
      m_links.sleep(kAdapterPollMs);
      adapters = SrvAdapters(*display);
    }
    GetMonitorInfo_DisplaySet();
  }
  // The wait asks for a monitor behind the adapter, this search does not: an adapter still without
  // one after the wait is tried all the same.
  const auto adapter = std::find_if(adapters.begin(), adapters.end(), isOurs);
  if (adapter != adapters.end()) {
    int32_t x = 0, y = 0;
    AttachPosition_CheckReg(&x, &y);
    WriteLog(L"[CVelmar_SrvDlg::AttachDevice] get, xpos_attach: %d, ypos_attach: %d\n", x, y);
    m_nAttachPosX = x + dw;
    m_nAttachPosY = y + dh;
    // Copies, because AttachPosition_SetReg may change what it is given, while m_nAttachPosX and
    // m_nAttachPosY must stay the place asked for.
    int32_t sx = m_nAttachPosX, sy = m_nAttachPosY;
    AttachPosition_SetReg(&sx, &sy);
    WriteLog(L"[CVelmar_SrvDlg::AttachDevice] set, xpos_attach: %d, ypos_attach: %d\n", sx, sy);
    WriteLog(L"[CVelmar_SrvDlg::AttachDevice] ew: %d, eh: %d, x: %d, y: %d\n", width, height, m_nAttachPosX,
             m_nAttachPosY);
    const int ret = ApplyMode(*display, *adapter, width, height, m_nAttachPosX, m_nAttachPosY);
    if (ret != DISP_CHANGE_SUCCESSFUL) CheckRetCode_AttachDevice(ret);

    bool attached = HasSize(*display, ours, width, height);
    if (attached) {
      WriteLog(L"[CVelmar_SrvDlg::AttachDevice] [AttachDevice]Success change.#1\n");
    } else {
      // retry runs 2, 1, 0: three tries after the first, each after a pause of one second when the
      // sleep link is set.
      for (int retry = kAttachTries - 1; retry >= 0 && !attached; --retry) {
        WriteLog(L"[CVelmar_SrvDlg::AttachDevice] Fail to change. retryCnt: %d\n", retry);
        if (m_links.sleep) m_links.sleep(kAttachPauseMs);
        AttachPosition_CheckReg(&x, &y);
        m_nAttachPosX = x + dw;
        m_nAttachPosY = y + dh;
        // The adapter as it is now: the failed try may have put it on the desktop.
        plat::DisplayAdapter now = *adapter;
        for (const plat::DisplayAdapter& a : SrvAdapters(*display)) {
          if (SrvLower(a.deviceId) == ours) now = a;
        }
        const int again = ApplyMode(*display, now, width, height, m_nAttachPosX, m_nAttachPosY);
        if (again != DISP_CHANGE_SUCCESSFUL) CheckRetCode_AttachDevice(again);
        attached = HasSize(*display, ours, width, height);
        if (attached) WriteLog(L"[CVelmar_SrvDlg::AttachDevice] [AttachDevice]Success change.#2\n");
      }
      if (!attached) {
        WriteLog(L"[CVelmar_SrvDlg::AttachDevice] [AttachDevice]ERROR : Fail to Attach Device.!!!\n");
        WriteLog(L"[CVelmar_SrvDlg::AttachDevice] <==\n");
        return FALSE;
      }
    }
    ResetPrimaryDisplayUsingDeviceID(adapter->deviceId);
  }
  if (m_links.enableDisplayButton) m_links.enableDisplayButton();
  WriteLog(L"[CVelmar_SrvDlg::AttachDevice] <==\n");
  return TRUE;
}

// Goes the whole way to a virtual monitor: the driver handle, the surface, then the attach. The
// error 4, 5 or 7 names the step that failed, and the steps after it are not run. What the earlier
// steps did is not undone here.
SrvExtendResult SrvDisplayMembers::ReadyToExtendDisp() {
  WriteLog(L"[CVelmar_SrvDlg::ReadyToExtendDisp] ==>\n");
  SrvRequestMembers& tablet = *m_links.tablet;
  UseNativeSizeWhenUnset(tablet);
  WriteLog(L"[CVelmar_SrvDlg::ReadyToExtendDisp] fInput: %d, input_x: %d, input_y: %d, m_Extend_Width: %d, "
           L"m_Extend_Height: %d\n",
           0, 0, 0, tablet.m_Extend_Width, tablet.m_Extend_Height);
  m_SurfaceInfo = {tablet.m_Extend_Width, tablet.m_Extend_Height, 32};
  SrvExtendResult result;
  // The three steps in order; the first that fails gives its error.
  const struct {
    const wchar_t* name;
    BOOL (SrvDisplayMembers::*run)();
    int32_t error;
    const wchar_t* failure;
  } steps[] = {{L"CreateMiniHandle", &SrvDisplayMembers::CreateMiniHandle, 4, L"Error : Fail CreateMiniHandle."},
               {L"SetSurface", &SrvDisplayMembers::SetSurface, 5, L"Error : Fail Set Surface."},
               {L"AttachDevice", &SrvDisplayMembers::AttachDevice, 7, L"Fail AttachDevice."}};
  for (const auto& step : steps) {
    const BOOL ok = (this->*step.run)();
    WriteLog(L"[CVelmar_SrvDlg::ReadyToExtendDisp] %s: %d\n", step.name, ok);
    if (ok) continue;
    WriteLog(L"[CVelmar_SrvDlg::ReadyToExtendDisp] [ReadyToExtendDisp]%s\n", step.failure);
    result.error = step.error;
    return result;
  }
  // The new monitor changes the records, and callers look up its index straight after this. The
  // desktop size is not updated here; GetServerSetting does that.
  m_nMonitorCount = static_cast<uint16_t>(GetServerMonitorInfo());
  WriteLog(L"[CVelmar_SrvDlg::ReadyToExtendDisp] Success : CreateMiniHandle(), SetSurface(), AttachDevice()\n");
  result.ok = 1;
  return result;
}
