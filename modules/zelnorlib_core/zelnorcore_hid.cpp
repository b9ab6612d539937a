// Input injection: tablet input payloads to virtual HID bus reports, the touch digitizer's
// binding to a monitor, and the lock-key notification.
#include "zelnorcore_hid.h"

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "dbgout/dbgout.h"
#include "display/display.h"
#include "hidbus/hidbus.h"
#include "msgloop/lockkeys.h"
#include "velmar/velmar_protocol.h"
#include "zelnorcore.h"
#include "zelnorcore_bufferpool.h"
#include "zelnorcore_capture.h"
#include "zelnorcore_client.h"
#include "zelnorcore_display.h"
#include "zelnorcore_global.h"
#include "zelnorcore_error.h"
#include "zelnorcore_packet.h"
#include "zelnorcore_send.h"
#include "zelnor/utf16.h"

namespace {

namespace hidbus = zelnor::platform::hidbus;
namespace msgloop = zelnor::platform::msgloop;

// The display the digitizer is bound to. Written by the touch handler under the display lock
// and by start-up and wake, which do not take it.
std::atomic<uint16_t> m_usPreIndex{ZELNOR_HID_UNBOUND_INDEX};

// Sees each absolute-mouse report on its way to the bus; null: nobody.
std::atomic<ZelnorHidApMouseCallback> apMouseCallback{nullptr};

// Side of the square frame used for kdod displays. PC_TOUCH re-centres points into it and
// Cal_AbsolutePosition_MT divides by it, so both must keep using the same value.
constexpr int32_t kKdodFrame = 2560;
// Top of the coordinate range in the bus reports: mouse and touch positions are scaled from pixels
// to 0..32767.
constexpr int32_t kHidMax = 32767;

// Little-endian, read byte by byte, so p needs no alignment: bytes 0x34 0x12 give 0x1234.
uint16_t ReadU16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

// One wchar_t for each UTF-16 unit, so surrogate pairs are not joined. Null gives an empty string.
std::wstring Wide(const char16_t* text) {
  std::wstring out;
  for (; text && *text; ++text) out.push_back(static_cast<wchar_t>(*text));
  return out;
}

// Stops at the terminator or after limit units, whichever comes first, so a field filled to its
// last unit is not read past. Units outside ASCII become '?', which also affects the name
// comparison in FindAdapter.
std::string Narrow(const char16_t* text, size_t limit) {
  std::string out;
  for (size_t i = 0; text && i < limit && text[i]; ++i) out.push_back(text[i] < 0x80 ? static_cast<char>(text[i]) : '?');
  return out;
}

// Copies text into a UTF-16 field of count characters, always terminated.
void CopyField(char16_t* dest, size_t count, const std::u16string& text) {
  // count must be at least 1, because one place is kept for the terminator. Longer text is cut to
  // count - 1 units.
  const size_t n = std::min(text.size(), count - 1);
  std::copy_n(text.begin(), n, dest);
  dest[n] = u'\0';
}

bool IsTotalScreen(const _DISP_INFO& display) { return display.MonitorIndex == ZELNOR_TOTAL_SCREEN_INDEX; }

// The display the touch lands on: for a total-screen client the one the tablet names,
// otherwise the client's own.
DispInfoPtr TouchTarget(const DispInfoPtr& bound, uint16_t screenIndex) {
  // The screen index matters only for a total-screen client. Callers must be ready for null: no
  // display bound, or none found for the named index.
  if (!bound) return nullptr;
  return IsTotalScreen(*bound) ? ZelnorCore_Display_Find(screenIndex) : bound;
}

// Only factors 2 and 4 switch touch scaling to pwidth and pheight; with any other factor Width and
// Height are used.
bool ScaledTarget(const _DISP_INFO& display) { return display.scaling == 2 || display.scaling == 4; }

// The adapter of a display in a fresh snapshot of the display service.
bool FindAdapter(const char16_t* deviceName, zelnor::platform::DisplayAdapter* out, size_t* position) {
  zelnor::platform::DisplaySnapshot snapshot;
  {
    // The provider is created on first use and kept for later calls. The mutex covers both its
    // creation and the snapshot, and a failed creation is tried again on the next call.
    std::lock_guard<RankedMutex> lock(Global.DisplayProviderMutex);
    if (!Global.DisplayProvider) Global.DisplayProvider = zelnor::platform::CreateDisplayProvider();
    if (!Global.DisplayProvider || Global.DisplayProvider->Snapshot(&snapshot) != 0) return false;
  }
  const std::string name = Narrow(deviceName, ZELNOR_DEVICE_NAME_CHARS);
  for (size_t i = 0; i < snapshot.adapters.size(); ++i) {
    const auto& adapter = snapshot.adapters[i];
    if (adapter.deviceName != name) continue;
    // The first adapter with this name decides. If it has no output or is not part of the desktop,
    // the search fails instead of going on.
    if (adapter.outputName.empty() || !(adapter.stateFlags & zelnor::platform::kDisplayAttachedToDesktop)) return false;
    *out = adapter;
    // An index into this snapshot only, so it means something just as long as the order of the
    // adapters stays the same.
    if (position) *position = i;
    return true;
  }
  return false;
}

void LogTouch(const wchar_t* format, const VelmarTouchInput& touch, const _DISP_INFO& display) {
  DbgOut(DBG_HID, DBG_VERB, "ZelnorCore_HID_PC_TOUCH", __LINE__, 0, format, touch.screen_index, display.Width,
         display.Height, display.lw, display.lh, touch.contact[0].x, touch.contact[0].y);
}

// Builds the same payload a tablet sends: four modifier flags, then six key slots, with unused
// slots left at zero.
int SendKeys(uint8_t ctrl, uint8_t shift, uint8_t alt, uint8_t command, std::initializer_list<uint8_t> keys) {
  uint8_t payload[10] = {ctrl, shift, alt, command};
  size_t i = 4;
  for (uint8_t key : keys) {
    // The payload has 10 bytes and keys start at offset 4, so a seventh key is dropped.
    if (i == sizeof payload) break;
    payload[i++] = key;
  }
  return ZelnorCore_HID_Keyboard_Input(payload);
}

// A keyboard report gives the whole state, so keys stay down until a report without them. This one
// lifts keys and modifiers together.
void ReleaseAll() { SendKeys(0, 0, 0, 0, {}); }

}  // namespace

