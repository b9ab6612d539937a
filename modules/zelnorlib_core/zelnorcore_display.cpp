// The display list: building it from the desktop's displays, the total screen, the display
// threads' start and stop, look-ups, display-change handling and the server OS information.
#include "zelnorcore_display.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <new>
#include <string>
#include <system_error>
#include <vector>

#include "dbgout/dbgout.h"
#include "common/platform_env.h"
#include "display/display.h"
#include "sysinfo/sysinfo.h"
#include "zelnorcore.h"
#include "zelnorcore_client.h"
#include "zelnorcore_msgwnd.h"
#include "zelnorcore_processor.h"
#include "zelnorcore_uirequest.h"
#include "zelnorcore_error.h"
#include "zelnor/utf16.h"

using zelnor::platform::DisplayAdapter;
using zelnor::platform::DisplaySnapshot;

namespace {

// A braced GUID takes 38 characters, the backslash 1 and the four digits 4, which makes 43.
// ZelnorCore_Display_MonitorNameFor keeps this many characters from the end of a device key.
constexpr size_t kRegistryKeyTail = 43;  // "{video class guid}\0000"
// Slack in pixels on each side of a monitor when a display is looked up by position. A monitor
// with lx 0 and lw 1920 accepts x from -10 to 1930, both ends included.
constexpr int32_t kFindMargin = 10;

// For log lines only: non-ASCII characters become '?'.
std::string Narrow(const char16_t* text) {
  std::string out;
  for (; text && *text; ++text) out.push_back(*text < 0x80 ? static_cast<char>(*text) : '?');
  return out;
}

// Clears the whole array first, so no characters of an earlier, longer name stay behind, then
// copies at most N - 1 characters so that a terminator remains. The return value is the length
// after cutting, which callers store as MonitorNameLength.
template <size_t N>
size_t CopyName(char16_t (&dest)[N], const std::u16string& source) {
  std::fill(std::begin(dest), std::end(dest), u'\0');
  const size_t n = std::min(source.size(), N - 1);
  std::copy_n(source.begin(), n, dest);
  return n;
}

// The caller holds DisplayProviderMutex. The provider is made on first use; if that fails the
// pointer stays null and the next call tries again, so callers test it afterwards.
void EnsureProvider() {
  if (Global.DisplayProvider) return;
  Global.DisplayProvider = zelnor::platform::CreateDisplayProvider();
  if (!Global.DisplayProvider) DBGOUT(DBG_DISP, DBG_ERR, L"CreateDisplayProvider fail");
}

int TakeSnapshot(DisplaySnapshot* out) {
  std::lock_guard<RankedMutex> lock(Global.DisplayProviderMutex);
  EnsureProvider();
  if (!Global.DisplayProvider) return ZELNOR_ERROR_GENERAL;
  return Global.DisplayProvider->Snapshot(out);
}

// Fills a new record from the adapter's mode. The index is a placeholder here, because the final
// number depends on where the display lands in the list. lx, ly, lw and lh are filled later by
// ApplyMonitorRects.
int InitializeInfo(const DispInfoPtr& display, const DisplayAdapter& adapter) {
  CopyName(display->DeviceName, zelnor::Utf8ToUtf16(adapter.deviceName));
  display->MonitorIndex = ZELNOR_DISPLAY_UNNUMBERED;
  display->MonitorNameLength =
      static_cast<uint16_t>(CopyName(display->MonitorName, ZelnorCore_Display_MonitorNameFor(adapter.deviceId, adapter.deviceKey)));
  display->PositionX = adapter.mode.x;
  display->PositionY = adapter.mode.y;
  display->Width = static_cast<uint16_t>(adapter.mode.width);
  display->Height = static_cast<uint16_t>(adapter.mode.height);
  display->bInitialized = 1;
  return 0;
}

bool IsVncHook(const DisplayAdapter& adapter) { return adapter.deviceId == "mv_hook_display_driver2"; }

// Works in two passes: it first collects the usable adapters with the primary one at the front,
// then numbers them and adds them to the list. Adapters B, A (primary) and C become A, B and C
// with indexes 0, 1 and 2 when the list starts empty, as it does after
// ZelnorCore_Display_ListCleanup. The result counts the displays found, including one whose
// ZelnorCore_Display_Add failed.
int GetServerMonitorInfo(const DisplaySnapshot& snapshot) {
  DBGOUT(DBG_DISP, DBG_VERB, L"ZelnorCore_Display_GetServerMonitorInfo() ==============>>>>");
  std::deque<DispInfoPtr> found;
  bool havePrimary = false;
  for (const DisplayAdapter& adapter : snapshot.adapters) {
    DBGOUT(DBG_DISP, DBG_TRACE, L"DeviceID : %S, DeviceKey : %S, DeviceName : %S, DeviceString : %S, StateFlags : %d",
           adapter.deviceId.c_str(), adapter.deviceKey.c_str(), adapter.deviceName.c_str(), adapter.deviceString.c_str(),
           static_cast<int>(adapter.stateFlags));
    // The mirroring flag is tested apart from the attached flag, as an adapter can carry both and
    // would then pass the attached test below.
    if (adapter.stateFlags & zelnor::platform::kDisplayMirroringDriver) {
      DBGOUT(DBG_DISP, DBG_TRACE, L"DisplayDevice is for DISPLAY_DEVICE_MIRRORING_DRIVER");
      continue;
    }
    if (IsVncHook(adapter)) {
      DBGOUT(DBG_DISP, DBG_TRACE, L"DisplayDevice is for VNC");
      continue;
    }
    if (!(adapter.stateFlags & zelnor::platform::kDisplayAttachedToDesktop)) continue;

    DispInfoPtr display;
    int err = ZelnorCore_Display_New(&display);
    if (err != 0) {
      DBGOUT(DBG_DISP, DBG_ERR, L"ZelnorCore_Display_New fail. Error Code : %d", err);
      break;
    }
    err = InitializeInfo(display, adapter);
    if (err != 0) {
      DBGOUT(DBG_DISP, DBG_ERR, L"ZelnorCore_Display_InitializeInfo fail. Error Code : %d", err);
      break;
    }
    if (adapter.stateFlags & zelnor::platform::kDisplayPrimaryDevice) {
      if (havePrimary) {
        DBGOUT(DBG_DISP, DBG_WARN,
               L"SKIPPED Primary DispInfo. MonitorNameLength : %d, MonitorName : %S PositionX : %d PositionY : %d Width : %d Height : %d",
               display->MonitorNameLength, Narrow(display->MonitorName).c_str(), display->PositionX, display->PositionY,
               display->Width, display->Height);
        // The first primary adapter keeps the front place. A further one is dropped altogether,
        // not appended as a secondary display.
        continue;
      }
      havePrimary = true;
      found.push_front(display);
    } else {
      found.push_back(display);
    }
  }

  for (const DispInfoPtr& display : found) {
    {
      std::lock_guard<RankedMutex> lock(Global.DisplayListMutex);
      // The index has to be set before ZelnorCore_Display_Add, which names and starts the display
      // thread with it. If an add fails the list does not grow, so the next display gets the same
      // number and the indexes stay without gaps. The lock ends here because the add takes it
      // itself.
      display->MonitorIndex = static_cast<uint16_t>(Global.DisplayList.size());
    }
    DBGOUT(DBG_DISP, DBG_TRACE,
           L"Add DispInfo. MonitorNameLength : %d, MonitorName : %S PositionX : %d PositionY : %d Width : %d Height : %d",
           display->MonitorNameLength, Narrow(display->MonitorName).c_str(), display->PositionX, display->PositionY,
           display->Width, display->Height);
    const int err = ZelnorCore_Display_Add(display, 1);
    if (err != 0) DBGOUT(DBG_DISP, DBG_ERR, L"ZelnorCore_Display_Add fail. Error Code : %d. but, keep continue", err);
  }
  DBGOUT(DBG_DISP, DBG_TRACE, L"Found MonitorNum %d", static_cast<int>(found.size()));
  DBGOUT(DBG_DISP, DBG_VERB, L"ZelnorCore_Display_GetServerMonitorInfo() ==============<<<<<");
  return static_cast<int>(found.size());
}

// The result points into the snapshot and is valid only as long as that snapshot lives; null when
// no adapter has the name.
const DisplayAdapter* AdapterByDeviceName(const DisplaySnapshot& snapshot, const char16_t* deviceName) {
  for (const DisplayAdapter& adapter : snapshot.adapters)
    if (zelnor::Utf8ToUtf16(adapter.deviceName) == deviceName) return &adapter;
  return nullptr;
}

// Copies the output's scaling, technology and preferred size into the records, matched by device
// name. A record without a matching adapter or target keeps the values it had. The total screen is
// not in the list yet at this point.
void AquireScalingInfo(const DisplaySnapshot& snapshot) {
  if (!verifyOsVersionOrGreater(2)) return;
  std::lock_guard<RankedMutex> lock(Global.DisplayListMutex);
  for (const DispInfoPtr& display : Global.DisplayList) {
    const DisplayAdapter* adapter = AdapterByDeviceName(snapshot, display->DeviceName);
    if (adapter && adapter->target.found) {
      display->scaling = adapter->target.scaling;
      display->output_technology = adapter->target.outputTechnology;
      display->pwidth = adapter->target.preferredWidth;
      display->pheight = adapter->target.preferredHeight;
    }
    DBGOUT(DBG_DISP, DBG_TRACE, L"index: %d, devname: %S, scaling: %d, output_technology: 0x%08x, pwidth: %d, pheight: %d",
           display->MonitorIndex, Narrow(display->DeviceName).c_str(), display->scaling, display->output_technology,
           display->pwidth, display->pheight);
  }
}

// The monitors of the desktop: the attached, non-mirroring adapters.
void ApplyMonitorRects(const DisplaySnapshot& snapshot) {
  for (const DisplayAdapter& adapter : snapshot.adapters) {
    if (!(adapter.stateFlags & zelnor::platform::kDisplayAttachedToDesktop) ||
        (adapter.stateFlags & zelnor::platform::kDisplayMirroringDriver))
      continue;
    const std::u16string name = zelnor::Utf8ToUtf16(adapter.deviceName);
    // Taken anew for each adapter, after the name has been converted, so the list is not locked
    // during the conversion.
    std::lock_guard<RankedMutex> lock(Global.DisplayListMutex);
    for (const DispInfoPtr& display : Global.DisplayList) {
      if (name != display->DeviceName) continue;
      // This rectangle is kept apart from PositionX, PositionY, Width and Height, which come from
      // the adapter's mode. The look-up by position tests these four fields.
      display->lx = adapter.monitor.x;
      display->ly = adapter.monitor.y;
      display->lw = adapter.monitor.width;
      display->lh = adapter.monitor.height;
      DBGOUT(DBG_DISP, DBG_TRACE,
             L"hMonitor: %08x, DeviceName: %S, x: %5d, y: %5d, w: %4d, h: %4d, lx: %5d, ly: %5d, lw: %4d, lh: %4d", 0,
             adapter.deviceName.c_str(), display->PositionX, display->PositionY, display->Width, display->Height,
             display->lx, display->ly, display->lw, display->lh);
    }
  }
}

// Adds the whole desktop as one more record with a display thread of its own. It must be the last
// one added: UpdateClientContextDispInfo takes the final list entry to be the total screen. Its
// special index lets the look-up by position pass over it.
void AddTotalScreenInfo(int16_t minX, int16_t minY, uint16_t totalWidth, uint16_t totalHeight) {
  DispInfoPtr display;
  const int err = ZelnorCore_Display_New(&display);
  if (err != 0) {
    DBGOUT(DBG_DISP, DBG_ERR, L"ZelnorCore_Display_New fail. Error Code : %d", err);
    return;
  }
  display->MonitorIndex = ZELNOR_TOTAL_SCREEN_INDEX;
  display->MonitorNameLength = static_cast<uint16_t>(CopyName(display->MonitorName, u"Total Screen"));
  display->PositionX = minX;
  display->PositionY = minY;
  display->Width = totalWidth;
  display->Height = totalHeight;
  display->bInitialized = 1;
  DBGOUT(DBG_DISP, DBG_TRACE, L"MonitorName: %S PosX: %d, PosY: %d, TotalWidth: %d, TotalHeight: %d",
         Narrow(display->MonitorName).c_str(), display->PositionX, display->PositionY, totalWidth, totalHeight);
  ZelnorCore_Display_Add(display, 1);
}

// Computes the box around all displays. The limits start at 0, so the origin is always inside. A
// 1920 x 1080 display at (0, 0) and a 1280 x 1024 one at (-1280, 0) give minX -1280, maxX 1920,
// minY 0 and maxY 1080, hence 3200 x 1080. An empty list gives 0 x 0.
void SetTotalScreen() {
  int16_t maxX = 0, minX = 0, maxY = 0, minY = 0;
  {
    std::lock_guard<RankedMutex> lock(Global.DisplayListMutex);
    for (const DispInfoPtr& d : Global.DisplayList) {
      maxY = std::max<int16_t>(maxY, static_cast<int16_t>(d->PositionY + d->Height));
      minY = std::min<int16_t>(minY, static_cast<int16_t>(d->PositionY));
      maxX = std::max<int16_t>(maxX, static_cast<int16_t>(d->PositionX + d->Width));
      minX = std::min<int16_t>(minX, static_cast<int16_t>(d->PositionX));
      DBGOUT(DBG_DISP, DBG_TRACE, L"DISP Index %d, Monitor %S, PosX %d, PosY %d, W %d, H %d (minX %d, maxX %d, minY %d, maxY %d)",
             d->MonitorIndex, Narrow(d->MonitorName).c_str(), d->PositionX, d->PositionY, d->Width, d->Height, minX, maxX,
             minY, maxY);
    }
  }
  // The minimum is never above 0 and the maximum never below it, so the absolute minimum plus the
  // maximum is the full extent.
  const auto totalWidth = static_cast<uint16_t>(std::abs(minX) + maxX);
  const auto totalHeight = static_cast<uint16_t>(std::abs(minY) + maxY);
  Global.TotalWidth = totalWidth;
  Global.TotalHeight = totalHeight;
  AddTotalScreenInfo(minX, minY, totalWidth, totalHeight);
}

// The deleter ZelnorCore_Display_New gives to its records. It runs when the last reference goes,
// which may be well after the record left the list, since the display thread's function and the
// clients hold references as well.
void DeleteDispInfo(_DISP_INFO* display) {
  DBGOUT(DBG_DISP, DBG_VERB, L"ZelnorCore_Display_DispInfo_Deleter %p", static_cast<void*>(display));
  DBGOUT(DBG_DISP, DBG_VERB, L"DisplayInfo: %p, bDelete: %d", static_cast<void*>(display), 1);
  std::unique_ptr<_DISP_INFO> owned(display);
}

// Remembers the size of the virtual display and returns true; for other displays it changes
// nothing and returns false. The remembered size is what ZelnorCore_Display_DispChanged compares
// with and may ask to have back.
bool UpdatePrevZelnorDeviceResolution(const _DISP_INFO& display) {
  if (!ZelnorCore_Display_IsZelnorDevice(std::u16string_view(display.MonitorName, display.MonitorNameLength))) return false;
  Global.PrevZelnorDeviceWidth = display.Width;
  Global.PrevZelnorDeviceHeight = display.Height;
  DBGOUT(DBG_DISP, DBG_TRACE, L"SAVED Prev GLOBAL width %d, height %d", display.Width, display.Height);
  return true;
}

// A copy by value of one list entry, with the clients bound to it. It is needed because
// ZelnorCore_Display_UpdateDisplays empties the list and unbinds every client. The place in the
// array equals the entry's place in the old list.
struct PrevDisplay {
  uint16_t MonitorIndex = 0;
  uint16_t MonitorNameLength = 0;
  char16_t MonitorName[ZELNOR_MONITOR_NAME_CHARS] = {};
  uint16_t Width = 0, Height = 0;
  std::vector<ClientPtr> Clients;
};

// Must run before the list is rebuilt. Clients are matched to entries by MonitorIndex; a client
// without a display is left out and so is not bound again later. The array has to come in blank,
// as clients are appended. The display-list lock is released before the client-list lock is taken.
size_t SavePreDispInfo(PrevDisplay (&prev)[ZELNOR_DISPLAY_LOOKUP_LIMIT]) {
  size_t count = 0;
  {
    std::lock_guard<RankedMutex> lock(Global.DisplayListMutex);
    for (const DispInfoPtr& d : Global.DisplayList) {
      if (count == ZELNOR_DISPLAY_LOOKUP_LIMIT) {
        DBGOUT(DBG_DISP, DBG_WARN, L"Global.SystemInfo.DisplayList.size() : %d, loopCnt : %d",
               static_cast<int>(Global.DisplayList.size()), static_cast<int>(count));
        break;
      }
      PrevDisplay& p = prev[count++];
      p.MonitorIndex = d->MonitorIndex;
      p.Width = d->Width;
      p.Height = d->Height;
      p.MonitorNameLength = d->MonitorNameLength;
      std::memcpy(p.MonitorName, d->MonitorName, sizeof p.MonitorName);
      // Keeps the virtual display's size from before the rebuild. If there is no virtual display
      // now, the size remembered earlier stays.
      UpdatePrevZelnorDeviceResolution(*d);
    }
  }
  std::lock_guard<RankedMutex> lock(Global.ClientContextListMutex);
  for (const ClientPtr& client : Global.ClientContextList) {
    const DispInfoPtr bound = client->DispInfo.load();
    if (!bound) {
      DBGOUT(DBG_DISP, DBG_TRACE, L"Skip add clientContext. clientContext->ClientState : %d, clientContext->DispInfo : %p",
             client->ClientState.load(), static_cast<void*>(nullptr));
      continue;
    }
    for (size_t i = 0; i < count; ++i)
      if (prev[i].MonitorIndex == bound->MonitorIndex) prev[i].Clients.push_back(client);
  }
  return count;
}

size_t DisplayListSize() {
  std::lock_guard<RankedMutex> lock(Global.DisplayListMutex);
  return Global.DisplayList.size();
}

// Binds the saved clients to the rebuilt list by position, under the client-list lock and then the
// display-list lock; keep that order. With three old entries and a new list of one monitor and the
// total screen (size 2), place 0 maps to entry 0, while places 1 and 2 fall back to the virtual
// display, or to the first entry if there is none.
void UpdateClientContextDispInfo(PrevDisplay (&prev)[ZELNOR_DISPLAY_LOOKUP_LIMIT], size_t count) {
  for (size_t i = 0; i < count; ++i) {
    std::lock_guard<RankedMutex> clients(Global.ClientContextListMutex);
    DispInfoPtr target;
    {
      std::lock_guard<RankedMutex> list(Global.DisplayListMutex);
      const size_t size = Global.DisplayList.size();
      // i + 1 < size leaves out the last entry, the total screen, so a client is not moved onto it
      // merely because the list became shorter.
      if (size > 0 && i + 1 < size) {
        target = Global.DisplayList[i];
      } else {
        target = ZelnorCore_Display_FindVddmLocked();
        if (!target && size > 0) target = Global.DisplayList.front();
      }
    }
    for (const ClientPtr& client : prev[i].Clients) {
      // Stored even when null: with an empty list the client ends up without a display.
      client->DispInfo.store(target);
      if (!target) continue;
      DBGOUT(DBG_DISP, DBG_TRACE,
             L"clientContext->DispInfo :: ClientState : %d, Width : %d, Height : %d, MonitorIndex : %d(pre %d), MonitorName : %S",
             client->ClientState.load(), target->Width, target->Height, target->MonitorIndex, prev[i].MonitorIndex,
             Narrow(target->MonitorName).c_str());
      if (client->ClientState == CLIENT_STATE_CONNECTED) ZelnorCore_Display_WakeThread(target);
    }
  }
}

// Compares the rebuilt list with the remembered size. A virtual display that appears while nothing
// is remembered (0 x 0) counts as changed. Without a virtual display the answer is false.
bool IsZelnorDeviceResolutionChanged() {
  std::lock_guard<RankedMutex> lock(Global.DisplayListMutex);
  for (const DispInfoPtr& d : Global.DisplayList) {
    if (!ZelnorCore_Display_IsZelnorDevice(std::u16string_view(d->MonitorName, d->MonitorNameLength))) continue;
    if (d->Width != Global.PrevZelnorDeviceWidth || d->Height != Global.PrevZelnorDeviceHeight) return true;
  }
  return false;
}

// Returns 1 only when the notification went out. An unwanted one and a failed one both give 0, so
// the caller cannot tell them apart.
int SendNotiNoMatterOfHardwareChange(uint8_t notify) {
  if (notify == 0) {
    DBGOUT(DBG_DISP, DBG_TRACE, L"Want to ignore notification. do not send noti");
    return 0;
  }
  if (ZelnorCore_Socket_SendNoti_SrvStatusChanged() < 0) {
    DBGOUT(DBG_DISP, DBG_ERR, L"ZelnorCore_Socket_SendNoti_SrvStatusChanged Fail.");
    return 0;
  }
  return 1;
}

// Serves a log line only. Null for a product type not listed, in which case the caller logs
// nothing.
const wchar_t* EditionName(uint32_t productType) {
  switch (productType) {
    case 1: return L"Ultimate Edition";
    case 2: return L"Home Basic Edition";
    case 3: return L"Home Premium Edition";
    case 4: return L"Enterprise Edition";
    case 6: return L"Business Edition";
    case 7: return L"Standard Edition";
    case 8: return L"Datacenter Edition";
    case 9: return L"Small Business Server";
    case 10: return L"Enterprise Edition";
    case 11: return L"Starter Edition";
    case 12: return L"Datacenter Edition (core installation)";
    case 13: return L"Standard Edition (core installation)";
    case 14: return L"Enterprise Edition (core installation)";
    case 15: return L"Enterprise Edition for Itanium-based Systems";
    case 17: return L"Web Server Edition";
    case 18: return L"Cluster Server Edition";
    case 25: return L"Small Business Server Premium Edition";
    case 48: return L"Professional";
    default: return nullptr;
  }
}

}  // namespace

