// Input injection: the tablet's keyboard, mouse and touch payloads become reports of the
// virtual HID bus (include/nxvdrbus/nxvdrbus.h), the touch digitizer is bound to the monitor
// the tablet shows, and the tablets hear about the PC's lock keys.
//
// The four handlers run on the network thread that received the packet, inside the
// processing lock and with Global.DisplayLock held; they read the display list without its
// own lock taken first. The payload stays the caller's and has at least the handler's size
// (the processor drops shorter ones). No handler reports a failure: a failure is a log line
// and the input is dropped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include <nxvdrbus/nxvdrbus.h>

#include "hid_reports.h"

#include "zelnorcore_fwd.h"

// m_usPreIndex while the digitizer is bound to no display.
inline constexpr uint16_t ZELNOR_HID_UNBOUND_INDEX = 200;

// Resets the HID state (the next touch binds the digitizer) and registers for the keyboard's
// lock keys on the hidden window. Always 0.
int ZelnorCore_HID_Init();

int ZelnorCore_HID_Keyboard_Input(const uint8_t* payload /* 10 bytes */);
int ZelnorCore_HID_AP_Mouse(const std::shared_ptr<_DISP_INFO>& display, const uint8_t* payload /* 6 bytes */);
int ZelnorCore_HID_RP_Mouse(const std::shared_ptr<_DISP_INFO>& display, const uint8_t* payload /* 5 bytes */);
int ZelnorCore_HID_PC_TOUCH(const uint8_t* payload /* 15 bytes */, const ClientPtr& client);

// Tells every CONNECTED tablet the state of Caps, Num and Scroll Lock as they are now. Any
// thread; holds the client-list mutex only while copying the list. 0, or -10 when the packet
// cannot be allocated.
int ZelnorCore_HID_SendNotification();

// Types a fixed sequence of keys through the keyboard handler.
void TestInput();

// The digitizer's bound display index (ZELNOR_HID_UNBOUND_INDEX: none).
uint16_t ZelnorCore_HID_PreIndex();

// For measurements: called on the handler's thread with each absolute-mouse report just before
// it goes to the bus. Null (the default): not called.
using ZelnorHidApMouseCallback = void (*)(const NXVDRBUS_APMOUSE_DATA& report);
void ZelnorCore_HID_SetApMouseCallback(ZelnorHidApMouseCallback callback);

// Left-top corner of the virtual desktop: the smallest PositionX and PositionY among the
// displays. The list version is for a caller that has the list; the other takes the list mutex.
void ZelnorCore_HID_GetMostLeftTop(const std::vector<std::shared_ptr<_DISP_INFO>>& displays, int16_t* x,
                                   int16_t* y);
void ZelnorCore_HID_GetMostLeftTopFromDisplays(int16_t* x, int16_t* y);

// Maps one contact from display pixels to the digitizer's 0..32767 (rotated on a portrait
// display). Unchanged when the display cannot be found.
void ZelnorCore_HID_Cal_AbsolutePosition_MT(uint16_t* x, uint16_t* y, uint16_t screenIndex, const ClientPtr& client);
// Binds the digitizer to the display the touch is on. Nonzero: bound.
int ZelnorCore_HID_Set_Touch_Disp(const VelmarTouchInput& touch, const ClientPtr& client);

// The monitor interface path of the display named deviceName (\\.\DISPLAYn) into out
// (512 characters). 1 when the display has a connected output, 0 otherwise.
int QVGetAttachedMonitorDeviceInterfaceStr(const char16_t* deviceName, char16_t* out);
// "20-" and the touch collection's interface path, lower case, into out (count characters
// with the terminator). 1 when found.
int ZelnorCore_HID_QVGetTouchDeviceInterfaceStr(char16_t* out, size_t count);
// The raw-input handle of the touch collection, or 0.
uint64_t ZelnorCore_HID_QVGetTouchDeviceHandle();
// A handle for the monitor of the display named deviceName, or 0 when it has no output.
intptr_t ZelnorCore_HID_QVGetMonitorDeviceHandle(const char16_t* deviceName);
// Maps the touch device to a monitor (the Windows 8 way): the bus host takes the monitor
// from record. 1 when mapped.
int ZelnorCore_HID_MapTouchToMonitor(uint64_t rawInputHandle, intptr_t monitor, const NXVDRBUS_TOUCH_DEVICE& record);
// Ends every process of this user whose executable name contains "wisptis.exe".
void ZelnorCore_HID_QVCloseProcess();