uint16_t ZelnorCore_HID_PreIndex() { return m_usPreIndex; }

void ZelnorCore_HID_SetApMouseCallback(ZelnorHidApMouseCallback callback) { apMouseCallback = callback; }

static int ZelnorCore_Register_InputDevice() {
  // The hidden window's event loop follows the keyboard's lock indicators; without the window
  // nobody hears them.
  if (Global.MsgWnd == 0) {
    DBGOUT(DBG_HID, DBG_ERR, L"RegisterRawInputDevices fail.");
    return ZELNOR_ERROR_GENERAL;
  }
  return 0;
}

// Unbinding the digitizer makes the next touch bind it again, whatever screen it names. The result
// of the registration is ignored: without the window, input injection still starts.
int ZelnorCore_HID_Init() {
  m_usPreIndex = ZELNOR_HID_UNBOUND_INDEX;
  DBGOUT(DBG_HID, DBG_INFO, L"hid init");
  ZelnorCore_Register_InputDevice();
  return 0;
}

// Returns 0 in every case, also when the bus is absent or the write fails, so callers cannot learn
// from the result whether the keys arrived.
int ZelnorCore_HID_Keyboard_Input(const uint8_t* payload) {
  if (Global.BusDeviceHandle == -1) {
    DBGOUT(DBG_HID, DBG_ERR, L"keyboard 디바이스를 찾을 수 없습니다..");
    return 0;
  }
  // A null payload is treated as a block of zeros, which reports no key pressed.
  static constexpr uint8_t kNoKeys[kVelmarKeyboardInputSize] = {};
  bool invalid = false;
  const NXVDRBUS_KEYBOARD_DATA report = VelmarKeyboardReport(payload ? payload : kNoKeys, &invalid);
  if (invalid) DBGOUT(DBG_HID, DBG_ERR, L"정의되지 않은 입력입니다 0으로 바꿉니다.");
  NXVDRBusSetKeyboardData(Global.BusDeviceHandle, &report);
  return 0;
}

// The smallest x and the smallest y are taken separately, so the corner may belong to no single
// display: (100, 50) and (1920, 0) give (100, 0). An empty list gives (0, 0).
void ZelnorCore_HID_GetMostLeftTop(const std::vector<DispInfoPtr>& displays, int16_t* x, int16_t* y) {
  int16_t left = 0, top = 0;
  bool first = true;
  for (const DispInfoPtr& d : displays) {
    if (!d) continue;
    const auto px = static_cast<int16_t>(d->PositionX), py = static_cast<int16_t>(d->PositionY);
    // The first display sets the start values. Starting from 0 instead would hide the real corner
    // of a desktop whose displays all have positive positions.
    if (first) {
      left = px;
      top = py;
      first = false;
      continue;
    }
    left = std::min(left, px);
    top = std::min(top, py);
  }
  *x = left;
  *y = top;
}