// Looks for either device name anywhere in the text, ignoring ASCII case, so ACPI\NXVDRWDDM with
// more text after it matches. Reading stops at the first zero character. A non-ASCII character
// becomes '?', which neither name contains, so it cannot cause a match. It works on monitor names
// too, because ZelnorCore_Display_MonitorNameFor stores the device ID for these displays.
bool ZelnorCore_Display_IsZelnorDevice(std::u16string_view text) {
  std::string lower;
  lower.reserve(text.size());
  for (char16_t c : text) {
    if (c == 0) break;
    lower.push_back(c < 0x80 ? static_cast<char>(std::tolower(static_cast<int>(c))) : '?');
  }
  return lower.find("acpi\\nxvdrkdod") != std::string::npos || lower.find("acpi\\nxvdrwddm") != std::string::npos;
}

// The converted string is a temporary that lives until the end of the full expression, so the view
// stays valid during the call.
bool ZelnorCore_Display_IsZelnorDevice(std::string_view text) {
  return ZelnorCore_Display_IsZelnorDevice(std::u16string_view(zelnor::Utf8ToUtf16(text)));
}

// The virtual display is named by its device ID, which lets ZelnorCore_Display_IsZelnorDevice
// recognise it later from the record alone. Other displays are named by the end of their device
// key: from a key of 60 characters, those from position 17 on. A key of 43 characters or fewer is
// used whole.
std::u16string ZelnorCore_Display_MonitorNameFor(const std::string& deviceId, const std::string& deviceKey) {
  std::u16string name;
  if (ZelnorCore_Display_IsZelnorDevice(std::string_view(deviceId))) {
    name = zelnor::Utf8ToUtf16(deviceId);
  } else {
    const std::u16string key = zelnor::Utf8ToUtf16(deviceKey);
    name = key.size() > kRegistryKeyTail ? key.substr(key.size() - kRegistryKeyTail) : key;
  }
  // Leaves room for the terminator in the record's fixed array.
  if (name.size() > ZELNOR_MONITOR_NAME_CHARS - 1) name.resize(ZELNOR_MONITOR_NAME_CHARS - 1);
  return name;
}

