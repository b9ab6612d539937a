// Capture back-ends of a display: the screen copy, the display-only driver's frame buffer, the
// desktop duplication stand-in and the helper service's copy of the secure desktop.
//
// The screen copy's "device contexts" are the record's ScreenCapturer (one X connection per
// display thread) and its "DIB section" is ScreenCopyBuff, which ScreenBuff points into.
// Opening the input desktop and switching the thread to it have no meaning on X: there is one
// desktop, so there is no handle to open, switch to or leak.
#include "zelnorcore_capture.h"

#include <cstring>
#include <mutex>
#include <new>
#include <string>

#include "dbgout/dbgout.h"
#include "display/display.h"
#include "zelnorcore.h"
#include "zelnorcore_bufferpool.h"
#include "zelnorcore_display.h"
#include "zelnorcore_global.h"

using zelnor::platform::CaptureRect;
using zelnor::platform::ScreenCapturer;

namespace {

constexpr int32_t kKdodSide = 2560;
constexpr size_t kKdodRowBytes = size_t(kKdodSide) * 4;
constexpr size_t kKdodBuffSize = size_t(kKdodSide) * kKdodSide * 4;  // 26,214,400
constexpr int kGdiFramesBeforeDxgi = 10;
constexpr int32_t kHresultFail = static_cast<int32_t>(0x80004005u);  // E_FAIL
constexpr char kKdodId[] = "ACPI\\NXVDRKDOD";

std::string NarrowAscii(const char16_t* text, size_t max) {
  std::string out;
  for (size_t i = 0; i < max && text[i] != u'\0'; ++i) out += text[i] < 0x80 ? char(text[i]) : '?';
  return out;
}

bool IsWin8OrLater() { return verifyOsVersionOrGreater(2); }

// Record positions are relative to the primary's top-left; the X root is not. The offset is read
// once per set-up: a layout change rebuilds the display list, and with it every record.
class RootCapturer final : public ScreenCapturer {
 public:
  RootCapturer(std::unique_ptr<ScreenCapturer> inner, int32_t rootX, int32_t rootY)
      : inner_(std::move(inner)), rootX_(rootX), rootY_(rootY) {}

  int Capture(const CaptureRect& rect, uint8_t* dst, size_t dstSize) override {
    if (!inner_) inner_ = zelnor::platform::CreateScreenCapturer();
    if (!inner_) return zelnor::platform::kCaptureRecreate;
    const CaptureRect root{rect.x + rootX_, rect.y + rootY_, rect.width, rect.height};
    const int rc = inner_->Capture(root, dst, dstSize);
    // A capturer that lost its X connection or image is replaced on the next copy.
    if (rc == zelnor::platform::kCaptureRecreate) inner_.reset();
    return rc;
  }

 private:
  std::unique_ptr<ScreenCapturer> inner_;
  const int32_t rootX_, rootY_;
};

// Where the primary's top-left is on the X root; false when the display service cannot say.
bool PrimaryRootOrigin(int32_t* x, int32_t* y) {
  zelnor::platform::DisplaySnapshot snapshot;
  {
    std::lock_guard<RankedMutex> lock(Global.DisplayProviderMutex);
    if (!Global.DisplayProvider || Global.DisplayProvider->Snapshot(&snapshot) != 0) return false;
  }
  *x = snapshot.primaryRootX;
  *y = snapshot.primaryRootY;
  return true;
}

}  // namespace

bool ZelnorCore_Display_Iskdod(const std::shared_ptr<_DISP_INFO>& display) {
  if (!display) {
    DBGOUT(DBG_DISP, DBG_ERR, L"DispInfo NULL.");
    return false;
  }
  // The name's bytes with every zero byte dropped, as a narrow string.
  std::string narrow;
  const auto* bytes = reinterpret_cast<const uint8_t*>(display->MonitorName);
  for (size_t i = 0; i < sizeof(display->MonitorName); ++i) {
    if (bytes[i] != 0) narrow += char(bytes[i]);
  }
  return narrow.find(kKdodId) != std::string::npos;
}

