// The tablet's extend requests and the display changes: DISP_EXTEND, SET_RESOLUTION, the
// display-change handling, the streamed area's update, Windows' extend topology and the
// display steps of an admission. Everything here runs on the window thread; the screen thread
// reads the streamed area only while the frame gate is open.
#include <algorithm>

#include "srv_ccd.h"
#include "srv_display.h"
#include "srv_frame_gate.h"
#include "srv_log.h"
#include "srv_messages.h"
#include "srv_options.h"
#include "srv_request_state.h"

namespace plat = zelnor::platform;

namespace {

constexpr auto kFrameDoneWait = std::chrono::milliseconds(1500);
constexpr int kWaitObject0 = 0;
constexpr int kWaitTimeout = 258;
constexpr int kDetachPauseMs = 1000;
constexpr int kMinExtendSide = 300;
constexpr int kMaxExtendSide = 2560;
// DISPLAYCONFIG_ROTATION.
constexpr int32_t kRotationIdentity = 1;
constexpr int32_t kRotation90 = 2;

bool IsSize(int width, int height, int w, int h) { return width == w && height == h; }

// The pair is compared, not the minor number alone, so 10.0 counts as later than 6.1.
bool Win7OrLater(uint32_t major, uint32_t minor) { return major > 6 || (major == 6 && minor >= 1); }
bool Win8OrLater(uint32_t major, uint32_t minor) { return major > 6 || (major == 6 && minor >= 2); }

}  // namespace

// Stops new frames and waits for the one under way, so that the streamed area can be changed.
// Returns -1 without waiting when no data thread runs, 0 when the frame is done and 258 when 1500
// ms pass first. The gate is closed in all three cases and stays so until OpenScreenGate.
int SrvDisplayMembers::CloseScreenGate(const wchar_t* routine) {
  // The gate goes down before the wait: the other way round, a new frame could start between the
  // done signal and the reset.
  g_Screen_Encode_Event.ResetEvent();
  if (!m_links.dataThreadRunning || !m_links.dataThreadRunning()) return -1;
  const bool done =
      m_links.waitFrameDone ? m_links.waitFrameDone(kFrameDoneWait) : g_Screen_Encode_Done_Event.Wait(kFrameDoneWait);
  const int ret = done ? kWaitObject0 : kWaitTimeout;
  WriteLog(L"[CVelmar_SrvDlg::%ls] wait encode process is done, dwRet: %d\n", routine, ret);
  return ret;
}

void SrvDisplayMembers::OpenScreenGate() { g_Screen_Encode_Event.SetEvent(); }

namespace {

// The streamed area in one place; the screen thread reads it after m_bReset_DispPosition.
struct Area {
  // Signed, because a monitor left of or above the primary has a negative position.
  int32_t width, height, x, y;
};

}  // namespace

// Attaches the virtual monitor at a size. The four size fields are written first, because
// ReadyToExtendDisp takes the size from m_Extend_Width and m_Extend_Height, and they get their old
// values back when it fails. The monitor index, the position and m_bIsVirtualScreen are left to
// the caller.
BOOL SrvDisplayMembers::AttachAtSize(int width, int height) {
  SrvRequestMembers& tablet = *m_links.tablet;
  const uint16_t oldExtW = tablet.m_Extend_Width, oldExtH = tablet.m_Extend_Height;
  const uint16_t oldW = m_DeviceWidth, oldH = m_DeviceHeight;
  tablet.m_Extend_Width = static_cast<uint16_t>(width);
  tablet.m_Extend_Height = static_cast<uint16_t>(height);
  m_DeviceWidth = static_cast<uint16_t>(width);
  m_DeviceHeight = static_cast<uint16_t>(height);
  if (ReadyToExtendDisp().ok) return TRUE;
  tablet.m_Extend_Width = oldExtW;
  tablet.m_Extend_Height = oldExtH;
  m_DeviceWidth = oldW;
  m_DeviceHeight = oldH;
  return FALSE;
}

