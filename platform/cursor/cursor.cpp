// Cursor handles by X cursor name, the fitting of large images, and the process's choice of
// cursor backend.
#include "cursor/cursor.h"

#include <dbgout/dbgout.h>

#include <cstring>

#include "common/platform_env.h"

namespace zelnor::platform::cursor {

CursorHandle CursorHandleForName(const char* name) {
  if (name != nullptr) {
    // Names match exactly, case included. Several may share an index: "watch" and "wait" both give
    // 2, the handle 0x10007.
    for (const CursorName& n : kStandardCursorNames) {
      if (std::strcmp(n.name, name) == 0) return kStandardCursorHandles[n.index];
    }
  }
  return kCustomCursorHandleBase;
}

int StandardCursorIndex(CursorHandle handle) {
  for (int i = 0; i < kStandardCursorCount; ++i) {
    if (kStandardCursorHandles[i] == handle) return i;
  }
  // The null handle and custom handles end here too, so test the result before using it as an
  // index.
  return -1;
}

CursorImage FitCursorImage(int width, int height, int xhot, int yhot,
                           const std::vector<unsigned long>& pixels) {
  CursorImage img;
  // Too few pixels or an empty size gives an image of 0 x 0 without pixels; surplus pixels are
  // ignored.
  if (width <= 0 || height <= 0 || pixels.size() < size_t(width) * size_t(height)) return img;
  // Each side is limited on its own, so the proportions can change: 64 x 16 becomes 32 x 16.
  const int w = width > kMaxCursorImageSize ? kMaxCursorImageSize : width;
  const int h = height > kMaxCursorImageSize ? kMaxCursorImageSize : height;
  img.width = w;
  img.height = h;
  // The hot spot scales with its dimension; it stays inside the image.
  img.xhot = int(int64_t(xhot) * w / width);
  img.yhot = int(int64_t(yhot) * h / height);
  // A hot spot given outside the source would scale to a point outside the target, so it is moved
  // to the nearest edge.
  if (img.xhot < 0) img.xhot = 0;
  if (img.yhot < 0) img.yhot = 0;
  if (img.xhot >= w) img.xhot = w - 1;
  if (img.yhot >= h) img.yhot = h - 1;
  if (w == width && h == height) {
    img.pixels.assign(pixels.begin(), pixels.begin() + size_t(width) * size_t(height));
    // unsigned long may have 64 bits; those above the ARGB value are cleared, as the scaled path
    // below also leaves them zero.
    for (unsigned long& p : img.pixels) p &= 0xFFFFFFFFul;
    return img;
  }
  // Box filter: each target pixel is the mean of the source pixels it covers. Premultiplied
  // values average correctly channel by channel.
  img.pixels.resize(size_t(w) * size_t(h));
  for (int ty = 0; ty < h; ++ty) {
    // Each box ends where the next begins, so every source row is used once. From 48 to 32 rows,
    // targets 0, 1 and 2 take rows 0, 1 to 2, and 3.
    const int y0 = int(int64_t(ty) * height / h);
    int y1 = int(int64_t(ty + 1) * height / h);
    if (y1 <= y0) y1 = y0 + 1;
    for (int tx = 0; tx < w; ++tx) {
      const int x0 = int(int64_t(tx) * width / w);
      int x1 = int(int64_t(tx + 1) * width / w);
      if (x1 <= x0) x1 = x0 + 1;
      uint64_t sum[4] = {0, 0, 0, 0};
      for (int y = y0; y < y1; ++y) {
        for (int x = x0; x < x1; ++x) {
          const unsigned long p = pixels[size_t(y) * size_t(width) + size_t(x)];
          for (int c = 0; c < 4; ++c) sum[c] += (p >> (8 * c)) & 0xFF;
        }
      }
      const uint64_t n = uint64_t(y1 - y0) * uint64_t(x1 - x0);
      unsigned long out = 0;
      // Adding n / 2 rounds to the nearest value: 10 and 11 give (21 + 1) / 2 = 11. A mean of
      // bytes stays within 255, so no channel spills into the next.
      for (int c = 0; c < 4; ++c) out |= static_cast<unsigned long>((sum[c] + n / 2) / n) << (8 * c);
      img.pixels[size_t(ty) * size_t(w) + size_t(tx)] = out;
    }
  }
  return img;
}

std::unique_ptr<CursorSource> CreateCursorSource() {
  if (ChooseBackend("CURSOR") == Backend::Sim) {
    DBGOUT(DBG_CURSOR, DBG_TRACE, L"CreateCursorSource: simulated cursor");
    return CreateSimCursorSource();
  }
  // A failure is handed on as null, with no fall back to the simulated cursor, so the caller must
  // check the result.
  auto s = CreateXfixesCursorSource(nullptr);
  if (!s) DBGOUT(DBG_CURSOR, DBG_ERR, L"CreateCursorSource: no X display with XFIXES");
  return s;
}

}  // namespace zelnor::platform::cursor