bool ZelnorCore_Display_GdiInit(const std::shared_ptr<_DISP_INFO>& display, int bytesPerPixel,
                                uint8_t*& screenBuff) {
  int32_t rootX = 0, rootY = 0;
  auto capturer = zelnor::platform::CreateScreenCapturer();
  if (!capturer) {
    DBGOUT(DBG_DISP, DBG_ERR, L"failed to get device context on desktop window. Monitorindex %d",
           display->MonitorIndex);
    return false;
  }
  if (!PrimaryRootOrigin(&rootX, &rootY)) {
    DBGOUT(DBG_DISP, DBG_ERR, L"the primary display's place on the X root is unknown. Monitorindex %d",
           display->MonitorIndex);
    DBGOUT(DBG_DISP, DBG_ERR, L"failed to create compatible device context. Monitorindex %d",
           display->MonitorIndex);
    return false;
  }
  // Only 32-bit pixels are produced; a zero-sized section cannot be made.
  const size_t size = size_t(display->Width) * display->Height * 4;
  std::unique_ptr<uint8_t[]> pixels;
  if (bytesPerPixel == 4 && size != 0) pixels.reset(new (std::nothrow) uint8_t[size]());
  if (!pixels) {
    DBGOUT(DBG_DISP, DBG_ERR, L"failed to create device independant bitmap. Monitorindex %d",
           display->MonitorIndex);
    return false;
  }
  display->ScreenCapturer = std::make_unique<RootCapturer>(std::move(capturer), rootX, rootY);
  display->ScreenCopyBuff = std::move(pixels);
  screenBuff = display->ScreenCopyBuff.get();
  return true;
}

bool ZelnorCore_Display_CaptureInit(const std::shared_ptr<_DISP_INFO>& display, int bytesPerPixel,
                                    uint8_t*& screenBuff) {
  const bool win8 = IsWin8OrLater();
  if (win8 && ZelnorCore_Display_Iskdod(display)) {
    // A failed allocation keeps the set-up; each capture then fails on the null buffer.
    if (screenBuff == nullptr) screenBuff = BufferPool::malloc(kKdodBuffSize);
    display->KdodScreenBuff = reinterpret_cast<uint8_t*>(NXVDRDispMapScreenBuff_KDOD(Global.DeviceHandle));
    if (display->KdodScreenBuff == nullptr) {
      DBGOUT(DBG_DISP, DBG_ERR, L"NXVDRDispMapScreenBuff_KDOD error. Monitorindex %d", display->MonitorIndex);
      return false;
    }
    return true;
  }
  if (win8) {
    DBGOUT(DBG_DISP, DBG_TRACE, L"This is not KDOD Monitor. MonitorName : %S, MonitorIndex : %d",
           NarrowAscii(display->MonitorName, ZELNOR_MONITOR_NAME_CHARS).c_str(), display->MonitorIndex);
  }
  const bool ok = ZelnorCore_Display_GdiInit(display, bytesPerPixel, screenBuff);
  if (!ok || screenBuff == nullptr) {
    DBGOUT(DBG_DISP, DBG_ERR, L"QVVirtGdiInitialize error, fRet: %d, Monitorindex %d", ok ? 1 : 0,
           display->MonitorIndex);
    return false;
  }
  return true;
}

void ZelnorCore_Display_CaptureCleanup(const std::shared_ptr<_DISP_INFO>& display, uint8_t*& screenBuff) {
  if (IsWin8OrLater() && !ZelnorCore_Display_Iskdod(display)) {
    DBGOUT(DBG_DISP, DBG_TRACE, L"This is not KDOD Monitor. MonitorName : %S, MonitorIndex : %d",
           NarrowAscii(display->MonitorName, ZELNOR_MONITOR_NAME_CHARS).c_str(), display->MonitorIndex);
  }
  // What is released follows what was set up, not the version asked again now: a buffer from
  // the pool is never freed as a section's memory, nor the other way round.
  if (screenBuff != nullptr && screenBuff != display->ScreenCopyBuff.get()) BufferPool::free(screenBuff);
  screenBuff = nullptr;
  display->ScreenCapturer.reset();
  display->ScreenCopyBuff.reset();
  display->PrevScreenBuff.reset();
}

bool ZelnorCore_Display_CopyDisplayBuff(const std::shared_ptr<_DISP_INFO>& display) {
  uint8_t cursorOption;
  {
    std::lock_guard<RankedMutex> lock(Global.UserSettingMutex);
    cursorOption = Global.UserSetting.CursorOption;
  }
  // 1: plain copy; 0: the copy with layered windows, which on X is the same copy.
  if (cursorOption != 0 && cursorOption != 1) {
    DBGOUT(DBG_DISP, DBG_ERR, L"[ZelnorCore_Display_CopyDisplayBuff] failed to setting CursorOption = %d. Monitorindex %d",
           cursorOption, display->MonitorIndex);
    return false;
  }
  const size_t size = size_t(display->Width) * display->Height * 4;
  if (!display->ScreenCapturer || !display->ScreenCopyBuff ||
      display->ScreenCapturer->Capture({display->PositionX, display->PositionY, display->Width, display->Height},
                                       display->ScreenCopyBuff.get(), size) != 0) {
    DBGOUT(DBG_DISP, DBG_ERR, L"ZelnorCore_Display_GdiBlt failed.");
    return false;
  }
  return true;
}