// Only running out of memory is turned into an error code. The unique pointer owns the record
// until the shared one takes over, so a failure while the event is being made frees it. On failure
// *out is left as it was.
int ZelnorCore_Display_New(DispInfoPtr* out) {
  try {
    auto record = std::make_unique<_DISP_INFO>();
    record->DisplayThreadEvent = std::make_unique<ZELNOR_EVENT>();
    record->LastSendTime = std::chrono::steady_clock::now();
    *out = DispInfoPtr(record.release(), DeleteDispInfo);
    return 0;
  } catch (const std::bad_alloc&) {
    DBGOUT(DBG_DISP, DBG_ERR, L"displayInfo is null");
    return ZELNOR_ERROR_NO_MEMORY;
  }
}

// Stops any earlier thread of the record, marks it for a reset, starts the thread if startThread
// is 1, and only then appends the record to the list. A failed start therefore leaves the list
// unchanged, and a new thread may run briefly before its record can be found. With another
// startThread value the record is listed without a thread.
int ZelnorCore_Display_Add(const DispInfoPtr& display, int startThread) {
  if (!display) {
    DBGOUT(DBG_DISP, DBG_ERR, L"display is null");
    return ZELNOR_ERROR_GENERAL;
  }
  ZelnorCore_Display_ClearThread(display);
  {
    std::lock_guard<RankedMutex> lock(display->ResetLock);
    display->bReset = 1;
  }
  if (startThread == 1) {
    if (display->hDisplayThread.Joinable()) {
      // Its earlier thread did not end in time; a record's thread object is not used again.
      DBGOUT(DBG_DISP, DBG_ERR, L"display thread of MonitorIndex %d still running", display->MonitorIndex);
      return ZELNOR_ERROR_GENERAL;
    }
    {
      std::lock_guard<RankedMutex> lock(display->RunLock);
      // Set before the start, because ZelnorCore_Display_ClearThread leaves 0 here and the new
      // thread could otherwise see the order to stop.
      display->isContinue = 1;
    }
    const std::string name = "ZelnorDisp" + std::to_string(display->MonitorIndex);
    try {
      // The lambda holds its own reference, so the record stays alive while the thread runs, even
      // after it has left the list.
      display->hDisplayThread.Start(name.c_str(), [display] { ZelnorCore_Display_Thread(display); });
    } catch (const std::system_error& e) {
      DBGOUT(DBG_DISP, DBG_ERR, L"display thread start fail: %S", e.what());
      return ZELNOR_ERROR_GENERAL;
    }
  }
  std::lock_guard<RankedMutex> lock(Global.DisplayListMutex);
  Global.DisplayList.push_back(display);
  return 0;
}

