// The tablet's input as reports of the virtual HID bus: the absolute mouse and the touches
// mapped from the display the tablet shows into the bus's 0..32767, the relative mouse and the
// keys as sent, the touch collection's binding to a monitor, and the lock keys' state the
// tablet is told. The main window calls these on its thread with its display records; they log
// as the window's routines and never answer the tablet.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <nxvdrbus/nxvdrbus.h>

#include "hid_reports.h"
#include "srv_monitors.h"

namespace zelnor::platform {
struct DisplaySnapshot;
}

// m_DeviceMonitorIndex of a tablet that shows the whole desktop.
inline constexpr uint16_t kSrvWholeDesktopIndex = 100;
// m_nTouchScreenIndex while the touch collection is bound to no screen.
inline constexpr int kSrvTouchUnbound = 200;
// The frame the virtual display's touches are re-centred into.
inline constexpr int32_t kSrvKdodFrame = 2560;

// What the input mapping reads: the display records (Cal_AbsolutePosition also recomputes
// their total size), the record the tablet shows (m_DeviceMonitorIndex, 100 the whole
// desktop), the virtual display's record (GetOurMonitorIndex, -1 none) and Windows' version.
struct SrvInputView {
  SrvMonitorMembers& monitors;
  uint16_t deviceMonitorIndex = 0;
  int ourMonitorIndex = -1;
  uint32_t osMajor = 0;
  uint32_t osMinor = 0;
};

bool SrvIsWin7OrLater(uint32_t major, uint32_t minor);
bool SrvIsWin8OrLater(uint32_t major, uint32_t minor);

// Cal_AbsolutePosition: a point of the shown display to the whole desktop's 0..32767 (not
// cut to 16 bits: a point beyond the desktop maps above 32767). The total size is recomputed
// from the records first. False, logged, when the input must be dropped: the shown index is
// neither 100 nor a record, or the desktop is empty.
bool SrvCalAbsolutePosition(SrvInputView& view, uint16_t x, uint16_t y, int64_t* outX, int64_t* outY);

// The reports of AP_Mouse_Input, RP_Mouse_Input and Keyboard_Input; none (logged) for a
// payload too short or an input to drop.
std::optional<NXVDRBUS_APMOUSE_DATA> SrvApMouseReport(SrvInputView& view, std::span<const uint8_t> payload);
std::optional<NXVDRBUS_RPMOUSE_DATA> SrvRpMouseReport(std::span<const uint8_t> payload);
std::optional<NXVDRBUS_KEYBOARD_DATA> SrvKeyboardReport(std::span<const uint8_t> payload);

// Set_Touch_Disp for the touch's screen: 1 when the touch collection is bound to it.
using SrvTouchBinder = std::function<int(const VelmarTouchInput& touch)>;
// Multi_Touch_Input's report: the touch re-centred where the virtual display or a centred
// scaling asks for it, the binding (bind is called when *touchScreenIndex is 200 or another
// screen; a success stores the screen) and each contact mapped with MapTouchPoint. None
// (logged) when the touch is dropped: before Windows 7, a payload too short, a shown index that
// is neither 100 nor a record, a screen index that is no record, an empty reference size, or a
// failed binding.
std::optional<NXVDRBUS_TOUCH_DATA> SrvTouchReport(SrvInputView& view, std::span<const uint8_t> payload,
                                                  int* touchScreenIndex, const SrvTouchBinder& bind);

// Set_Touch_Disp: binds the touch collection to the monitor of the display named gdiName (the
// device entry of the touch's screen). Windows 8 and later bind by raw-input and monitor
// handles, earlier ones send the touch-device record and end "wisptis.exe". 1 when bound.
int SrvSetTouchDisp(intptr_t bus, const zelnor::platform::DisplaySnapshot& displays, const std::string& gdiName,
                    bool win8);

// The routines AP_Mouse_Input, RP_Mouse_Input, Keyboard_Input and Multi_Touch_Input: their
// report to the bus device (-1: none, the input is dropped with the routine's "Device not
// found" line); the bus's answer is ignored.
void SrvApMouseInput(intptr_t bus, SrvInputView& view, std::span<const uint8_t> payload);
void SrvRpMouseInput(intptr_t bus, std::span<const uint8_t> payload);
void SrvKeyboardInput(intptr_t bus, std::span<const uint8_t> payload);
void SrvMultiTouchInput(intptr_t bus, SrvInputView& view, std::span<const uint8_t> payload, int* touchScreenIndex,
                        const SrvTouchBinder& bind);
// SetNull_Keyboard_Input: every key up.
void SrvKeysUp(intptr_t bus);

// Open_BusDev: the first present bus interface, opened; -1 (logged) when it cannot be.
intptr_t SrvOpenBusDevice();
// Sends one report to the bus (result ignored by the routines; true when the bus took it).
bool SrvSendBusReport(intptr_t bus, uint32_t code, const void* report, uint32_t size);
template <typename Report>
bool SrvSendBusReport(intptr_t bus, uint32_t code, const Report& report) {
  return SrvSendBusReport(bus, code, &report, sizeof report);
}

// The lock keys (m_KeyLockState: caps, num, scroll, 0) from the kLock* bits now on. True when
// the tablet must be told: a toggle changed, or nothing was sent since START (*sent is then
// set).
bool SrvUpdateKeyLockState(std::array<uint8_t, 4>& state, int* sent, uint32_t lockBits);
// SRV_KEY_CHANGED with the state: 14 bytes.
std::vector<uint8_t> SrvKeyChangedPacket(const std::array<uint8_t, 4>& state);
