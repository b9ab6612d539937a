// Sim backend of capture: generated frames, so the display pipeline runs without an X server.
#include <dbgout/dbgout.h>

#include <algorithm>
#include <cstring>

#include "capture/capture.h"
#include "display/display.h"

namespace zelnor::platform {

uint32_t SimCapturePixel(uint32_t frame, int32_t rootX, int32_t rootY) {
  // Every channel moves with the frame, and neighbouring pixels, rows and 256-pixel tiles
  // differ, so a wrong offset, stride or frame shows in any byte compared.
  const uint32_t x = static_cast<uint32_t>(rootX), y = static_cast<uint32_t>(rootY);
  const uint32_t b = (x + frame) & 0xFF;
  const uint32_t g = (y + 2 * frame) & 0xFF;
  const uint32_t r = ((x >> 8) + ((y >> 8) << 4) + 3 * frame) & 0xFF;
  return b | (g << 8) | (r << 16);
}

namespace {

constexpr int32_t kSimRootMax = 32767;  // the largest X screen

class SimScreenCapturer final : public ScreenCapturer {
 public:
  int Capture(const CaptureRect& rect, uint8_t* dst, size_t dstSize) override {
    int32_t rootW = 0, rootH = 0;
    RootSize(&rootW, &rootH);
    int rc = CheckCaptureArgs(rect, dst, dstSize, rootW, rootH, "SimScreenCapturer::Capture");
    if (rc != 0) return rc;
    for (int32_t row = 0; row < rect.height; ++row) {
      uint8_t* out = dst + size_t(row) * size_t(rect.width) * 4;
      for (int32_t col = 0; col < rect.width; ++col, out += 4) {
        const uint32_t px = SimCapturePixel(frame_, rect.x + col, rect.y + row);
        out[0] = uint8_t(px), out[1] = uint8_t(px >> 8), out[2] = uint8_t(px >> 16);
        out[3] = 0;
      }
    }
    ++frame_;
    return 0;
  }

 private:
  static void RootSize(int32_t* w, int32_t* h) {
    const DisplaySnapshot model = GetSimDisplayModel();
    int64_t right = 0, bottom = 0;
    bool any = false;
    for (const DisplayAdapter& a : model.adapters) {
      if (!(a.stateFlags & kDisplayAttachedToDesktop)) continue;
      any = true;
      right = std::max<int64_t>(right, int64_t(model.primaryRootX) + a.mode.x + a.mode.width);
      bottom = std::max<int64_t>(bottom, int64_t(model.primaryRootY) + a.mode.y + a.mode.height);
    }
    *w = any ? int32_t(std::clamp<int64_t>(right, 0, kSimRootMax)) : kSimRootMax;
    *h = any ? int32_t(std::clamp<int64_t>(bottom, 0, kSimRootMax)) : kSimRootMax;
  }

  uint32_t frame_ = 0;
};

}  // namespace

std::unique_ptr<ScreenCapturer> CreateSimScreenCapturer() {
  return std::make_unique<SimScreenCapturer>();
}

}  // namespace zelnor::platform