// Asks the thread to stop and waits up to 500 ms. After a timeout the thread is still joinable,
// which ZelnorCore_Display_Add takes as a reason to refuse the record. Does nothing for a null
// record or one without a thread.
void ZelnorCore_Display_ClearThread(const DispInfoPtr& display) {
  if (!display) return;
  DBGOUT(DBG_DISP, DBG_TRACE, L"hDisplayThread: %p, MonitorIndex : %d, Width : %d, Height : %d >>>",
         static_cast<void*>(&display->hDisplayThread), display->MonitorIndex, display->Width, display->Height);
  if (!display->hDisplayThread.Joinable()) return;
  {
    // The flag is cleared before the wake-up; the other way round the thread could wake, still
    // read 1 and go back to waiting.
    std::lock_guard<RankedMutex> lock(display->RunLock);
    display->isContinue = 0;
  }
  ZelnorCore_Display_WakeThread(display);
  // On the display thread itself a join would wait for its own end, so only the stop request is
  // left behind.
  if (display->hDisplayThread.IsCurrent()) {
    DBGOUT(DBG_DISP, DBG_ERR, L"timed_join() <<< joinable() == false");
    return;
  }
  if (display->hDisplayThread.TimedJoin(std::chrono::milliseconds(500)))
    DBGOUT(DBG_DISP, DBG_INFO, L"timed_join() <<< signalled");
  else
    DBGOUT(DBG_DISP, DBG_ERR, L"timed_join() <<< timeout");
}

