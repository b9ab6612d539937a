// The process's choice of capture backend.
#include "capture/capture.h"

#include <dbgout/dbgout.h>

#include "common/platform_env.h"

namespace zelnor::platform {

// Gives the caller a generated-frame or an X capturer, the latter null when the display cannot be
// used. The argument check is for the capturers themselves and returns at its first failed test.
std::unique_ptr<ScreenCapturer> CreateScreenCapturer() {
  if (ChooseBackend("CAPTURE") == Backend::Sim) {
    DBGOUT(DBG_DISP, DBG_TRACE, L"CreateScreenCapturer: generated frames");
    return CreateSimScreenCapturer();
  }
  auto c = CreateXShmScreenCapturer(nullptr, true);
  if (!c) DBGOUT(DBG_DISP, DBG_ERR, L"CreateScreenCapturer: no X display to capture");
  return c;
}

}  // namespace zelnor::platform

namespace zelnor::platform {

int CheckCaptureArgs(const CaptureRect& r, const uint8_t* dst, size_t dstSize, int32_t rootWidth,
                     int32_t rootHeight, const char* fn) {
  if (r.width <= 0 || r.height <= 0 || dst == nullptr) {
    DBGOUT(DBG_DISP, DBG_ERR, L"%S: bad capture, %dx%d into %p", fn, r.width, r.height, dst);
    return kCaptureBadArgument;
  }
  // Computed in 64 bits: 65536 x 65536 x 4 would wrap to 0 in 32 bits and accept a tiny buffer.
  const uint64_t need = uint64_t(r.width) * uint64_t(r.height) * 4u;
  if (dstSize < need) {
    DBGOUT(DBG_DISP, DBG_ERR, L"%S: buffer of %zu bytes for %dx%d", fn, dstSize,
           r.width, r.height);
    return kCaptureBadArgument;
  }
  // Ending exactly at the edge is allowed: on a root 1920 wide, x 1820 with width 100 passes and x
  // 1821 does not.
  if (r.x < 0 || r.y < 0 || int64_t(r.x) + r.width > rootWidth ||
      int64_t(r.y) + r.height > rootHeight) {
    DBGOUT(DBG_DISP, DBG_ERR, L"%S: %dx%d at %d,%d is outside the root of %dx%d", fn, r.width,
           r.height, r.x, r.y, rootWidth, rootHeight);
    return kCaptureOutsideRoot;
  }
  return 0;
}

}  // namespace zelnor::platform