// Turns the extend screen on or off. With m_fExtend2Enabled set the work goes to Windows' own
// topology; otherwise the virtual monitor is attached or detached behind a closed gate, and a
// request for the state that already holds is refused. In this second case success sets
// m_bReset_DispPosition and returns with the gate still closed.
VELMAR_RESPONSE_RESULT SrvDisplayMembers::SetExtendScreen(const DISP_EXTEND& request) {
  SrvRequestMembers& tablet = *m_links.tablet;
  const int onOff = request.OnOff;
  int width = request.width, height = request.height;
  WriteLog(L"[CVelmar_SrvDlg::SetExtendScreen] ==>\n");
  WriteLog(L"[CVelmar_SrvDlg::SetExtendScreen] pDispExtend->Width: %d, pDispExtend->Height: %d, pDispExtend->OnOff: "
           L"%d\n",
           width, height, onOff);
  WriteLog(L"[CVelmar_SrvDlg::SetExtendScreen] m_Extend_Width: %d, m_Extend_Height: %d, m_Extend_OnOff: %d, "
           L"m_bIsVirtualScreen: %d\n",
           tablet.m_Extend_Width, tablet.m_Extend_Height, tablet.m_Extend_OnOff, m_bIsVirtualScreen.load());
  // One side out of range replaces both. A 2732 x 2048 request, for example, becomes the native
  // size, which is not held against the limits again. An off request skips this, as its size plays
  // no part.
  if (onOff == 1 && (width < kMinExtendSide || width > kMaxExtendSide || height < kMinExtendSide ||
                     height > kMaxExtendSide)) {
    WriteLog(L"[CVelmar_SrvDlg::SetExtendScreen] invalid resolution w: %d, h: %d will be changed to native res\n",
             width, height);
    width = tablet.m_DeviceWidth_Native;
    height = tablet.m_DeviceHeight_Native;
  }

  VELMAR_RESPONSE_RESULT result = kSrvResultRefused;
  if (m_fExtend2Enabled) {
    if (onOff == 1) {
      ProcessExtend2(1);
    } else {
      ProcessExtend2(0);
      Disable_dwm();
    }
    result = kSrvResultSuccess;
  } else if (onOff == 1 && tablet.m_Extend_OnOff == 1) {
    WriteLog(L"[CVelmar_SrvDlg::SetExtendScreen] ERROR : Extend Screen is already enabled!\n");
  } else if (onOff == 0 && tablet.m_Extend_OnOff == 0) {
    WriteLog(L"[CVelmar_SrvDlg::SetExtendScreen] ERROR : Extend Screen is already disabled!\n");
  } else if (onOff == 1) {
    CloseScreenGate(L"SetExtendScreen");
    // AttachAtSize has put the old sizes back when it fails, so the screen thread can go on with
    // the area it had.
    if (!AttachAtSize(width, height)) {
      OpenScreenGate();
      WriteLog(L"[CVelmar_SrvDlg::SetExtendScreen] g_Screen_Encode_Event.SetEvent()\n");
      WriteLog(L"[CVelmar_SrvDlg::SetExtendScreen] ERROR : Fail to Attach.\n");
    } else {
      // Builds the records and the desktop size anew: the attach may have moved monitors, and the
      // index and position below must come from the current records.
      GetServerSetting(0);
      const int ours = GetOurMonitorIndex();
      if (ours < 0) {
        // The gate stays closed: the tablet asks for a resolution next.
        WriteLog(L"[CVelmar_SrvDlg::SetExtendScreen] ERROR : Fail to get Virtual Disp Index.\n");
      } else {
        tablet.m_DeviceMonitorIndex = static_cast<uint16_t>(ours);
        m_DevicePosX = m_arrMonitorRecord[ours].x;
        m_DevicePosY = m_arrMonitorRecord[ours].y;
        m_bReset_DispPosition = 1;
        m_bIsVirtualScreen = 1;
        result = kSrvResultSuccess;
      }
    }
  } else if (onOff == 0) {
    CloseScreenGate(L"SetExtendScreen");
    DetachDevice();
    if (m_links.sleep) m_links.sleep(kDetachPauseMs);
    Disable_dwm();
    // The stream moves to record 0 only if it showed the virtual monitor; a stream of another
    // monitor or of the whole desktop keeps its area.
    if (m_bIsVirtualScreen) {
      // Record 0 as last built: the records are not read again here.
      const __SRV_MONITOR_RECORD& first = m_arrMonitorRecord[0];
      tablet.m_DeviceMonitorIndex = 0;
      m_DeviceWidth = first.width;
      m_DeviceHeight = first.height;
      m_DevicePosX = first.x;
      m_DevicePosY = first.y;
    }
    m_bReset_DispPosition = 1;
    // Zero stands for "no size": UseNativeSizeWhenUnset puts the native size in at the next attach
    // that does not bring one of its own.
    tablet.m_Extend_Width = 0;
    tablet.m_Extend_Height = 0;
    m_bIsVirtualScreen = 0;
    result = kSrvResultSuccess;
  } else {
    WriteLog(L"[CVelmar_SrvDlg::SetExtendScreen] ERROR : m_Extend_OnOff data is wrong.\n");
  }
  // The new state is kept for the virtual monitor alone, and only after success, so a failed
  // attach can be asked for again without meeting the "already enabled" refusal.
  if (!m_fExtend2Enabled && result.result == RESULT_SUCCESS) tablet.m_Extend_OnOff = static_cast<uint8_t>(onOff);
  WriteLog(L"[CVelmar_SrvDlg::SetExtendScreen] <==\n");
  return result;
}