// The list lock is held during every wait, up to 500 ms for each entry, so look-ups block
// meanwhile: three threads that do not end in time cost about 1.5 seconds.
void ZelnorCore_Display_ListCleanup() {
  std::lock_guard<RankedMutex> lock(Global.DisplayListMutex);
  while (!Global.DisplayList.empty()) {
    ZelnorCore_Display_ClearThread(Global.DisplayList.front());
    Global.DisplayList.erase(Global.DisplayList.begin());
  }
}

// Rebuilds the list from nothing and leaves all clients without a display.
// ZelnorCore_Display_DispChanged wraps it with saving and restoring those bindings; another caller
// has to bind clients itself. The result is 0 even when the snapshot failed.
int ZelnorCore_Display_UpdateDisplays() {
  DBGOUT(DBG_DISP, DBG_VERB, L"ZelnorCore_Display_ListCleanup >>>");
  ZelnorCore_Display_ListCleanup();
  DBGOUT(DBG_DISP, DBG_VERB, L"ZelnorCore_Display_ListCleanup <<<");
  {
    std::lock_guard<RankedMutex> lock(Global.ClientContextListMutex);
    for (const ClientPtr& client : Global.ClientContextList) client->DispInfo.reset();
  }
  // The virtual display's first connection may change the layout before it is read.
  DBGOUT(DBG_DISP, DBG_TRACE, L" (1) Global.bVExtDisplayEnabled : %d", Global.bVExtDisplayEnabled.load());
  if (Global.bVExtDisplayEnabled == 0)
    DBGOUT(DBG_DISP, DBG_TRACE, L" (2) isFirstConnect : %d", ZelnorCore_Display_IsFirstConnect());
  DisplaySnapshot snapshot;
  const int err = TakeSnapshot(&snapshot);
  if (err < 0) {
    DBGOUT(DBG_DISP, DBG_ERR, L"display snapshot fail. Error Code : %d", err);
    // Drops whatever the failed call may have filled in. The list then consists of a 0 x 0 total
    // screen only.
    snapshot = DisplaySnapshot{};
  }
  // The order matters: the next two steps find records by device name and so need the list, and
  // the total screen needs every display's position and must come last.
  GetServerMonitorInfo(snapshot);
  AquireScalingInfo(snapshot);
  ApplyMonitorRects(snapshot);
  SetTotalScreen();
  return 0;
}