void ZelnorCore_HID_GetMostLeftTopFromDisplays(int16_t* x, int16_t* y) {
  std::lock_guard<RankedMutex> lock(Global.DisplayListMutex);
  ZelnorCore_HID_GetMostLeftTop(Global.DisplayList, x, y);
}

// Turns a position on the client's display into one on the whole desktop, then into 0..32767. The
// payload holds two button bytes followed by x and y as 16-bit values. Rejected input also returns
// 0 and sends nothing.
int ZelnorCore_HID_AP_Mouse(const DispInfoPtr& display, const uint8_t* payload) {
  if (!display) {
    DBGOUT(DBG_HID, DBG_ERR, L"dispInfo is null.");
    return 0;
  }
  if (!payload) {
    DBGOUT(DBG_HID, DBG_ERR, L"pPacketData is null.");
    return 0;
  }
  const uint8_t leftButton = payload[0], rightButton = payload[1];
  const uint16_t xPos = ReadU16(payload + 2), yPos = ReadU16(payload + 4);
  const uint16_t totalWidth = Global.TotalWidth, totalHeight = Global.TotalHeight;
  const bool total = IsTotalScreen(*display);
  // Positions of a total-screen client are measured on the whole desktop, others on their own
  // display. A value equal to the width or height still passes.
  if (total) {
    if (xPos > totalWidth || yPos > totalHeight) {
      DBGOUT(DBG_HID, DBG_ERR,
             L"Unmatched position. Global.SystemInfo.TotalWidth : %d, Global.SystemInfo.TotalHeight : %d, "
             L"InputData->x_pos : %d, InputData->y_pos : %d",
             totalWidth, totalHeight, xPos, yPos);
      return 0;
    }
  } else if (xPos > display->Width || yPos > display->Height) {
    DBGOUT(DBG_HID, DBG_ERR,
           L"Unmatched position. DispInfo->Width : %d, DispInfo->Height : %d, InputData->x_pos : %d, "
           L"InputData->y_pos : %d",
           display->Width, display->Height, xPos, yPos);
    return 0;
  }

  bool undefinedButtons = false;
  const uint8_t buttons = VelmarMouseButtons(leftButton, rightButton, &undefinedButtons);
  // An undefined button state is only logged; the report still goes out with the buttons the
  // conversion returned.
  if (undefinedButtons) DBGOUT(DBG_HID, DBG_ERR, L"정의되지 않은 마우스 상태입니다.");

  int16_t absX = static_cast<int16_t>(xPos), absY = static_cast<int16_t>(yPos);
  int16_t left = 0, top = 0;
  // A total-screen position already counts from the desktop's corner, so it gets no display offset
  // and left and top stay 0. Otherwise the display's position is added, and the corner is
  // subtracted below because displays may lie at negative positions.
  if (!total) {
    absX = static_cast<int16_t>(display->PositionX + xPos);
    absY = static_cast<int16_t>(display->PositionY + yPos);
    ZelnorCore_HID_GetMostLeftTopFromDisplays(&left, &top);
  }
  DBGOUT(DBG_HID, DBG_VERB, L"Disp > px : %d, py : %d", display->PositionX, display->PositionY);
  // Guards the divisions below: an unknown desktop size drops the event.
  if (totalWidth == 0 || totalHeight == 0) {
    DBGOUT(DBG_HID, DBG_ERR, L"Global.SystemInfo.TotalWidth : %d, TotalHeight : %d", totalWidth, totalHeight);
    return 0;
  }
  // Displays at x -1920 and 0 make a desktop 3840 wide. A point at 960 on the second gives (960 +
  // 1920) * 32767 / 3840 = 24575. The difference of two 16-bit values is at most 65535, and 65535
  // * 32767 still fits in 32 bits.
  const int32_t xCalc = (int32_t{absX} - left) * kHidMax / totalWidth;
  const int32_t yCalc = (int32_t{absY} - top) * kHidMax / totalHeight;
  uint16_t x = static_cast<uint16_t>(xCalc), y = static_cast<uint16_t>(yCalc);
  DBGOUT(DBG_HID, DBG_VERB,
         L"Calc > x_final(%d) = (x_abpos(%d) - x_lefttop(%d)) * 32767 / (Global.SystemInfo.TotalWidth(%d))", x, absX,
         left, totalWidth);
  DBGOUT(DBG_HID, DBG_VERB,
         L"Calc > y_final(%d) = (y_abpos(%d) - y_lefttop(%d)) * 32767 / (Global.SystemInfo.TotalHeight(%d))", y, absY,
         top, totalHeight);
  // The values are unsigned here, so a small negative result such as -1 shows up as 65535 and is
  // caught as well. One bad axis resets both, and the report with its buttons is still sent from
  // position (0, 0).
  if (x > kHidMax || y > kHidMax) {
    DBGOUT(DBG_HID, DBG_TRACE, L"좌표값이 이상합니다 - x: %d, y: %d", x, y);
    x = 0;
    y = 0;
  }
  const NXVDRBUS_APMOUSE_DATA report = VelmarApMouseReport(buttons, x, y);
  if (buttons == 0) DBGOUT(DBG_HID, DBG_TRACE, L"BtnUp x : %d, absX : %d, y : %d, absY : %d", xPos, x, yPos, y);
  // Loaded once into a local, so the null test and the call use the same pointer even if the
  // callback is replaced meanwhile. It runs on this thread, before the report reaches the bus.
  if (const ZelnorHidApMouseCallback callback = apMouseCallback.load(std::memory_order_relaxed)) callback(report);
  NXVDRBusSetAPMouseData(Global.BusDeviceHandle, &report);
  return 0;
}