namespace {

// The desktop's top-left corner and size: the box of the records (the primary is at (0, 0)).
Area DesktopArea(const SrvMonitorMembers& m) {
  // The count is capped at the array's length. With a 1920 wide primary and a 1280 wide monitor to
  // its left, the box runs from -1280 to 1920: x is -1280 and the width 3200.
  const SrvRect box =
      GetMonitorsBoundingRect(m.m_arrMonitorRecord.data(), std::min<int>(m.m_nMonitorCount, kSrvMaxMonitorRecords));
  return {box.right - box.left, box.bottom - box.top, box.left, box.top};
}

Area RecordArea(const __SRV_MONITOR_RECORD& r) { return {r.width, r.height, r.x, r.y}; }

}  // namespace

// Points the stream at a monitor, or at the whole desktop, with the size and quality the tablet
// asks for. The quality is stored first, once the index has passed its test. Then three ways part:
// without a running data thread the size is checked and recorded; with one, the request either
// changes the monitor already shown or moves to another. The last two close the gate and return
// with it closed.
VELMAR_RESPONSE_RESULT SrvDisplayMembers::SetResolution(const RESOLUTION_INFO& request) {
  SrvRequestMembers& tablet = *m_links.tablet;
  SrvOptionMembers& options = *m_links.options;
  const int w = request.width, h = request.height, quality = request.imgQuality, i = request.monitorIndex;
  WriteLog(L"[CVelmar_SrvDlg::SetResolution] pResInfo->width: %d, pResInfo->height: %d, pResInfo->imgQuality: %d, "
           L"pResInfo->monitorIndex: %d\n",
           w, h, quality, i);
  WriteLog(L"[CVelmar_SrvDlg::SetResolution] m_DeviceWidth: %d, m_DeviceHeight: %d, m_DeviceMonitorIndex: %d, "
           L"m_Extend_OnOff: %d, m_bIsVirtualScreen: %d\n",
           m_DeviceWidth.load(), m_DeviceHeight.load(), tablet.m_DeviceMonitorIndex.load(), tablet.m_Extend_OnOff,
           m_bIsVirtualScreen.load());
  const int v = GetOurMonitorIndex();
  if (v == -1) WriteLog(L"[CVelmar_SrvDlg::SetResolution] virtual extend display not found\n");
  // Only the whole desktop or a record that exists.
  if (i != VELMAR_TOTAL_SCREEN_INDEX && i >= std::min<int>(m_nMonitorCount, kSrvMaxMonitorRecords)) {
    WriteLog(L"[CVelmar_SrvDlg::SetResolution] ERROR : pResInfo->monitorIndex: %d is invalid\n", i);
    return kSrvResultRefused;
  }

  const bool running = m_links.dataThreadRunning && m_links.dataThreadRunning();
  const bool qualityChanged = quality != options.m_Opt_ImgQuality;
  if (running && qualityChanged) WriteLog(L"[CVelmar_SrvDlg::SetResolution] [SetResolution]Qaulity change\n");
  options.m_Opt_ImgQuality = static_cast<uint8_t>(quality);
  // The values first: a rebuild the screen thread starts at once opens the encoder with them.
  options.ApplyImgQuality();
  m_bReset_DispPosition = 1;
  options.SetReg_Resolution();
  // While streaming, a request that changes the quality does that and nothing more: its size and
  // monitor index are not applied, and the gate is not touched.
  if (running && qualityChanged) return kSrvResultSuccess;

  // Sets the streamed area and its index together. It raises no reset by itself: the branches for
  // a running thread set m_bReset_DispPosition after it, so that the screen thread finds the new
  // values.
  auto stream = [&](const Area& a, int index) {
    m_DeviceWidth = static_cast<uint16_t>(a.width);
    m_DeviceHeight = static_cast<uint16_t>(a.height);
    m_DevicePosX = a.x;
    m_DevicePosY = a.y;
    tablet.m_DeviceMonitorIndex = static_cast<uint16_t>(index);
  };
  auto wholeDesktop = [&] {
    const Area desktop = DesktopArea(*this);
    stream({w, h, desktop.x, desktop.y}, VELMAR_TOTAL_SCREEN_INDEX);
  };
  // The extend-mode output turned to the tablet's orientation, the tablet told, the records
  // read again.
  auto turnVext = [&](bool logIt) {
    const std::string gdi = SrvDeviceName(m_arrMonitorDevice[i]);
    if (!IsVirtualExtendDisplay(SrvRecordName(m_arrMonitorRecord[i]), gdi, m_nMonitorCount)) return;
    if (logIt) {
      WriteLog(L"[CVelmar_SrvDlg::SetResolution] vext display's orientation will be updated\n");
      WriteLog(L"[CVelmar_SrvDlg::SetResolution] req - w: %d, h:%d, current - w: %d, h: %d\n", w, h,
               static_cast<int>(m_arrMonitorRecord[i].width), static_cast<int>(m_arrMonitorRecord[i].height));
    }
    // A wide request gets the identity rotation, a tall one 90 degrees; a square one counts as
    // tall.
    if (plat::DisplayProvider* display = Display())
      QVCCDRotateVirtualExtendDisplay(*display, gdi, h < w ? kRotationIdentity : kRotation90);
    if (m_links.sendNotiChangeDisp) m_links.sendNotiChangeDisp();
    // The turn can change the size and place of the monitors, so callers read record i after this
    // lambda, not before.
    GetServerSetting(0);
  };
  // A new size of the virtual monitor: attached again; false (sizes restored) when it fails.
  auto resizeVirtual = [&]() -> bool {
    if (AttachAtSize(w, h)) return true;
    WriteLog(L"[CVelmar_SrvDlg::SetResolution] [SetResolution]ERROR : Fail to Attach.\n");
    return false;
  };
  auto resized = [&] {
    WriteLog(L"[CVelmar_SrvDlg::SetResolution] [SetResolution]case 1 : Extend Screen's Resolution Changed\n");
    if (m_links.sendNotiChangeDisp) m_links.sendNotiChangeDisp();
  };

  if (!running) {
    if (i == VELMAR_TOTAL_SCREEN_INDEX) {
      // The whole desktop must be asked for at exactly the size last worked out for it; a request
      // with older numbers is refused.
      if (w != m_Srv_TotalWidth || h != m_Srv_TotalHeight) {
        WriteLog(L"[CVelmar_SrvDlg::SetResolution] [SetResolution]ERROR : Resolution "
                 L"dismatched(FULLSCREEN == Client_Res->monitorIndex).\n");
        return kSrvResultRefused;
      }
      WriteLog(L"[CVelmar_SrvDlg::SetResolution] [SetResolution]FullScreen Mode!\n");
      wholeDesktop();
      m_bIsVirtualScreen = 0;
      return kSrvResultSuccess;
    }
    const Area r = RecordArea(m_arrMonitorRecord[i]);
    // The turned size is accepted too: for a 1920 x 1080 record both 1920 x 1080 and 1080 x 1920
    // pass, and the stream takes the sides in the order asked for.
    if (!IsSize(w, h, r.width, r.height) && !IsSize(w, h, r.height, r.width)) {
      WriteLog(L"[CVelmar_SrvDlg::SetResolution] [SetResolution]ERROR : Resolution dismatched(not full screen "
               L"mode).\n");
      return kSrvResultRefused;
    }
    stream({w, h, r.x, r.y}, i);
    m_bIsVirtualScreen = i == v ? 1 : 0;
    return kSrvResultSuccess;
  }

  if (i == tablet.m_DeviceMonitorIndex) {
    WriteLog(L"[CVelmar_SrvDlg::SetResolution] [SetResolution]Resolution changed\n");
    CloseScreenGate(L"SetResolution");
    if (i == VELMAR_TOTAL_SCREEN_INDEX) {
      WriteLog(L"[CVelmar_SrvDlg::SetResolution] [SetResolution]This is full screen\n");
      wholeDesktop();
      m_bReset_DispPosition = 1;
    } else if (m_bIsVirtualScreen) {
      WriteLog(L"[CVelmar_SrvDlg::SetResolution] [SetResolution]This is extend screen\n");
      if (v == -1) {
        WriteLog(L"[CVelmar_SrvDlg::SetResolution] do not attach extend display in vext display\n");
        return kSrvResultSuccess;
      }
      // Both pairs must match the request. The streamed size and the attached size can differ,
      // since the path without a data thread sets the first alone, and either difference calls for
      // a new attach.
      const bool changed = !IsSize(w, h, m_DeviceWidth, m_DeviceHeight) ||
                           !IsSize(w, h, tablet.m_Extend_Width, tablet.m_Extend_Height);
      if (changed) {
        WriteLog(L"[CVelmar_SrvDlg::SetResolution] dw: %d, dh: %d, ew: %d, eh: %d, cw: %d, ch: %d\n",
                 m_DeviceWidth.load(), m_DeviceHeight.load(), tablet.m_Extend_Width, tablet.m_Extend_Height, w, h);
        if (!resizeVirtual()) return kSrvResultRefused;
      }
      const int index = std::min<int>(tablet.m_DeviceMonitorIndex, kSrvMaxMonitorRecords - 1);
      stream({tablet.m_Extend_Width, tablet.m_Extend_Height, m_arrMonitorRecord[index].x, m_arrMonitorRecord[index].y},
             tablet.m_DeviceMonitorIndex);
      m_bReset_DispPosition = 1;
      if (changed) resized();
    } else {
      WriteLog(L"[CVelmar_SrvDlg::SetResolution] [SetResolution]This is mirror screen\n");
      // The turn comes first because it may rebuild the records; the stream then takes its size
      // from the record, not from the request.
      turnVext(false);
      stream(RecordArea(m_arrMonitorRecord[i]), i);
      m_bReset_DispPosition = 1;
    }
    return kSrvResultSuccess;
  }

  WriteLog(L"[CVelmar_SrvDlg::SetResolution] [SetResolution]Mirror number changed\n");
  CloseScreenGate(L"SetResolution");
  if (i == VELMAR_TOTAL_SCREEN_INDEX) {
    WriteLog(L"[CVelmar_SrvDlg::SetResolution] [SetResolution]Set full screen\n");
    wholeDesktop();
    m_bIsVirtualScreen = 0;
    m_bReset_DispPosition = 1;
  } else if (i == v) {
    WriteLog(L"[CVelmar_SrvDlg::SetResolution] [SetResolution]Set extend screen\n");
    // When the virtual monitor already has the size asked for, moving the stream to it is enough:
    // no new attach, and no notice to the tablet.
    if (!IsSize(w, h, tablet.m_Extend_Width, tablet.m_Extend_Height)) {
      tablet.m_DeviceMonitorIndex = static_cast<uint16_t>(i);
      if (!resizeVirtual()) return kSrvResultRefused;
      // The records were read again by the attach.
      const int ours = GetOurMonitorIndex() >= 0 ? GetOurMonitorIndex() : v;
      stream({w, h, m_arrMonitorRecord[ours].x, m_arrMonitorRecord[ours].y}, i);
      m_bReset_DispPosition = 1;
      m_bIsVirtualScreen = 1;
      resized();
    } else {
      stream({w, h, m_arrMonitorRecord[i].x, m_arrMonitorRecord[i].y}, i);
      m_bIsVirtualScreen = 1;
      m_bReset_DispPosition = 1;
    }
  } else {
    WriteLog(L"[CVelmar_SrvDlg::SetResolution] [SetResolution]Set mirror screen\n");
    turnVext(true);
    stream(RecordArea(m_arrMonitorRecord[i]), i);
    m_bIsVirtualScreen = 0;
    m_bReset_DispPosition = 1;
  }
  return kSrvResultSuccess;
}

