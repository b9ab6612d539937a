// The core's hidden window: the thread that serves its event loop, the window procedure, and
// the check of the virtual display driver at the end of start-up.
#pragma once

#include <atomic>
#include <cstdint>

// The window's thread: creates the window, publishes its handle in *windowHandle and serves
// its event loop until the window is closed.
void ZelnorCore_MsgLoop(void* moduleInstance, std::atomic<uintptr_t>* windowHandle);
// Closes the window; back once its procedure has seen the close, or after 500 ms.
void ZelnorCore_DestroyMsgWnd();
// At the end of start-up: tells the tray program when the virtual display cannot be used.
void ZelnorCore_CheckWDDM();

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