// The display is not used, since no position is scaled here.
int ZelnorCore_HID_RP_Mouse(const DispInfoPtr&, const uint8_t* payload) {
  if (!payload) return 0;
  bool undefinedButtons = false;
  const NXVDRBUS_RPMOUSE_DATA report = VelmarRpMouseReport(payload, &undefinedButtons);
  if (undefinedButtons) DBGOUT(DBG_HID, DBG_TRACE, L"버튼상태를 알 수 없음");
  NXVDRBusSetRPMouseData(Global.BusDeviceHandle, &report);
  return 0;
}

// Converts one contact in place, from pixels of the target's frame to digitizer units. When there
// is no target or its frame is empty, x and y keep their input values.
void ZelnorCore_HID_Cal_AbsolutePosition_MT(uint16_t* x, uint16_t* y, uint16_t screenIndex, const ClientPtr& client) {
  // Only the low byte of screenIndex takes part in the lookup.
  const DispInfoPtr target =
      TouchTarget(client ? client->DispInfo.load() : nullptr, static_cast<uint16_t>(screenIndex & 0xFF));
  if (!target) {
    DBGOUT(DBG_HID, DBG_TRACE, L"pActualDispInfo == NULL");
    return;
  }
  const bool win8 = verifyOsVersionOrGreater(2);
  const bool kdod = ZelnorCore_Display_Iskdod(target);
  int32_t w = target->Width, h = target->Height;
  // This choice of frame must match the re-centring in PC_TOUCH, with the same version test and
  // the same order, kdod before scaling. Otherwise a point would be divided by a frame it was not
  // moved into.
  if (win8 && kdod) {
    w = kKdodFrame;
    h = kKdodFrame;
  } else if (win8 && ScaledTarget(*target)) {
    w = target->pwidth;
    h = target->pheight;
  }
  if (w <= 0 || h <= 0) {
    DBGOUT(DBG_HID, DBG_ERR, L"frame size w: %d, h: %d", w, h);
    return;
  }
  // Scaled and then rounded to the nearest unit: x 1280 in a frame of 2560 gives 16383.5, which
  // becomes 16384.
  const float qx = static_cast<float>(*x) * static_cast<float>(kHidMax) / static_cast<float>(w);
  const float qy = static_cast<float>(*y) * static_cast<float>(kHidMax) / static_cast<float>(h);
  // A point beyond the display's edge stays on the digitizer's edge instead of wrapping.
  const double mx = std::clamp(std::floor(static_cast<double>(qx) + 0.5), 0.0, double{kHidMax});
  const double my = std::clamp(std::floor(static_cast<double>(qy) + 0.5), 0.0, double{kHidMax});
  uint16_t nx = static_cast<uint16_t>(mx), ny = static_cast<uint16_t>(my);
  // A display taller than wide gets a quarter turn, except a kdod one: (100, 200) becomes (200,
  // 32667). Both new values are worked out before either is stored, as each needs the old pair.
  if (verifyOsVersionOrGreater(1) && !kdod && target->Width < target->Height) {
    const uint16_t rotatedX = ny, rotatedY = static_cast<uint16_t>(kHidMax - nx);
    nx = rotatedX;
    ny = rotatedY;
  }
  *x = nx;
  *y = ny;
}