// Despite the name, TRUE means that the size is one of those listed for the device type. The lists
// hold landscape sizes; in portrait the sides are compared the other way round, so for type 101 a
// 768 x 1024 monitor matches {1024, 768}. An unknown type has an empty list and gives FALSE.
BOOL SrvDisplayMembers::CheckInvalidDispMode(int deviceType, int width, int height, bool landscape) const {
  struct Size {
    int w, h;
  };
  std::vector<Size> sizes;
  switch (deviceType) {
    case 11: sizes = {{480, 320}}; break;
    case 12: sizes = {{960, 640}, {480, 320}}; break;
    case 13: sizes = {{1136, 640}, {568, 320}}; break;
    case 101: sizes = {{1024, 768}, {800, 600}, {640, 480}}; break;
    case 102: sizes = {{2048, 1536}, {1024, 768}, {800, 600}, {640, 480}}; break;
    case kSrvDeviceAndroid: {
      const SrvRequestMembers* tablet = m_links.tablet;
      const int nw = tablet ? tablet->m_DeviceWidth_Native : 0, nh = tablet ? tablet->m_DeviceHeight_Native : 0;
      sizes = {{nw, nh}, {800, 600}, {640, 480}};
      break;
    }
    default: break;
  }
  for (const Size& s : sizes) {
    if (landscape ? IsSize(width, height, s.w, s.h) : IsSize(width, height, s.h, s.w)) return TRUE;
  }
  return FALSE;
}

