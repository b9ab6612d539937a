// The core's hidden window: the thread that serves its event loop, the window procedure, and
// the check of the virtual display driver at the end of start-up. ZelnorCore_MsgLoop,
// ZelnorCore_DestroyMsgWnd and ZelnorCore_CheckWDDM are declared in zelnorcore.h.
#pragma once

#include <cstdint>

#include "zelnorcore.h"

// The window procedure. Runs on the event loop's thread only; window is the handle published
// in Global.MsgWnd. Always 0 (the loop ignores the result).
intptr_t WndProc(uintptr_t window, uint32_t msg, uintptr_t wParam, intptr_t lParam);

// Posts a message to the hidden window from any thread. 0, or negative: -ESHUTDOWN while
// there is no window (not created yet, closing or closed), -ENOMEM.
int ZelnorCore_PostMsgWnd(uint32_t msg, uintptr_t wParam, intptr_t lParam);
// Switches the hidden window's USB feed on: 0, or negative when no udev monitor can be had.
// Before the window exists it is switched on as soon as it does.
int ZelnorCore_MsgWnd_WatchUsb();

// True while the hidden window's event loop follows the X server's display changes itself.
bool ZelnorCore_MsgWnd_WatchesDisplayChanges();