// out must have room for 512 units. Returns 1 when it was filled; on 0 it is left untouched.
int QVGetAttachedMonitorDeviceInterfaceStr(const char16_t* deviceName, char16_t* out) {
  zelnor::platform::DisplayAdapter adapter;
  if (!deviceName || !FindAdapter(deviceName, &adapter, nullptr)) return 0;
  CopyField(out, 512, hidbus::MonitorInterfacePath(adapter.outputName));
  return 1;
}

// The handle is the adapter's position plus one, so that 0 can mean not found. It depends on the
// order of the adapters at this moment, which is why Set_Touch_Disp fetches it for each binding
// instead of keeping it.
intptr_t ZelnorCore_HID_QVGetMonitorDeviceHandle(const char16_t* deviceName) {
  zelnor::platform::DisplayAdapter adapter;
  size_t position = 0;
  if (!deviceName || !FindAdapter(deviceName, &adapter, &position)) return 0;
  return static_cast<intptr_t>(position + 1);
}

int ZelnorCore_HID_QVGetTouchDeviceInterfaceStr(char16_t* out, size_t count) {
  if (!out || count == 0) return 0;
  // Emptied before the query, so a failure leaves a terminated empty string rather than old
  // contents.
  out[0] = u'\0';
  std::string text;
  const int r = hidbus::TouchInterfaceText(&text);
  if (r == 0) {
    CopyField(out, count, zelnor::Utf8ToUtf16(text));
    return 1;
  }
  if (r == -ENOENT)
    DBGOUT(DBG_HID, DBG_TRACE, L"[QVGetTouchDeviceInterfaceStr]ERROR : enumerate all hid device interfaces.");
  else
    DBGOUT(DBG_HID, DBG_TRACE, L"[QVGetTouchDeviceInterfaceStr]ERROR : SetupDiGetClassDevs error.");
  return 0;
}

uint64_t ZelnorCore_HID_QVGetTouchDeviceHandle() {
  const uint64_t handle = hidbus::TouchRawInputHandle();
  if (handle == 0) DBGOUT(DBG_HID, DBG_TRACE, L"QVGetTouchDeviceInterfaceStr error, touch device not found");
  return handle;
}

int ZelnorCore_HID_MapTouchToMonitor(uint64_t rawInputHandle, intptr_t monitor, const NXVDRBUS_TOUCH_DEVICE& record) {
  return hidbus::MapTouchToMonitor(Global.BusDeviceHandle, rawInputHandle, monitor, record);
}

// Kills the processes of the same user whose name contains the one below. Set_Touch_Disp calls it
// after the bus has accepted a new binding.
void ZelnorCore_HID_QVCloseProcess() {
  DIR* proc = opendir("/proc");
  if (!proc) return;
  const pid_t self = getpid();
  const uid_t uid = geteuid();
  while (dirent* entry = readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    // Only directory names that are wholly numeric are processes. This process itself is left out.
    if (pid <= 0 || *end != '\0' || pid == self) continue;
    const std::string dir = std::string("/proc/") + entry->d_name;
    struct stat st{};
    // The owner of a /proc entry is the user of its process, so those of other users are skipped.
    // stat also fails when the process has ended since the directory was read.
    if (stat(dir.c_str(), &st) != 0 || st.st_uid != uid) continue;
    // Linux cuts comm to 15 characters; the name looked for has 11 and fits.
    std::ifstream comm(dir + "/comm");
    std::string name;
    if (!std::getline(comm, name) || name.find("wisptis.exe") == std::string::npos) continue;
    if (kill(static_cast<pid_t>(pid), SIGKILL) == 0)
      DBGOUT(DBG_HID, DBG_TRACE, L"[QVCloseProcess]found and terminated.!");
  }
  closedir(proc);
}