// Handles a change of the displays: brings the extend flag and the records up to date, moves the
// streamed area when the layout differs, and tells the tablet. Returns 0 when the change is
// ignored and 1 when it is handled.
int SrvDisplayMembers::OnChangeDisplay() {
  SrvRequestMembers& tablet = *m_links.tablet;
  SrvOptionMembers& options = *m_links.options;
  WriteLog(L"[CVelmar_SrvDlg::OnChangeDisplay] ==>\n");
  auto ignore = [](const wchar_t* line, int value) {
    WriteLog(line, value);
    WriteLog(L"[CVelmar_SrvDlg::OnChangeDisplay] <==\n");
    return 0;
  };
  // The three guards leave before anything is read, so an ignored change keeps the old records in
  // place, and a later change is compared with those.
  if (!tablet.m_bConnected)
    return ignore(L"[CVelmar_SrvDlg::OnChangeDisplay] m_bConnected: %d, do not send notification\n", 0);
  if (m_bBlock_WM_ChangeDisp)
    return ignore(L"[CVelmar_SrvDlg::OnChangeDisplay] m_bBlock_WM_ChangeDisp: %d, do not send notification\n",
                  m_bBlock_WM_ChangeDisp);
  if (m_bIsSendResp_SetResol)
    return ignore(L"[CVelmar_SrvDlg::OnChangeDisplay] m_bIsSendResp_SetResol: %d, do not send notification\n",
                  m_bIsSendResp_SetResol);

  plat::DisplayProvider* display = Display();
  // These values go to the log alone; nothing below depends on them.
  if (Win7OrLater(m_OS_Ver_major, m_OS_Ver_minor) && display) {
    int32_t active = 0, topology = QVCCD_TOPOLOGY_INTERNAL;
    QVCCDCheckTopologyMode(*display, &active, &topology);
    WriteLog(L"[CVelmar_SrvDlg::OnChangeDisplay] QVCCDCheckTopologyMode, activePathsCnt: %d, topologyMode: %d, "
             L"m_Opt_UseExtend2: %d, m_fExtend2Enabled: %d\n",
             active, topology, options.m_Opt_UseExtend2, m_fExtend2Enabled);
  }
  // Must run before GetOurDisp, which searches the list built here. The pointer it returns belongs
  // to that list and holds until the next rebuild; IsMonitorLayoutChanged below rebuilds the
  // records, not this list.
  GetMonitorInfo_DisplaySet();
  const _DISP_INFO* ours = GetOurDisp();
  WriteLog(L"[CVelmar_SrvDlg::OnChangeDisplay] pInfo_OurDisp: %p, m_ext_on: %d\n", static_cast<const void*>(ours),
           tablet.m_Extend_OnOff);

  if (IsStarterEdition()) {
    m_SrvFlags |= kSrvFlagNoVirtualDisplay;
    WriteLog(L"[CVelmar_SrvDlg::OnChangeDisplay] skip display driver check!\n");
  } else if (options.m_Opt_UseExtend2 && m_fExtend2Enabled) {
    WriteLog(L"[CVelmar_SrvDlg::OnChangeDisplay] no need to change extend flag\n");
  } else if (Win8OrLater(m_OS_Ver_major, m_OS_Ver_minor)) {
    // A virtual monitor added or removed in the display settings is followed.
    WriteLog(L"[CVelmar_SrvDlg::OnChangeDisplay] win8~ needs to change extend flag\n");
    if (ours) {
      WriteLog(L"[CVelmar_SrvDlg::OnChangeDisplay] pInfo_OurDisp: %p, changing m_Extend_OnOff to ON(1)\n",
               static_cast<const void*>(ours));
      tablet.m_Extend_OnOff = 1;
    } else {
      WriteLog(L"[CVelmar_SrvDlg::OnChangeDisplay] pInfo_OurDisp: %p, changing m_Extend_OnOff to OFF(0)\n",
               static_cast<const void*>(ours));
      tablet.m_Extend_OnOff = 0;
    }
  } else {
    WriteLog(L"[CVelmar_SrvDlg::OnChangeDisplay] ~win7 does not support changing extend display's resolution yet\n");
  }

  if (ours && tablet.m_Extend_OnOff == 1) {
    WriteLog(L"[CVelmar_SrvDlg::OnChangeDisplay] currentWidth: %d, currentHeight: %d, m_iDeviceType: %d\n", ours->aw,
             ours->ah, tablet.m_iDeviceType);
    const BOOL supported = CheckInvalidDispMode(tablet.m_iDeviceType, ours->aw, ours->ah,
                                                tablet.m_Extend_Width >= tablet.m_Extend_Height);
    const int mode = tablet.Update_DispOption(tablet.m_iDeviceType, ours->aw, ours->ah, options.m_Opt_DispMode,
                                              [&options](int m) {
                                                options.m_Opt_DispMode = static_cast<uint8_t>(m);
                                                options.SetReg_Resolution();
                                              });
    WriteLog(L"[CVelmar_SrvDlg::OnChangeDisplay] bIsSupportedResolution: %d, tmp_DispMode = %d, m_Opt_DispMode = %d, "
             L"m_bIsSendResp_SetResol = %d\n",
             supported, mode, options.m_Opt_DispMode, m_bIsSendResp_SetResol);
  }

  WriteLog(L"[CVelmar_SrvDlg::OnChangeDisplay] Display is changed.!\n");
  // The comparison also replaces the records with the current ones, which UpdateScreenPosition
  // relies on, as it does not read the displays itself.
  if (IsMonitorLayoutChanged()) UpdateScreenPosition();
  if (m_links.sendNotiChangeDisp) m_links.sendNotiChangeDisp();
  WriteLog(L"[CVelmar_SrvDlg::OnChangeDisplay] <==\n");
  return 1;
}