namespace {

// The first of the list's first entries that matches; both look-ups look no further.
template <class Match>
DispInfoPtr FindInList(Match match) {
  // The lock is held while match runs, so match must not take it. The returned pointer is a
  // reference of its own and keeps the record alive after the lock is released.
  std::lock_guard<RankedMutex> lock(Global.DisplayListMutex);
  size_t loop = 0;
  for (const DispInfoPtr& d : Global.DisplayList) {
    // Tested before the entry is looked at, so exactly ZELNOR_DISPLAY_LOOKUP_LIMIT entries are
    // tried, and the warning appears only when the list is longer.
    if (loop == ZELNOR_DISPLAY_LOOKUP_LIMIT) {
      DBGOUT(DBG_DISP, DBG_WARN, L"Global.SystemInfo.DisplayList.size() : %d, loopCnt : %d",
             static_cast<int>(Global.DisplayList.size()), static_cast<int>(loop));
      return nullptr;
    }
    ++loop;
    if (match(*d)) return d;
  }
  return nullptr;
}

}  // namespace

DispInfoPtr ZelnorCore_Display_Find(uint16_t monitorIndex) {
  return FindInList([monitorIndex](const _DISP_INFO& d) { return d.MonitorIndex == monitorIndex; });
}

// The first match in list order wins, which matters where margins overlap. With two 1920-wide
// monitors side by side, x = 1925 lies on the second but still gives the first if that one is
// listed earlier, as its range ends at 1930.
DispInfoPtr ZelnorCore_Display_Find(int32_t x, int32_t y) {
  return FindInList([x, y](const _DISP_INFO& d) {
    if (d.MonitorIndex == ZELNOR_TOTAL_SCREEN_INDEX) return false;
    // 64-bit sums keep a position near the 32-bit limits from overflowing when the size and margin
    // are added.
    const int64_t left = int64_t{d.lx} - kFindMargin, right = int64_t{d.lx} + d.lw + kFindMargin;
    const int64_t top = int64_t{d.ly} - kFindMargin, bottom = int64_t{d.ly} + d.lh + kFindMargin;
    return x >= left && x <= right && y >= top && y <= bottom;
  });
}

// The caller holds DisplayListMutex, as UpdateClientContextDispInfo does.
DispInfoPtr ZelnorCore_Display_FindVddmLocked() {
  for (const DispInfoPtr& d : Global.DisplayList)
    if (ZelnorCore_Display_IsZelnorDevice(std::u16string_view(d->MonitorName, d->MonitorNameLength))) return d;
  return nullptr;
}

