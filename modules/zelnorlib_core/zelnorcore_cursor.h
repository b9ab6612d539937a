// The cursor thread: polls the PC's cursor and sends its position, kind and (for cursors other
// than the arrow and the I-beam) its image to every tablet that shows the display it is on.
//
// Threads: one cursor thread, started by ZelnorCore_Cursor_Init and stopped by
// ZelnorCore_Cursor_Cleanup (start-up, shutdown, sleep and wake call them, never at once). The
// thread reads the display list and the display records without the display lock and holds the
// client-list mutex only while copying the list and in ZelnorCore_Client_IsCursorOnClientDisplay.
// The geometry, bitmap and image functions are usable from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "cursor/cursor.h"
#include "svc_cursor.h"
#include "velmar/velmar_protocol.h"

struct _DISP_INFO;

// The packet buffer: the packet being built, header included.
inline constexpr size_t ZELNOR_CURSOR_PACKET_BYTES = 32000;
// Pixels of the drawn cursor and the bytes of its BMP file image.
inline constexpr int ZELNOR_CURSOR_IMAGE_SIZE = 32;
inline constexpr size_t ZELNOR_CURSOR_BMP_HEADER_BYTES = 54;
inline constexpr size_t ZELNOR_CURSOR_BMP_BYTES =
    ZELNOR_CURSOR_BMP_HEADER_BYTES + ZELNOR_CURSOR_IMAGE_SIZE * ZELNOR_CURSOR_IMAGE_SIZE * 4;
// The colour the cursor is drawn over; exactly this colour becomes transparent.
inline constexpr uint8_t ZELNOR_CURSOR_BACKGROUND = 242;

// VelmarCursorKind: the position of the handle among the standard cursors, then these.
inline constexpr uint32_t VELMAR_CURSOR_KIND_ARROW = 0;
inline constexpr uint32_t VELMAR_CURSOR_KIND_IBEAM = 1;
inline constexpr uint32_t VELMAR_CURSOR_KIND_WAIT = 2;
inline constexpr uint32_t VELMAR_CURSOR_KIND_NONE = 15;
inline constexpr uint32_t VELMAR_CURSOR_KIND_OTHER = 255;

#pragma pack(push, 1)
// Payload of VELMAR_DATA_CURSOR_INPUT_EX: this head, the PNG, one trailing byte (the header's
// length is PNG length + 18).
struct VelmarCursorImage {
  uint8_t inside;
  int32_t x, y;     // the image's top-left corner, relative to the tablet's display
  uint32_t kind;    // always 1
  uint32_t length;  // PNG bytes
};
static_assert(sizeof(VelmarCursorImage) == 17);
#pragma pack(pop)

// What a cursor read gives (the system's cursor information).
struct ZELNOR_CURSOR_INFO {
  uint32_t flags = 0;
  zelnor::platform::cursor::CursorHandle hCursor = 0;
  int32_t x = 0, y = 0;  // desktop position of the hot spot
};

// How long a poll waits for the service's answer.
inline constexpr uint32_t ZELNOR_CURSOR_SVC_WAIT_MS = 2000;

// Thread.
int ZelnorCore_Cursor_Init();  // 0
void ZelnorCore_Cursor_Cleanup();
void ZelnorCore_Cursor_FreeImages();
void ZelnorCore_Cursor_CaptureThread();
// A client became ready or connected: the thread, resting while there was none, looks again at
// once (through ZelnorCore_Client_NotifyReady).
void ZelnorCore_Cursor_WakeForClient();
bool ZelnorCore_Cursor_IsSecureDesktop();

// Reading the cursor: x, y are the image's top-left corner (the position less the hot spot when
// the hot spot is known). 0, or -100 when no cursor could be read.
int ZelnorCore_Cursor_GetPosition(int32_t* x, int32_t* y, uint32_t* kind);
// The secure desktop's cursor from the helper service: 1, or 0 on failure (also when it does
// not answer within ZELNOR_CURSOR_SVC_WAIT_MS).
int QVGetCursorInfo(ZELNOR_CURSOR_INFO* info);
uint32_t ZelnorCore_Cursor_GetCursorIndex(zelnor::platform::cursor::CursorHandle handle);
// payload: a VelmarCursorPosition whose kind is set.
void ZelnorCore_Cursor_AdjustHotSpot(uint8_t* payload);
// payload: room for a VelmarCursorImage head and ZELNOR_CURSOR_PACKET_BYTES - 10 - 18 bytes of PNG
// and the trailing byte. 0, or -1.
int ZelnorCore_Cursor_GetImage(uint8_t* payload, uint32_t kind);

// Bitmaps. The image of the given handle (the cursor of the last read) over the background as
// a 32 x 32, 32-bit BMP file image of ZELNOR_CURSOR_BMP_BYTES bytes: 0, or negative (out left
// as it was).
int ZelnorCore_Corsor_ConvertIconToBitmapoBitmap(zelnor::platform::cursor::CursorHandle handle, uint8_t* out);
// The same from an image a source gave.
int ZelnorCore_Cursor_DrawImageToBmp(const zelnor::platform::cursor::CursorImage& image, uint8_t* out,
                                     size_t outBytes);
// BITMAPINFOHEADER (40 bytes) of a bitmap: 0, or -1 for a bad size or depth.
int CreateBitmapInfoStruct(int32_t width, int32_t height, uint16_t planes, uint16_t bitsPerPixel,
                           uint8_t* header /* 40 bytes */);
// BMP file image to RGBA rows top down (width * height * 4 bytes into rgba, at most rgbaBytes):
// 0; -1 shorter than 54 bytes; 1 no "BM"; 2 depth other than 24 or 32; 3 too few pixel bytes
// (or rgba too small).
int decodeBMP(uint8_t* rgba, size_t rgbaBytes, uint32_t* width, uint32_t* height, const uint8_t* bmp,
              size_t bmpBytes);

// Geometry.
bool ZelnorCore_Client_IsCursorOnClientDisplay(int32_t x, int32_t y);
void ZelnorCore_Cursor_LogicalToPhysical(int32_t x, int32_t y, const std::shared_ptr<_DISP_INFO>& display,
                                         int32_t* outX, int32_t* outY);
// logical: test the logical rectangle instead of the display's own.
bool ZelnorCore_Cursor_IsInDisplay(int32_t x, int32_t y, const std::shared_ptr<_DISP_INFO>& display, bool logical);