// Places the streamed area again on the records as they stand. The size and position are separate
// fields, so the gate is closed for the whole update: a frame taken between two of the writes
// would mix the old area with the new one.
void SrvDisplayMembers::UpdateScreenPosition() {
  SrvRequestMembers& tablet = *m_links.tablet;
  CloseScreenGate(L"UpdateScreenPosition");
  if (tablet.m_DeviceMonitorIndex == VELMAR_TOTAL_SCREEN_INDEX) {
    // The desktop as it is now, from its smallest corner, as SET_RESOLUTION places it.
    const Area desktop = DesktopArea(*this);
    // The totals change too, so that a later full screen request is checked against the new size.
    m_Srv_TotalWidth = static_cast<uint16_t>(desktop.width);
    m_Srv_TotalHeight = static_cast<uint16_t>(desktop.height);
    m_DeviceWidth = m_Srv_TotalWidth;
    m_DeviceHeight = m_Srv_TotalHeight;
    m_DevicePosX = desktop.x;
    m_DevicePosY = desktop.y;
  } else {
    // A monitor that is gone can leave its index past the end; the stream then falls back to
    // record 0.
    if (tablet.m_DeviceMonitorIndex >= std::min<int>(m_nMonitorCount, kSrvMaxMonitorRecords))
      tablet.m_DeviceMonitorIndex = 0;
    const __SRV_MONITOR_RECORD& r = m_arrMonitorRecord[tablet.m_DeviceMonitorIndex];
    m_DeviceWidth = r.width;
    m_DeviceHeight = r.height;
    m_DevicePosX = r.x;
    m_DevicePosY = r.y;
  }
  SaveExtendDisplayPosition();
  m_bReset_DispPosition = 1;
  OpenScreenGate();
  WriteLog(L"[CVelmar_SrvDlg::UpdateScreenPosition] g_Screen_Encode_Event.SetEvent()\n");
}