// Handles a change of the desktop: saves the client bindings, rebuilds the list, binds the clients
// again, then either notifies the tablets or asks for the virtual display's earlier resolution.
// notify 0 suppresses the notification. DisplayLock covers everything but the resolution request,
// so two changes are not handled at the same time.
void ZelnorCore_Display_DispChanged(uint8_t notify) {
  bool resolutionChanged = false;
  int sent = 0;
  size_t before = 0, after = 0;
  {
    std::lock_guard<RankedMutex> displayLock(Global.DisplayLock);
    DBGOUT(DBG_DISP, DBG_VERB, L"ZelnorCore_Display_DispChanged =========================================>>>");
    PrevDisplay prev[ZELNOR_DISPLAY_LOOKUP_LIMIT];
    before = SavePreDispInfo(prev);
    ZelnorCore_Display_UpdateDisplays();
    after = DisplayListSize();
    // The same number of entries is taken as a change of resolution only. The new size is then
    // adopted as the remembered one, so with one virtual display the comparison below finds no
    // difference and nothing is put back.
    if (before == after) {
      std::lock_guard<RankedMutex> lock(Global.DisplayListMutex);
      for (const DispInfoPtr& d : Global.DisplayList)
        if (UpdatePrevZelnorDeviceResolution(*d))
          DBGOUT(DBG_DISP, DBG_TRACE, L"There was only resolution change. (no h/w change). so, updated resolution info");
    }
    UpdateClientContextDispInfo(prev, before);
    resolutionChanged = IsZelnorDeviceResolutionChanged();

    if (before == after) {
      sent = SendNotiNoMatterOfHardwareChange(notify);
      // A second try for a notification that failed. With notify 0 this call does nothing either.
      if (sent == 0 && !resolutionChanged) {
        DBGOUT(DBG_DISP, DBG_TRACE, L"No need to change res. so, try to send noti");
        sent = SendNotiNoMatterOfHardwareChange(notify);
      }
    } else {
      DBGOUT(DBG_DISP, DBG_TRACE, L"Display device count is changed. do not send noti");
      // With a changed resolution no notification goes out here; sent stays 0, which leads to the
      // request below.
      if (!resolutionChanged) {
        DBGOUT(DBG_DISP, DBG_TRACE, L"No need to change res. so, try to send noti");
        sent = SendNotiNoMatterOfHardwareChange(notify);
      }
    }
    if (Global.DisplayChangeEvent) ZelnorCore_Event_WakeupSignal(Global.DisplayChangeEvent.get());
    DBGOUT(DBG_DISP, DBG_VERB, L"ZelnorCore_Display_DispChanged <<<=========================================");
  }

  // Done after DisplayLock is released, because the request can block for several tries.
  if (resolutionChanged && sent == 0) {
    DBGOUT(DBG_DISP, DBG_TRACE, L"Need change res and did not send noti. then try change res");
    // Say the virtual display is remembered at 1280 x 800, goes away and comes back at 1920 x
    // 1080. While it is gone the remembered size stays; on its return the number of entries and
    // the size both differ, so 1280 x 800 is requested.
    if (before != after) {
      uint32_t hidpi = 0;
      {
        // Only the value is copied under the settings lock, so the lock is not held during the
        // request.
        std::lock_guard<RankedMutex> lock(Global.UserSettingMutex);
        hidpi = Global.UserSetting.Hidpi;
      }
      const uint16_t width = Global.PrevZelnorDeviceWidth, height = Global.PrevZelnorDeviceHeight;
      if (width == 0 || height == 0) {
        // The virtual display appeared for the first time: there is no resolution to go back
        // to, and asking for 0 x 0 would only block this handling for the four tries.
        DBGOUT(DBG_DISP, DBG_TRACE, L"No remembered resolution of the virtual display. Keep it.");
      } else {
        const int err = NXVDRDispChangeRes(Global.DeviceHandle, width, height, hidpi);
        if (err != 0)
          DBGOUT(DBG_DISP, DBG_ERR, L"NXVDRDispChangeRes fail. Width : %d, Height : %d, Error Code : %d", width, height,
                 err);
      }
    }
  }
}

// Reads OS_major and OS_minor, so ZelnorCore_Display_GetOSVersion stores them before calling this.
// Without product information, extending the desktop is reported as unsupported and the
// edition-read bit stays unset.
int ZelnorCore_Display_SetOSExtra() {
  const auto profile = zelnor::platform::GetSysInfo().Version();
  if (!profile.hasProductInfo) {
    Global.SystemInfo.OS_extra = VELMAR_SRV_OS_EXTRA_EXTEND_NOT_SUPPORT;
    DBGOUT(DBG_DISP, DBG_ERR, L"GetProcAddress fail. Set OS_extra to VELMAR_SRV_OS_EXTRA_EXTEND_NOT_SUPPORT.");
    return ZELNOR_ERROR_GENERAL;
  }
  if (const wchar_t* edition = EditionName(profile.productInfo)) DBGOUT(DBG_DISP, DBG_TRACE, L"%s", edition);
  uint8_t extra = 0;
  const uint32_t type = profile.productInfo;
  // Version 6.1 is Windows 7. On it these three product types are marked as unable to extend the
  // desktop; on other versions the same types are not.
  if (Global.SystemInfo.OS_major == 6 && Global.SystemInfo.OS_minor == 1 && (type == 11 || type == 47 || type == 66))
    extra |= VELMAR_SRV_OS_EXTRA_EXTEND_NOT_SUPPORT;
  extra |= VELMAR_SRV_OS_EXTRA_EDITION_READ;
  Global.SystemInfo.OS_extra = extra;
  DBGOUT(DBG_DISP, DBG_TRACE, L"Global.SystemInfo.OS_extra : %X", extra);
  return 0;
}

// The version fields stay stored even if reading the edition fails, in which case that error is
// returned.
int ZelnorCore_Display_GetOSVersion() {
  uint32_t major = 0, minor = 0;
  queryOsVersion(&major, &minor);
  Global.SystemInfo.OS_type = 0;
  Global.SystemInfo.OS_major = static_cast<uint8_t>(major);
  Global.SystemInfo.OS_minor = static_cast<uint8_t>(minor);
  DBGOUT(DBG_DISP, DBG_TRACE, L"Windows. major: %d, minor: %d", major, minor);
  const int err = ZelnorCore_Display_SetOSExtra();
  if (err < 0) {
    DBGOUT(DBG_DISP, DBG_ERR, L"ZelnorCore_Display_GetOSExtra fail. Error Code : %d", err);
    return err;
  }
  return 0;
}

