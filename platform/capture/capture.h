// Copies a rectangle of the desktop into a 32-bit B,G,R,x buffer, the pixels the display
// thread converts and encodes.
//
// Threads: one capturer per thread. A capturer is not shared; each has its own X connection,
// so display threads never wait on each other's copies.
//
// Ownership: the caller owns the capturer and the destination buffer; the capturer owns its X
// connection, shared-memory segment and image, all released when it is destroyed. A destination
// from AllocateFrameBuffer (frame_buffer.h) is filled by the X server directly; the capturer then
// keeps the server's attachment of a few such buffers until they are freed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace zelnor::platform {

// A rectangle on the X root window: a display's position relative to the primary plus the
// primary's root position (DisplaySnapshot::primaryRootX/Y).
struct CaptureRect {
  int32_t x = 0, y = 0;
  int32_t width = 0, height = 0;
  bool operator==(const CaptureRect&) const = default;
};

// Results of Capture; each tells the caller what to do next.
// Nothing copied this time; try the next frame.
inline constexpr int kCaptureRetry = -1;
// The capturer cannot go on (its X connection or its image is gone): destroy it and create
// another.
inline constexpr int kCaptureRecreate = -2;
// The rectangle is not (wholly) on the root window: the layout changed, read it again.
inline constexpr int kCaptureOutsideRoot = -3;
// Empty rectangle, null destination or one smaller than width * height * 4 bytes.
inline constexpr int kCaptureBadArgument = -4;

// What a capturer has cost so far; for tests and benchmarks.
struct CaptureStats {
  // Waits for an answer of the X server (a reply, or a sync).
  uint64_t roundTrips = 0;
  // Pixel bytes copied from the capturer's own image into destinations. A capture into a frame
  // buffer (frame_buffer.h) reads straight into it and copies none.
  uint64_t copiedBytes = 0;
};

class ScreenCapturer {
 public:
  virtual ~ScreenCapturer() = default;

  virtual CaptureStats Stats() const { return {}; }

  // Copies rootRect into dst: height rows top to bottom, width * 4 bytes apart, each pixel
  // blue, green, red and an unused byte. dstSize must be at least width * height * 4.
  // 0, or one of the kCapture* codes (dst is then undefined).
  virtual int Capture(const CaptureRect& rootRect, uint8_t* dst, size_t dstSize) = 0;
};

// For backends: checks the arguments of Capture against a root of rootWidth x rootHeight.
// 0, kCaptureBadArgument or kCaptureOutsideRoot (logged with fn).
int CheckCaptureArgs(const CaptureRect& rect, const uint8_t* dst, size_t dstSize,
                     int32_t rootWidth, int32_t rootHeight, const char* fn);

// ZELNOR_CAPTURE=real|sim (default real). Null when the real backend cannot reach the X
// server ($DISPLAY) or cannot read its pixel format.
std::unique_ptr<ScreenCapturer> CreateScreenCapturer();

// The X server named by display (null: $DISPLAY). With useShm false, or when the server has no
// MIT-SHM, every frame is read with a plain XGetImage (slower; logged once).
std::unique_ptr<ScreenCapturer> CreateXShmScreenCapturer(const char* display = nullptr,
                                                         bool useShm = true);

// Generated frames: frame n (counted per capturer from 0, one per successful Capture) has at
// root position (x, y) the pixel SimCapturePixel(n, x, y). The root is the box of the sim
// display model's attached displays (see display.h), or 32767 x 32767 while it has none.
std::unique_ptr<ScreenCapturer> CreateSimScreenCapturer();

// The sim's pixel as its four bytes B,G,R,x packed little-endian (B lowest).
uint32_t SimCapturePixel(uint32_t frame, int32_t rootX, int32_t rootY);

}  // namespace zelnor::platform