// Switches Windows between the internal and the extend topology. Returns TRUE when the switch was
// made; the wrong topology to start from, no display system or an error gives FALSE.
BOOL SrvDisplayMembers::ProcessExtend2(int on) {
  plat::DisplayProvider* display = Display();
  if (!display) return FALSE;
  int32_t active = 0, topology = QVCCD_TOPOLOGY_INTERNAL;
  QVCCDCheckTopologyMode(*display, &active, &topology);
  WriteLog(L"[CVelmar_SrvDlg::ProcessExtend2] QVCCDCheckTopologyMode, activePathsCnt: %d, topologyMode: %d\n", active,
           topology);
  // SetDisplayConfig without paths; a system without it cannot switch.
  auto set = [display](uint32_t topologyFlag) {
    if (!display->HasConfigFunction(plat::DisplayConfigFunction::Set)) return -1;
    return display->SetConfigTopology(topologyFlag | plat::kSdcApply | plat::kSdcPathPersistIfRequired);
  };
  int ret = 0;
  if (on) {
    // Only a desktop on the internal display is extended; one that is already cloned or extended
    // is left alone.
    if (topology != QVCCD_TOPOLOGY_INTERNAL) return FALSE;
    ret = set(plat::kSdcTopologyExtend);
    WriteLog(L"[CVelmar_SrvDlg::ProcessExtend2] QVCCDSetTopologyMode, QVCCD_TOPOLOGY_EXTEND, ret: %d\n", ret);
  } else {
    if (topology != QVCCD_TOPOLOGY_CLONE && topology != QVCCD_TOPOLOGY_EXTEND) return FALSE;
    ret = set(plat::kSdcTopologyInternal);
    WriteLog(L"[CVelmar_SrvDlg::ProcessExtend2] QVCCDSetTopologyMode, QVCCD_TOPOLOGY_INTERNAL, ret: %d\n", ret);
  }
  return ret == 0 ? TRUE : FALSE;
}