void ZelnorCore_Display_PrintDispInfo() {
  // DisplayLock comes before DisplayListMutex, the same order as in
  // ZelnorCore_Display_DispChanged.
  std::lock_guard<RankedMutex> displayLock(Global.DisplayLock);
  std::lock_guard<RankedMutex> lock(Global.DisplayListMutex);
  for (const DispInfoPtr& d : Global.DisplayList) {
    DBGOUT(DBG_DISP, DBG_TRACE, L">>===========================================<<");
    DBGOUT(DBG_DISP, DBG_TRACE, L"\tMonitorIndex\t: %d", d->MonitorIndex);
    DBGOUT(DBG_DISP, DBG_TRACE, L"\tMonitorName\t\t: %S", Narrow(d->MonitorName).c_str());
    DBGOUT(DBG_DISP, DBG_TRACE, L"\tWidth\t\t\t: %d", d->Width);
    DBGOUT(DBG_DISP, DBG_TRACE, L"\tHeight\t\t\t: %d", d->Height);
    DBGOUT(DBG_DISP, DBG_TRACE, L"\tPositionX\t\t: %d", d->PositionX);
    DBGOUT(DBG_DISP, DBG_TRACE, L"\tPositionY\t\t: %d", d->PositionY);
    DBGOUT(DBG_DISP, DBG_TRACE, L">>===========================================<<");
  }
}

void ZelnorCore_Display_ClearUnchangedCount(const DispInfoPtr& display) {
  if (!display) return;
  // Reset before the wake-up, so the frame loop finds the new count when it runs again.
  display->UnchangedCount = 0;
  // The tablet waits for a picture: the frame loop must not sit out its still-screen wait.
  ZelnorCore_Display_WakeFrameLoop(display);
}

// Signals both the thread's event and the frame loop's, so the caller need not know which one the
// thread is waiting on. A null display is ignored.
void ZelnorCore_Display_WakeThread(const DispInfoPtr& display) {
  if (display && display->DisplayThreadEvent) ZelnorCore_Event_WakeupSignal(display->DisplayThreadEvent.get());
  ZelnorCore_Display_WakeFrameLoop(display);
}

void ZelnorCore_Display_WakeFrameLoop(const DispInfoPtr& display) {
  if (display) display->FrameWake.Signal();
}

// Describes every list entry in list order, the total screen included. Each description's name
// points into names, so the caller must keep names alive and unmodified while it uses displays. If
// a destination is null, none of the others is touched. An empty list gives noVirtualDisplay true.
void ZelnorCore_Display_GetDisplayDescriptions(std::vector<VelmarDisplayDesc>* displays, std::vector<std::u16string>* names,
                                               uint16_t* totalWidth, uint16_t* totalHeight, bool* noVirtualDisplay) {
  if (!displays || !names || !totalWidth || !totalHeight || !noVirtualDisplay) {
    DBGOUT(DBG_DISP, DBG_ERR, L"null destination");
    return;
  }
  std::lock_guard<RankedMutex> lock(Global.DisplayListMutex);
  displays->clear();
  names->clear();
  // The descriptions point into names: no reallocation after the first one is taken.
  names->reserve(Global.DisplayList.size());
  bool anyVirtual = false;
  for (const DispInfoPtr& d : Global.DisplayList) {
    // Built from the stored length, not by searching for the terminator.
    names->emplace_back(d->MonitorName, d->MonitorNameLength);
    VelmarDisplayDesc desc;
    desc.monitorIndex = d->MonitorIndex;
    desc.name = names->back();
    desc.x = d->PositionX;
    desc.y = d->PositionY;
    desc.width = d->Width;
    desc.height = d->Height;
    displays->push_back(desc);
    if (ZelnorCore_Display_IsZelnorDevice(std::u16string_view(d->MonitorName, d->MonitorNameLength))) anyVirtual = true;
  }
  *totalWidth = Global.TotalWidth;
  *totalHeight = Global.TotalHeight;
  *noVirtualDisplay = !anyVirtual;
}

void ZelnorCore_Display_WatchChanges() {
  // The hidden window's event loop is the one consumer of the X server's display changes; the
  // provider reports them only where the loop cannot (the simulated display, no X server).
  if (zelnor::platform::ChooseBackend("DISPLAY") == zelnor::platform::Backend::Real &&
      ZelnorCore_MsgWnd_WatchesDisplayChanges()) {
    DBGOUT(DBG_DISP, DBG_TRACE, L"display changes come through the hidden window");
    return;
  }
  // Held while the handler is registered. A report leads to TakeSnapshot, which takes the same
  // lock, so one arriving on another thread meanwhile waits until registration is done.
  std::lock_guard<RankedMutex> lock(Global.DisplayProviderMutex);
  EnsureProvider();
  if (!Global.DisplayProvider) return;
  const int err = Global.DisplayProvider->OnChange([] {
    // Reports are dropped unless the core's state is 1. Those handled ask for the tablets to be
    // notified.
    if (Global.ZelnorCoreState == 1) ZelnorCore_Display_DispChanged(1);
  });
  if (err < 0) DBGOUT(DBG_DISP, DBG_ERR, L"display change reports unavailable. Error Code : %d", err);
}

// Does nothing if no provider was ever made. The plain pointer remains usable after the lock is
// released because the functions here create the provider once and do not replace it.
void ZelnorCore_Display_StopWatchingChanges() {
  // Not under the provider's mutex: stopping waits for a report being handled, which takes it.
  zelnor::platform::DisplayProvider* provider;
  {
    std::lock_guard<RankedMutex> lock(Global.DisplayProviderMutex);
    provider = Global.DisplayProvider.get();
  }
  if (provider) provider->StopChanges();
}
