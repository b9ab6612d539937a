// A rectangle of the desktop copied only when it changed: the desktop-duplication stand-in's
// source of pictures. The X server tells which parts of the root were drawn on (DAMAGE); the
// pixels are read as the screen copy reads them (MIT-SHM).
//
// Threads: one caller at a time per capturer; each capturer has its own X connection, so
// capturers of different displays never wait on each other.
//
// Ownership: the caller owns the capturer and the destination; the capturer owns its X
// connection, its damage object and its image, all released when it is destroyed.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "capture/capture.h"

namespace zelnor::platform {

// Nothing in the rectangle was drawn on within the wait; dst is untouched.
inline constexpr int kCaptureNoChange = -5;

class DamageCapturer {
 public:
  virtual ~DamageCapturer() = default;

  // Copies rootRect into dst (the layout of ScreenCapturer::Capture) when it was drawn on since
  // the last successful copy of the same rectangle, waiting up to `wait` for that to happen.
  // The first copy, the first of a new rectangle and the first after Invalidate always copy.
  // 0, kCaptureNoChange, or a kCapture* code of capture.h (dst is then undefined, and the next
  // call copies whatever the damage). Once the layout of the displays changed, every call answers
  // kCaptureOutsideRoot until Invalidate: the rectangle must be worked out again.
  virtual int CaptureIfChanged(const CaptureRect& rootRect, uint8_t* dst, size_t dstSize,
                               std::chrono::milliseconds wait) = 0;

  // Waits until something is drawn inside rootRect since the last copy, wakeFd (-1: none) becomes
  // readable, or `wait` passes. 0 when drawn (the next CaptureIfChanged copies), kCaptureNoChange
  // on time-out or wake-up (wakeFd is not read), or kCapture* (kCaptureRecreate when the
  // connection is lost, kCaptureOutsideRoot after a layout change). rootRect is the rectangle of
  // the copies: another one is a new rectangle, whose first copy always copies, so the wait
  // answers 0 at once. Nothing is asked of the X server while nothing is drawn.
  virtual int WaitForChange(const CaptureRect& rootRect, std::chrono::milliseconds wait, int wakeFd) = 0;

  // The next call copies whatever the damage; a layout change is forgotten.
  virtual void Invalidate() = 0;

  virtual CaptureStats Stats() const { return {}; }
};

// ZELNOR_CAPTURE=real|sim (default real). The sim copies generated frames (see capture.h), every
// call a new one. Null when the real backend cannot reach the X server ($DISPLAY) or the server
// lacks DAMAGE or XFIXES.
std::unique_ptr<DamageCapturer> CreateDamageCapturer();

// The X server named by display (null: $DISPLAY).
std::unique_ptr<DamageCapturer> CreateXDamageCapturer(const char* display = nullptr);

}  // namespace zelnor::platform