// Binds the digitizer to the monitor the touch lands on. 0 means nothing was bound, and PC_TOUCH
// then drops the touch; it takes any other value as success.
int ZelnorCore_HID_Set_Touch_Disp(const VelmarTouchInput& touch, const ClientPtr& client) {
  const intptr_t bus = Global.BusDeviceHandle;
  if (bus == -1) {
    DBGOUT(DBG_HID, DBG_TRACE, L"Global.BusDeviceHandle : %p", reinterpret_cast<void*>(bus));
    return 0;
  }
  const DispInfoPtr target = TouchTarget(client ? client->DispInfo.load() : nullptr, touch.screen_index);
  if (!target) {
    DBGOUT(DBG_HID, DBG_TRACE, L"pActualDispInfo == NULL");
    return 0;
  }
  // Kept on the heap because it holds two texts of 512 UTF-16 units each. Zeroed first, so
  // whatever is not filled in below stays zero.
  auto record = std::make_unique<NXVDRBUS_TOUCH_DEVICE>();
  std::memset(record.get(), 0, sizeof(NXVDRBUS_TOUCH_DEVICE));
  const int found = QVGetAttachedMonitorDeviceInterfaceStr(target->DeviceName, record->MonitorInterface);
  if (!found) {
    DBGOUT(DBG_HID, DBG_TRACE, L"QVGetAttachedMonitorDeviceInterfaceStr, fRet: %d, deviceName: %s\n", found,
           Wide(target->DeviceName).c_str());
    return 0;
  }
  // Unlike the monitor's text, this one is optional: the result is ignored and the field stays
  // empty on failure.
  ZelnorCore_HID_QVGetTouchDeviceInterfaceStr(record->TouchInterface, 512);

  // From this version on the binding goes through the monitor and touch handles. Below it, the
  // record with the two interface texts is handed to the bus.
  if (verifyOsVersionOrGreater(2)) {
    DBGOUT(DBG_HID, DBG_TRACE, L"[Set_Touch_Disp] win8~; using different method...");
    const intptr_t monitor = ZelnorCore_HID_QVGetMonitorDeviceHandle(target->DeviceName);
    if (monitor == 0) {
      DBGOUT(DBG_HID, DBG_TRACE, L"QVGetMonitorDeviceHandle, hMonitor: %p", nullptr);
      return 0;
    }
    const int result = ZelnorCore_HID_MapTouchToMonitor(ZelnorCore_HID_QVGetTouchDeviceHandle(), monitor, *record);
    if (result == 1) DBGOUT(DBG_HID, DBG_TRACE, L"mapping success");
    return result;
  }

  const int result = NXVDRBusSetTouchDevice(bus, record.get());
  DBGOUT(DBG_HID, DBG_TRACE, L"SetTouchDevice IOCTL, fRet:%d", result);
  DBGOUT(DBG_HID, DBG_TRACE, L"[Set_Touch_Disp]Touch Device Interface Str : %S.\n",
         Narrow(record->TouchInterface, 512).c_str());
  DBGOUT(DBG_HID, DBG_TRACE, L"[Set_Touch_Disp]monitor Device Interface Str : %S.\n",
         Narrow(record->MonitorInterface, 512).c_str());
  DBGOUT(DBG_HID, DBG_TRACE, L"[Set_Touch_Disp]DeviceIoontrol ret = %d.\n", result);
  if (result < 0) {
    DBGOUT(DBG_HID, DBG_TRACE, L"failed to set touch device");
    return 0;
  }
  ZelnorCore_HID_QVCloseProcess();
  return 1;
}

