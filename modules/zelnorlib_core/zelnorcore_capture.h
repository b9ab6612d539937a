// Capture back-ends of a display: one frame at a time into the record's ScreenBuff as 32-bit
// pixels (blue, green, red, unused), top row first, Width * 4 bytes per row, and whether it
// differs from the previous frame.
//
// The back-end is chosen per frame: the helper service's copy while the secure desktop is shown,
// the screen copy for the total screen and before Windows 8, the display-only driver's frame
// buffer for that display on Windows 8 and later, otherwise ten screen copies after every reset,
// then desktop duplication.
//
// Every function here runs on the display's own thread, on that display's own buffers.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "zelnorcore_error.h"

struct _DISP_INFO;

// Capture results besides 0 and -1.
inline constexpr int ZELNOR_CAPTURE_UNCHANGED = ZELNOR_ERROR_SCREEN_UNCHANGED;

// Sets up the back-end of the record; screenBuff is the record's ScreenBuff. True when ready.
bool ZelnorCore_Display_CaptureInit(const std::shared_ptr<_DISP_INFO>& display, int bytesPerPixel,
                                    uint8_t*& screenBuff);
void ZelnorCore_Display_CaptureCleanup(const std::shared_ptr<_DISP_INFO>& display, uint8_t*& screenBuff);
// 0 changed (or change detection off), ZELNOR_CAPTURE_UNCHANGED, -1 failed.
int ZelnorCore_Display_Capture(size_t size, uint8_t* screenBuff, const std::shared_ptr<_DISP_INFO>& display);

// Waits until the display's picture may have changed: something was drawn on it since the
// back-end of the next frame took its last picture, wakeFd (-1: none) became readable, or `wait`
// passed. 0 when the next capture should run now (drawn, a layout change, or a failure the
// capture will meet and report); ZELNOR_CAPTURE_UNCHANGED on time-out or wake-up (wakeFd is not
// read); ZELNOR_ERROR_GENERAL at once when the back-end of the next frame says nothing of drawing
// (the service's copy, the driver's frame buffer) or has no X connection: the caller paces
// itself. Nothing is asked of the X server while nothing is drawn. The display's own thread,
// between captures.
int ZelnorCore_Display_WaitForChange(const std::shared_ptr<_DISP_INFO>& display, std::chrono::milliseconds wait,
                                     int wakeFd);

bool ZelnorCore_Display_GdiInit(const std::shared_ptr<_DISP_INFO>& display, int bytesPerPixel, uint8_t*& screenBuff);
bool ZelnorCore_Display_CopyDisplayBuff(const std::shared_ptr<_DISP_INFO>& display);
bool ZelnorCore_Display_CopyDriverFrameBuff(uint8_t* dst, const std::shared_ptr<_DISP_INFO>& display);
bool ZelnorCore_Display_Iskdod(const std::shared_ptr<_DISP_INFO>& display);

// The secure desktop's picture from the helper service. True when the pixels were delivered.
bool QVSvcCopyScreenBuff(uint8_t* dst, int32_t x, int32_t y, int32_t width, int32_t height);

// Desktop duplication library (Windows 8 and later): on X, the display service's outputs at
// their places on the root, watched for drawing (DAMAGE) and read with MIT-SHM. Any thread;
// copies of one output are serialised, different outputs never wait on each other.
extern "C" {
int NXVDRDxgiInit();    // 0; the outputs are read on first use
int NXVDRDxgiDeInit();  // closes every output's X connections
// rect: left, top, right, bottom inside the output named by deviceName (\\.\DISPLAYn); dst
// holds (right - left) * (bottom - top) * 4 bytes. HRESULT: 0 with the picture in dst when the
// area was drawn on since the last picture of that output (the first call, and the first after
// the outputs were read again, always give one); NXVDRDXGI_WAIT_TIMEOUT when nothing was drawn
// within about a frame (dst untouched); 0x887A0002 for an unknown output; 0x80070057 for a bad
// argument or a rectangle outside the output; 0x887A0026 when the layout changed or the X
// connection was lost (read the outputs again); 0x80004005 otherwise.
int32_t NXVDRDxgiGetOutputBits(uint8_t* dst, const int32_t* rect, const char16_t* deviceName);
// Reads the outputs again (any flag); 0, or -1 when the display service cannot be asked.
int NXVDRDxgiUpdateDisplayOutputs(int32_t flag);
}
// The duplication stand-in's own wait, for ZelnorCore_Display_WaitForChange: until the area of
// the output (rect and deviceName as for NXVDRDxgiGetOutputBits) is drawn on since its last
// picture, wakeFd becomes readable or `wait` passes. 0 when the next NXVDRDxgiGetOutputBits
// should run now, NXVDRDXGI_WAIT_TIMEOUT on time-out or wake-up.
int32_t ZelnorCore_DxgiWaitForOutputChange(const int32_t* rect, const char16_t* deviceName,
                                           std::chrono::milliseconds wait, int wakeFd);
inline constexpr int32_t NXVDRDXGI_WAIT_TIMEOUT = static_cast<int32_t>(0x887A0027u);
