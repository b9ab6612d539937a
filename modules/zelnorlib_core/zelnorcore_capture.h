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

#include <cstddef>
#include <cstdint>
#include <memory>

struct _DISP_INFO;

// Capture results besides 0 and -1.
inline constexpr int ZELNOR_CAPTURE_UNCHANGED = -126;

// Sets up the back-end of the record; screenBuff is the record's ScreenBuff. True when ready.
bool ZelnorCore_Display_CaptureInit(const std::shared_ptr<_DISP_INFO>& display, int bytesPerPixel,
                                    uint8_t*& screenBuff);
void ZelnorCore_Display_CaptureCleanup(const std::shared_ptr<_DISP_INFO>& display, uint8_t*& screenBuff);
// 0 changed (or change detection off), ZELNOR_CAPTURE_UNCHANGED, -1 failed.
int ZelnorCore_Display_Capture(size_t size, uint8_t* screenBuff, const std::shared_ptr<_DISP_INFO>& display);

bool ZelnorCore_Display_GdiInit(const std::shared_ptr<_DISP_INFO>& display, int bytesPerPixel, uint8_t*& screenBuff);
bool ZelnorCore_Display_CopyDisplayBuff(const std::shared_ptr<_DISP_INFO>& display);
bool ZelnorCore_Display_CopyDriverFrameBuff(uint8_t* dst, const std::shared_ptr<_DISP_INFO>& display);
bool ZelnorCore_Display_Iskdod(const std::shared_ptr<_DISP_INFO>& display);

// The secure desktop's picture from the helper service. True when the pixels were delivered.
bool QVSvcCopyScreenBuff(uint8_t* dst, int32_t x, int32_t y, int32_t width, int32_t height);

// Desktop duplication library (Windows 8 and later).
extern "C" {
int NXVDRDxgiInit();
int NXVDRDxgiDeInit();
// HRESULT: 0 with the picture in dst, NXVDRDXGI_WAIT_TIMEOUT when nothing new arrived (dst
// untouched), another negative value on failure.
int32_t NXVDRDxgiGetOutputBits(uint8_t* dst, const int32_t* rect, const char16_t* deviceName);
int NXVDRDxgiUpdateDisplayOutputs(int32_t flag);
}
inline constexpr int32_t NXVDRDXGI_WAIT_TIMEOUT = static_cast<int32_t>(0x887A0027u);

// Virtual display control library: the display-only driver's frame buffer in this process, 0
// when it cannot be mapped.
extern "C" uintptr_t NXVDRDispMapScreenBuff_KDOD(intptr_t handle);