// Decides at admission how the tablet gets its extra screen. Windows' extend topology is tried
// first when the option asks for it, and its success, like a Starter edition, ends the step
// through ignoreExtendCode. In the other cases an extend flag of 1 leads on to the virtual
// monitor, which needs the driver and a successful ReadyToExtendDisp; a failure there posts the
// fallback.
void SrvDisplayMembers::AdmissionExtendStep() {
  SrvRequestMembers& tablet = *m_links.tablet;
  SrvOptionMembers& options = *m_links.options;
  auto fallback = [this] {
    if (m_links.postExtend2Fallback) m_links.postExtend2Fallback();
  };
  bool ignoreExtendCode = false;
  if (Win7OrLater(m_OS_Ver_major, m_OS_Ver_minor)) {
    if (CreateMiniHandle()) {
      WriteLog(L"[CVelmar_SrvDlg::PacketParser_Req] info: display driver available\n");
      m_fDisplayDriverAvailable = 1;
    } else {
      WriteLog(L"[CVelmar_SrvDlg::PacketParser_Req] error: display driver is not available\n");
      m_fDisplayDriverAvailable = 0;
    }
    if (IsStarterEdition()) {
      WriteLog(L"[CVelmar_SrvDlg::PacketParser_Req] windows 7 starter does not support extend2\n");
      ignoreExtendCode = true;
    } else if (options.m_Opt_UseExtend2) {
      ResetDisplay();
      // Without a display system there is no topology to switch.
      int32_t active = 0, topology = -1;
      if (plat::DisplayProvider* display = Display()) {
        topology = QVCCD_TOPOLOGY_INTERNAL;
        QVCCDCheckTopologyMode(*display, &active, &topology);
      }
      WriteLog(L"[CVelmar_SrvDlg::PacketParser_Req] QVCCDCheckTopologyMode, activePathsCnt: %d, topologyMode: %d\n",
               active, topology);
      // Also taken with topology -1, when there is no display system. The step goes on to the
      // virtual monitor afterwards, as ignoreExtendCode stays false.
      if (topology != QVCCD_TOPOLOGY_INTERNAL) {
        WriteLog(L"[CVelmar_SrvDlg::PacketParser_Req] extend2 mode cannot be used in topologyMode: %d\n", topology);
        m_fExtend2Enabled = 0;
        fallback();
      } else {
        WriteLog(L"[CVelmar_SrvDlg::PacketParser_Req] we can use extend2 mode, enable it\n");
        if (tablet.m_Extend_OnOff) {
          if (ProcessExtend2(1)) {
            m_fExtend2Enabled = 1;
            ignoreExtendCode = true;
          } else {
            WriteLog(L"[CVelmar_SrvDlg::PacketParser_Req] enable failed, fall back to virtual display mode\n");
            m_fExtend2Enabled = 0;
            fallback();
          }
        } else {
          // The mode is armed but nothing is switched yet: with the flag set, a later
          // SetExtendScreen goes through ProcessExtend2.
          m_fExtend2Enabled = 1;
          WriteLog(L"[CVelmar_SrvDlg::PacketParser_Req] m_Extend_OnOff: %d\n", tablet.m_Extend_OnOff);
        }
      }
    } else {
      WriteLog(L"[CVelmar_SrvDlg::PacketParser_Req] m_Opt_UseExtend2: %d\n", options.m_Opt_UseExtend2);
    }
  } else {
    WriteLog(L"[CVelmar_SrvDlg::PacketParser_Req] info: os does not support extend2\n");
  }
  if (ignoreExtendCode) {
    WriteLog(L"[CVelmar_SrvDlg::PacketParser_Req] fIgnoreExtendCode: %d, no proceed further\n", 1);
    return;
  }
  if (tablet.m_Extend_OnOff != 1) return;
  if (!m_fDisplayDriverAvailable) {
    fallback();
    return;
  }
  if (!ReadyToExtendDisp().ok) {
    m_fDisplayDriverAvailable = 0;
    fallback();
  }
}

// Undoes the extend topology; does nothing unless the system is Windows 7 or later, the option is
// on and the mode was enabled. The flag is cleared whether or not the switch back succeeds, so a
// second call stops at the test of it.
void SrvDisplayMembers::LeaveExtend2() {
  if (!Win7OrLater(m_OS_Ver_major, m_OS_Ver_minor) || !m_links.options || m_links.options->m_Opt_UseExtend2 != 1)
    return;
  if (!m_fExtend2Enabled) {
    WriteLog(L"[CVelmar_SrvDlg::OnClose] extend2 mode is disabled\n");
    return;
  }
  WriteLog(L"[CVelmar_SrvDlg::OnClose] extend2 mode is enabled, disable it\n");
  m_fExtend2Enabled = 0;
  ProcessExtend2(0);
  ResetDisplay();
}