// Judges the contact slots, re-centres the points, binds the digitizer if the screen changed, then
// scales and sends. The order matters: slots need the raw values, and the binding must stand
// before the report goes out. Returns 0 also when the touch is dropped.
int ZelnorCore_HID_PC_TOUCH(const uint8_t* payload, const ClientPtr& client) {
  if (Global.BusDeviceHandle == -1) {
    DBGOUT(DBG_HID, DBG_ERR, L"버스 디바이스 헨들값을 알 수 없음");
    return 0;
  }
  const DispInfoPtr bound = client ? client->DispInfo.load() : nullptr;
  if (!bound) {
    DBGOUT(DBG_HID, DBG_ERR, L"clientContext->DispInfo == NULL");
    return 0;
  }
  if (!payload) return 0;
  VelmarTouchInput touch = VelmarReadTouchInput(payload);
  DBGOUT(DBG_HID, DBG_VERB, L"clientContext->DispInfo->MonitorIndex : %d", bound->MonitorIndex);
  DBGOUT(DBG_HID, DBG_VERB, L"pPacketData->screen_index : %d", touch.screen_index);

  const DispInfoPtr target = TouchTarget(bound, touch.screen_index);
  if (!target) {
    DBGOUT(DBG_HID, DBG_ERR, L"pActualDispInfo == NULL");
    return 0;
  }
  LogTouch(L"[raw      ] si: %d, w: %5d, h: %5d, lw: %5d, lh: %5d, x: %5d, y: %5d", touch, *target);

  // Which slots hold a contact is judged on the tablet's own values, before any re-centring.
  const VelmarTouchSlots slots = VelmarJudgeTouchSlots(touch);

  // Moves the points into the frame that Cal_AbsolutePosition_MT later divides by: the square one
  // for kdod, the pwidth by pheight one for scaling 2 or 4. Other displays keep the tablet's
  // values.
  if (verifyOsVersionOrGreater(2)) {
    if (ZelnorCore_Display_Iskdod(target)) {
      VelmarRecenterTouchPoints(&touch, target->Width, target->Height, kKdodFrame, kKdodFrame);
      LogTouch(L"[kdodremap] si: %d, w: %5d, h: %5d, lw: %5d, lh: %5d, x: %5d, y: %5d", touch, *target);
    } else if (ScaledTarget(*target)) {
      VelmarRecenterTouchPoints(&touch, target->Width, target->Height, target->pwidth, target->pheight);
      LogTouch(L"[dpi_remap] si: %d, w: %5d, h: %5d, lw: %5d, lh: %5d, x: %5d, y: %5d", touch, *target);
    }
  }

  const uint16_t previous = m_usPreIndex;
  // Rebinding follows the index the tablet names, even for a client whose target does not depend
  // on it. The unbound state is tested separately, so a touch whose index equals that marker still
  // binds.
  if (previous == ZELNOR_HID_UNBOUND_INDEX || previous != touch.screen_index) {
    const bool firstBinding = previous == ZELNOR_HID_UNBOUND_INDEX;
    DBGOUT(DBG_HID, DBG_TRACE, L"Call Set_Touch_Disp(). m_usPreIndex = %d", previous);
    const int fRet = ZelnorCore_HID_Set_Touch_Disp(touch, client);
    if (fRet == 0) {
      DBGOUT(DBG_HID, firstBinding ? DBG_TRACE : DBG_ERR, L"Set_Touch_Disp, fRet: %d, skip touch input!", fRet);
      return 0;
    }
    // Stored only after a successful binding, so after a failure the next touch tries again.
    m_usPreIndex = touch.screen_index;
    if (!firstBinding)
      DBGOUT(DBG_HID, DBG_TRACE, L"after settouch x: %d, y: %d", touch.contact[0].x, touch.contact[0].y);
  }

  // The callback scales the already re-centred points, while slots still says which contacts count
  // by the tablet's own values.
  const NXVDRBUS_TOUCH_DATA report = VelmarTouchReport(touch, slots, [&](uint16_t* x, uint16_t* y) {
    ZelnorCore_HID_Cal_AbsolutePosition_MT(x, y, touch.screen_index, client);
  });
  DbgOut(DBG_HID, DBG_VERB, "ZelnorCore_HID_PC_TOUCH", __LINE__, 0,
         L"[final    ] si: %d, w: %5d, h: %5d, lw: %5d, lh: %5d, x: %5d, y: %5d", touch.screen_index, target->Width,
         target->Height, target->lw, target->lh, report.Contact[0].X, report.Contact[0].Y);
  NXVDRBusSetTouchData(Global.BusDeviceHandle, &report);
  return 0;
}