bool ZelnorCore_Display_CopyDriverFrameBuff(uint8_t* dst, const std::shared_ptr<_DISP_INFO>& display) {
  const int32_t w = display->Width, h = display->Height;
  // The driver's buffer is 2560 x 2560: a larger picture does not fit, and reading it would go
  // past the mapping.
  if (dst == nullptr || display->KdodScreenBuff == nullptr || w > kKdodSide || h > kKdodSide) {
    DBGOUT(DBG_DISP, DBG_ERR, L"frame buffer of %dx%d at %p refused. Monitorindex %d", w, h,
           static_cast<void*>(display->KdodScreenBuff), display->MonitorIndex);
    return false;
  }
  const uint8_t* src =
      display->KdodScreenBuff + (size_t(kKdodSide / 2 - h / 2) * kKdodSide + size_t(kKdodSide / 2 - w / 2)) * 4;
  const size_t rowBytes = size_t(w) * 4;
  for (int32_t row = 0; row < h; ++row) {
    std::memcpy(dst + size_t(row) * rowBytes, src + size_t(row) * kKdodRowBytes, rowBytes);
  }
  return true;
}

int ZelnorCore_Display_Capture(size_t size, uint8_t* screenBuff, const std::shared_ptr<_DISP_INFO>& display) {
  if (screenBuff == nullptr) {
    DBGOUT(DBG_DISP, DBG_ERR, L"ScreenBuff == NULL. Monitorindex %d", display->MonitorIndex);
    return -1;
  }
  // Every back-end writes Width * Height * 4 bytes; comparing or copying another size would
  // read past the screen copy's buffer, the driver's pool buffer or the previous frame.
  const bool poolBuff = screenBuff != display->ScreenCopyBuff.get();
  if (size != size_t(display->Width) * display->Height * 4 || (poolBuff && size > kKdodBuffSize) ||
      (display->PrevScreenBuff && size > display->ScreenBuffSize)) {
    DBGOUT(DBG_DISP, DBG_ERR, L"capture of %zu bytes for %dx%d (buffers of %zu). Monitorindex %d", size,
           display->Width, display->Height, display->ScreenBuffSize, display->MonitorIndex);
    return -1;
  }
  uint8_t* prev = display->PrevScreenBuff.get();
  if (prev != nullptr) std::memcpy(prev, screenBuff, size);

  const bool win8 = IsWin8OrLater();
  if (Global.SecureDesktopActive) {
    const bool ok = QVSvcCopyScreenBuff(screenBuff, display->PositionX, display->PositionY, display->Width,
                                        display->Height);
    display->GdiFrameCount = 0;
    if (!ok) {
      DBGOUT(DBG_DISP, DBG_ERR, L"QVSvcCopyScreenBuff error, fRet: %d. Monitorindex %d", 0, display->MonitorIndex);
      return -1;
    }
  } else if (display->MonitorIndex != ZELNOR_TOTAL_SCREEN_INDEX && win8 && ZelnorCore_Display_Iskdod(display)) {
    if (!ZelnorCore_Display_CopyDriverFrameBuff(screenBuff, display)) return -1;
  } else if (display->MonitorIndex != ZELNOR_TOTAL_SCREEN_INDEX && win8) {
    int32_t hr;
    if (display->GdiFrameCount < kGdiFramesBeforeDxgi) {
      ++display->GdiFrameCount;
      hr = ZelnorCore_Display_CopyDisplayBuff(display) ? 0 : kHresultFail;
    } else {
      const int32_t rect[4] = {0, 0, display->Width, display->Height};
      hr = NXVDRDxgiGetOutputBits(screenBuff, rect, display->DeviceName);
    }
    if (hr < 0 && hr != NXVDRDXGI_WAIT_TIMEOUT) {
      NXVDRDxgiUpdateDisplayOutputs(1);
      DBGOUT(DBG_DISP, DBG_ERR,
             L"ZelnorCore_Display_CopyDisplayBuff error, w: %d, h: %d, x: %d, y: %d, ptr: %p, hresult %08x, Monitorindex %d",
             display->Width, display->Height, display->PositionX, display->PositionY, static_cast<void*>(screenBuff),
             unsigned(hr), display->MonitorIndex);
      return -1;
    }
  } else if (!ZelnorCore_Display_CopyDisplayBuff(display)) {
    DBGOUT(DBG_DISP, DBG_ERR, L"ZelnorCore_Display_CopyDisplayBuff error, w: %d, h: %d, x: %d, y: %d, ptr: %p, Monitorindex %d",
           display->Width, display->Height, display->PositionX, display->PositionY, static_cast<void*>(screenBuff),
           display->MonitorIndex);
    return -1;
  }

  display->rgb_frame_buff = screenBuff;
  if (Global.ScreenChangeDetect == 1 && prev != nullptr && std::memcmp(screenBuff, prev, size) == 0) {
    return ZELNOR_CAPTURE_UNCHANGED;
  }
  return 0;
}
