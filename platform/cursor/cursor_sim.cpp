// Simulated cursor: one scripted model per process, read by every sim source.
#include <dbgout/dbgout.h>

#include <mutex>

#include "cursor/cursor.h"

namespace zelnor::platform::cursor {

namespace {

// Setters script a process-wide model under one mutex, and a source's Read copies that model, fits
// its image and derives the handle, flags and root position. The fitted image stays in the source,
// where Hotspot and Image find it. A setter's change therefore reaches those two only after that
// source's next successful Read, and before the first one they return kCursorNoImage.
struct SimModel {
  int32_t x = 0, y = 0;
  int32_t primaryRootX = 0, primaryRootY = 0;
  CursorHandle handle = kStandardCursorHandles[0];
  int xhot = 0, yhot = 0;
  int width = 12, height = 19;
  std::vector<unsigned long> pixels = std::vector<unsigned long>(12 * 19, 0xFF000000ul);
  bool fails = false;
  uint64_t reads = 0;
};

std::mutex g_mu;  // leaf
SimModel g_model;

bool FullyTransparent(const CursorImage& img) {
  for (unsigned long p : img.pixels) {
    if ((p & 0xFF000000ul) != 0) return false;
  }
  // An image with no pixels also ends here and counts as transparent.
  return true;
}

class SimCursorSource : public CursorSource {
 public:
  int Read(CursorState* out) override {
    if (!out) return kCursorBadArgument;
    SimModel m;
    {
      std::lock_guard<std::mutex> lock(g_mu);
      // Counted before the failure check, so scripted failures count as well; a null out does not.
      ++g_model.reads;
      if (g_model.fails) return kCursorError;
      // Copying the whole model under the lock keeps position, offset and pixels consistent, and
      // leaves the fitting outside it.
      m = g_model;
    }
    CursorImage img = FitCursorImage(m.width, m.height, m.xhot, m.yhot, m.pixels);
    const bool transparent = FullyTransparent(img);
    CursorState s;
    // Transparency overrides the handle only in this result; the model keeps its own, which
    // returns with the next opaque image.
    s.handle = transparent ? kNullCursorHandle : m.handle;
    s.flags = s.handle == kNullCursorHandle ? 0 : kCursorShowing;
    s.x = m.x;
    s.y = m.y;
    s.primaryRootX = m.primaryRootX;
    s.primaryRootY = m.primaryRootY;
    // With x 100 and a primary offset of 1024, rootX is 1124.
    s.rootX = m.x + m.primaryRootX;
    s.rootY = m.y + m.primaryRootY;
    // g_mu is already released, so the two locks are never held together. A failed read returns
    // earlier and keeps the previous shape.
    std::lock_guard<std::mutex> lock(mu_);
    image_ = std::move(img);
    haveImage_ = true;
    *out = s;
    return 0;
  }

  int Hotspot(int* xhot, int* yhot) override {
    if (!xhot || !yhot) return kCursorBadArgument;
    std::lock_guard<std::mutex> lock(mu_);
    if (!haveImage_) return kCursorNoImage;
    *xhot = image_.xhot;
    *yhot = image_.yhot;
    return 0;
  }

  int Image(CursorImage* out) override {
    if (!out) return kCursorBadArgument;
    std::lock_guard<std::mutex> lock(mu_);
    if (!haveImage_) return kCursorNoImage;
    *out = image_;
    return 0;
  }

 private:
  std::mutex mu_;  // leaf; the shape of the last Read
  CursorImage image_;
  bool haveImage_ = false;
};

}  // namespace

std::unique_ptr<CursorSource> CreateSimCursorSource() { return std::make_unique<SimCursorSource>(); }

void SetSimCursorPosition(int32_t x, int32_t y) {
  std::lock_guard<std::mutex> lock(g_mu);
  g_model.x = x;
  g_model.y = y;
}

void SetSimPrimaryRootOffset(int32_t x, int32_t y) {
  std::lock_guard<std::mutex> lock(g_mu);
  g_model.primaryRootX = x;
  g_model.primaryRootY = y;
}

void SetSimCursorName(const std::string& name) {
  // An unknown name gives kCustomCursorHandleBase.
  const CursorHandle h = CursorHandleForName(name.c_str());
  std::lock_guard<std::mutex> lock(g_mu);
  g_model.handle = h;
}

void SetSimCursorHandle(CursorHandle handle) {
  std::lock_guard<std::mutex> lock(g_mu);
  g_model.handle = handle;
}

void SetSimCursorHotspot(int xhot, int yhot) {
  std::lock_guard<std::mutex> lock(g_mu);
  g_model.xhot = xhot;
  g_model.yhot = yhot;
}

void SetSimCursorImage(int width, int height, const std::vector<unsigned long>& pixels) {
  // Widening before the multiplication avoids int overflow. Rejected input leaves the model
  // unchanged.
  if (width <= 0 || height <= 0 || pixels.size() < size_t(width) * size_t(height)) {
    DBGOUT(DBG_CURSOR, DBG_ERR, L"SetSimCursorImage: %d x %d with %zu pixels", width, height, pixels.size());
    return;
  }
  std::lock_guard<std::mutex> lock(g_mu);
  g_model.width = width;
  g_model.height = height;
  g_model.pixels = pixels;
}

void SetSimCursorReadFails(bool fails) {
  std::lock_guard<std::mutex> lock(g_mu);
  g_model.fails = fails;
}

uint64_t SimCursorReadCount() {
  std::lock_guard<std::mutex> lock(g_mu);
  return g_model.reads;
}

void ResetSimCursor() {
  std::lock_guard<std::mutex> lock(g_mu);
  // Also clears the failure switch and read count; existing sources keep their last image.
  g_model = SimModel{};
}

}  // namespace zelnor::platform::cursor