// Sends the state of the three lock keys to each connected client. Failed sends are only logged;
// an error is returned just when the packet cannot be allocated.
int ZelnorCore_HID_SendNotification() {
  uint32_t bits = 0;
  // A failed read is logged but does not stop the notification. bits starts at 0, which stands for
  // all locks off.
  const int read = msgloop::GetLockKeys(&bits);
  DBGOUT(DBG_HID, DBG_ERR, L"ret_getKeyState: %d", read == 0 ? 1 : 0);
  const uint8_t caps = (bits & msgloop::kLockCaps) ? 1 : 0;
  const uint8_t num = (bits & msgloop::kLockNum) ? 1 : 0;
  const uint8_t scroll = (bits & msgloop::kLockScroll) ? 1 : 0;
  DBGOUT(DBG_HID, DBG_TRACE, caps ? L"capslock on" : L"capslock off");
  DBGOUT(DBG_HID, DBG_TRACE, num ? L"numlock on" : L"numlock off");
  DBGOUT(DBG_HID, DBG_TRACE, scroll ? L"scrolllock on" : L"scrolllock off");

  // One packet with a four-byte payload serves all clients. It stays owned here and is released
  // when the function returns.
  PoolBuffer packet(ZelnorCore_Socket_GetVelmarHeader(VELMAR_MAJOR_NOTIFICATION, VELMAR_NOTIFICATION_SRV_KEY_CHANGED, 4));
  if (!packet) {
    DBGOUT(DBG_HID, DBG_ERR, L"packet allocation fail");
    return ZELNOR_ERROR_NO_MEMORY;
  }
  uint8_t* state = packet.get() + VELMAR_HEADER_SIZE;
  state[0] = caps;
  state[1] = num;
  state[2] = scroll;
  state[3] = 0;

  // The list is copied so that its mutex is not held during the sends, which would keep other
  // users of the list waiting on a slow tablet.
  std::vector<ClientPtr> clients;
  {
    std::lock_guard<RankedMutex> lock(Global.ClientContextListMutex);
    clients = Global.ClientContextList;
  }
  for (const ClientPtr& client : clients) {
    if (ZelnorCore_Client_WaitState(CLIENT_STATE_CONNECTED, false, client, 1) < 0) continue;
    // A Google client has no control port connection; its control stream is tunnel slot 0. A
    // disconnect can empty that slot at any moment, hence the null test before the send.
    const ConnectionPtr connection = client->ClientNetworkType == CLIENT_NETWORK_GOOGLE
                                         ? client->TunnelStream[0].load()
                                         : client->ClientConnectionArray[VELMAR_PORT_TYPE_CONTROL].load();
    if (!connection || ZelnorCore_Socket_SendPacket_Sync(packet.get(), connection, client) < 0)
      DBGOUT(DBG_HID, DBG_WARN, L"ZelnorCore_Socket_SendPacket_Sync failed.");
  }
  return 0;
}

// Types a fixed sequence through the same path as a tablet's keys, so the characters land in
// whatever window has the focus. Key numbers are HID usage codes: 4 to 29 are a to z.
void TestInput() {
  DBGOUT(DBG_HID, DBG_TRACE, L"testinput 시작");
  DBGOUT(DBG_HID, DBG_TRACE, L"a~z");
  for (uint8_t key = 4; key <= 29; ++key) {
    SendKeys(0, 0, 0, 0, {key});
    // Without a release after each key, the keys would not come out as separate presses.
    ReleaseAll();
  }
  DBGOUT(DBG_HID, DBG_TRACE, L"1~9");
  // Ten keys: 30 to 38 are 1 to 9, and 39 is 0.
  for (uint8_t key = 30; key <= 39; ++key) {
    SendKeys(0, 0, 0, 0, {key});
    ReleaseAll();
  }
  DBGOUT(DBG_HID, DBG_TRACE, L"shift + 1");
  SendKeys(0, 1, 0, 0, {30});
  ReleaseAll();
  DBGOUT(DBG_HID, DBG_TRACE, L"abcdef");
  // Six keys at once fill all the key slots of one report.
  SendKeys(0, 0, 0, 0, {4, 5, 6, 7, 8, 9});
  ReleaseAll();
  DBGOUT(DBG_HID, DBG_TRACE, L"command + f");
  SendKeys(0, 0, 0, 1, {9});
  ReleaseAll();
  DBGOUT(DBG_HID, DBG_TRACE, L"command + option + d");
  // The option key is sent as the alt flag.
  SendKeys(0, 0, 1, 1, {7});
  ReleaseAll();
  DBGOUT(DBG_HID, DBG_TRACE, L"command + space 반복");
  for (int i = 0; i < 4; ++i) {
    SendKeys(0, 0, 0, 1, {44});
    // Lifts space but keeps command down, so the next round is a new press under the same held
    // modifier. After the fourth press ReleaseAll lifts both, so this step is left out.
    if (i < 3) SendKeys(0, 0, 0, 1, {});
  }
  ReleaseAll();
}

extern "C" ZELNORLIB_API int ZelnorLibTestInput(void) {
  EXPORT_GUARD("ZelnorLibTestInput", 0, TestInput(); return 0;)
}
