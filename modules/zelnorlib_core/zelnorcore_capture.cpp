// Capture back-ends of a display: the screen copy, the display-only driver's frame buffer, the
// desktop duplication stand-in and the helper service's copy of the secure desktop.
//
// The screen copy's "device contexts" are the record's ScreenCapturer (its own X connections per
// display thread) and its "DIB section" is ScreenCopyBuff, which ScreenBuff points into. The X
// server tells which parts of the screen were drawn on, so a copy of an area nobody drew on is
// skipped: its result would be the picture ScreenBuff already holds. And the previous frame is
// swapped with the screen copy's buffer rather than copied. Both buffers are frame buffers that
// the X server writes into directly, so a copy is one read of the screen and no memcpy; the
// desktop-duplication stand-in, whose destination is ScreenBuff, gains the same. All of it keeps
// the results of a copy and compare of every frame, at a fraction of the memory traffic.
// Opening the input desktop and switching the thread to it have no meaning on X: there is one
// desktop, so there is no handle to open, switch to or leak.
#include "zelnorcore_capture.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <utility>

#include "dbgout/dbgout.h"
#include "display/display.h"
#include "zelnorcore.h"
#include "zelnorcore_bufferpool.h"
#include "zelnorcore_display.h"
#include "zelnorcore_global.h"
#include "zelnorcore_error.h"

using zelnor::platform::CaptureRect;
using zelnor::platform::DamageCapturer;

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

// The screen copy's raster operation from CursorOption: 1 a plain copy, 0 the copy with layered
// windows (on X the same copy); any other value makes every copy fail.
bool CursorOptionAllowsCopy(const std::shared_ptr<_DISP_INFO>& display) {
  uint8_t cursorOption;
  {
    std::lock_guard<RankedMutex> lock(Global.UserSettingMutex);
    cursorOption = Global.UserSetting.CursorOption;
  }
  if (cursorOption != 0 && cursorOption != 1) {
    DBGOUT_FN(DBG_DISP, DBG_ERR, "ZelnorCore_Display_CopyDisplayBuff",
              L"[ZelnorCore_Display_CopyDisplayBuff] failed to setting CursorOption = %d. Monitorindex %d",
              cursorOption, display->MonitorIndex);
    return false;
  }
  return true;
}

// Copies the display's rectangle into dst when it was drawn on since the last copy: 0 copied,
// kCaptureNoChange (dst untouched), or a failure.
int ScreenCopyInto(const std::shared_ptr<_DISP_INFO>& display, uint8_t* dst) {
  if (!CursorOptionAllowsCopy(display)) return zelnor::platform::kCaptureRetry;
  const size_t size = size_t(display->Width) * display->Height * 4;
  if (!display->ScreenCapturer) {
    // While the X server is gone every try fails: try again at most twice a second (each display
    // thread its own), not on every frame.
    thread_local std::chrono::steady_clock::time_point nextTry{};
    const auto now = std::chrono::steady_clock::now();
    if (now < nextTry) return zelnor::platform::kCaptureRecreate;
    display->ScreenCapturer = zelnor::platform::CreateDamageCapturer();
    nextTry = display->ScreenCapturer ? std::chrono::steady_clock::time_point{} : now + std::chrono::milliseconds(500);
  }
  if (!display->ScreenCapturer || dst == nullptr) return zelnor::platform::kCaptureRecreate;
  const zelnor::platform::CaptureRect rect{display->PositionX + display->ScreenRootX,
                                           display->PositionY + display->ScreenRootY, display->Width,
                                           display->Height};
  const int rc = display->ScreenCapturer->CaptureIfChanged(rect, dst, size, std::chrono::milliseconds(0));
  if (rc == 0 || rc == zelnor::platform::kCaptureNoChange) return rc;
  DBGOUT_FN(DBG_DISP, DBG_ERR, "ZelnorCore_Display_CopyDisplayBuff", L"ZelnorCore_Display_GdiBlt failed.");
  // A capturer that lost its X connection is replaced on the next copy; after a layout change
  // the next copy reads whatever is there.
  if (rc == zelnor::platform::kCaptureRecreate) display->ScreenCapturer.reset();
  if (rc == zelnor::platform::kCaptureOutsideRoot) display->ScreenCapturer->Invalidate();
  return rc;
}

// The screen copy of one frame into ScreenBuff, with the previous frame kept in PrevScreenBuff:
// 0 a new copy, kCaptureNoChange (nothing drawn: ScreenBuff still holds the screen's picture), or
// a failure. The two buffers are swapped, not copied, when ScreenBuff is the screen copy's own.
int ScreenCopyFrame(const std::shared_ptr<_DISP_INFO>& display, size_t size) {
  uint8_t* prev = display->PrevScreenBuff.get();
  const bool swap = prev != nullptr && display->ScreenBuff == display->ScreenCopyBuff.get();
  if (swap) {
    display->ScreenCopyBuff.swap(display->PrevScreenBuff);
    display->ScreenBuff = display->ScreenCopyBuff.get();
  } else if (prev != nullptr) {
    std::memcpy(prev, display->ScreenBuff, size);
  }
  const int rc = ScreenCopyInto(display, display->ScreenBuff);
  if (rc != 0 && swap) {
    // Nothing new (or nothing at all): the picture held before stays the current one.
    display->ScreenCopyBuff.swap(display->PrevScreenBuff);
    display->ScreenBuff = display->ScreenCopyBuff.get();
  }
  display->PrevScreenBuffCurrent = !swap && prev != nullptr && rc == zelnor::platform::kCaptureNoChange;
  return rc;
}

// The rows in which two pictures of width x height BGRA pixels differ, as the band [top, bottom)
// from the first differing row to the last; an empty band (top == bottom) when they are equal.
// Rows are compared from the top down to the first difference, then from the bottom up to the
// last: no more than one comparison of the whole picture, and much less for a small change.
void ChangedRows(const uint8_t* picture, const uint8_t* previous, int32_t width, int32_t height, int32_t* top,
                 int32_t* bottom) {
  const size_t rowBytes = size_t(width) * 4;
  auto same = [&](int32_t row) {
    return std::memcmp(picture + size_t(row) * rowBytes, previous + size_t(row) * rowBytes, rowBytes) == 0;
  };
  int32_t first = 0;
  while (first < height && same(first)) ++first;
  int32_t last = height;
  while (last > first && same(last - 1)) --last;
  *top = first;
  *bottom = last;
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

int ZelnorCore_Display_WaitForChange(const std::shared_ptr<_DISP_INFO>& display, std::chrono::milliseconds wait,
                                     int wakeFd) {
  // The back-end the next frame takes, as ZelnorCore_Display_Capture chooses it. The service's
  // copy and the driver's frame buffer say nothing of drawing.
  if (Global.SecureDesktopActive) return ZELNOR_ERROR_GENERAL;
  const bool win8 = IsWin8OrLater();
  const bool total = display->MonitorIndex == ZELNOR_TOTAL_SCREEN_INDEX;
  if (!total && win8 && ZelnorCore_Display_Iskdod(display)) return ZELNOR_ERROR_GENERAL;
  if (!total && win8 && display->GdiFrameCount >= kGdiFramesBeforeDxgi) {
    // The duplication keeps its own watch: the screen copy's would report, and keep reporting,
    // drawing its capturer never copies.
    const int32_t rect[4] = {0, 0, display->Width, display->Height};
    return ZelnorCore_DxgiWaitForOutputChange(rect, display->DeviceName, wait, wakeFd) == NXVDRDXGI_WAIT_TIMEOUT
               ? ZELNOR_CAPTURE_UNCHANGED
               : 0;
  }
  // No screen copy while its X server is away: the next captures try to make one, at their pace.
  if (!display->ScreenCapturer) return ZELNOR_ERROR_GENERAL;
  const zelnor::platform::CaptureRect rect{display->PositionX + display->ScreenRootX,
                                           display->PositionY + display->ScreenRootY, display->Width,
                                           display->Height};
  const int rc = display->ScreenCapturer->WaitForChange(rect, wait, wakeFd);
  return rc == zelnor::platform::kCaptureNoChange ? ZELNOR_CAPTURE_UNCHANGED : 0;
}

bool ZelnorCore_Display_GdiInit(const std::shared_ptr<_DISP_INFO>& display, int bytesPerPixel,
                                uint8_t*& screenBuff) {
  int32_t rootX = 0, rootY = 0;
  auto capturer = zelnor::platform::CreateDamageCapturer();
  if (!capturer) {
    DBGOUT(DBG_DISP, DBG_ERR, L"failed to get device context on desktop window. Monitorindex %d",
           display->MonitorIndex);
    return false;
  }
  // Record positions are relative to the primary's top-left; the X root is not. The offset is
  // read once per set-up: a layout change rebuilds the display list, and with it every record.
  if (!PrimaryRootOrigin(&rootX, &rootY)) {
    DBGOUT(DBG_DISP, DBG_ERR, L"the primary display's place on the X root is unknown. Monitorindex %d",
           display->MonitorIndex);
    DBGOUT(DBG_DISP, DBG_ERR, L"failed to create compatible device context. Monitorindex %d",
           display->MonitorIndex);
    return false;
  }
  // Only 32-bit pixels are produced; a zero-sized section cannot be made.
  const size_t size = size_t(display->Width) * display->Height * 4;
  zelnor::platform::FrameBuffer pixels;
  if (bytesPerPixel == 4 && size != 0) pixels = zelnor::platform::AllocateFrameBuffer(size);
  if (!pixels) {
    DBGOUT(DBG_DISP, DBG_ERR, L"failed to create device independant bitmap. Monitorindex %d",
           display->MonitorIndex);
    return false;
  }
  display->ScreenCapturer = std::move(capturer);
  display->ScreenRootX = rootX;
  display->ScreenRootY = rootY;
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
  const int rc = ScreenCopyInto(display, display->ScreenCopyBuff.get());
  return rc == 0 || rc == zelnor::platform::kCaptureNoChange;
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
  // A capture that fails may leave ScreenBuff half written: the YUV picture is the conversion of
  // the last picture again only when this capture says so.
  const bool i420WasCurrent = std::exchange(display->I420Current, false);
  if (screenBuff == nullptr) {
    DBGOUT(DBG_DISP, DBG_ERR, L"ScreenBuff == NULL. Monitorindex %d", display->MonitorIndex);
    return ZELNOR_ERROR_GENERAL;
  }
  // Every back-end writes Width * Height * 4 bytes; comparing or copying another size would
  // read past the screen copy's buffer, the driver's pool buffer or the previous frame.
  const bool poolBuff = screenBuff != display->ScreenCopyBuff.get();
  if (size != size_t(display->Width) * display->Height * 4 || (poolBuff && size > kKdodBuffSize) ||
      (display->PrevScreenBuff && size > display->ScreenBuffSize)) {
    DBGOUT(DBG_DISP, DBG_ERR, L"capture of %zu bytes for %dx%d (buffers of %zu). Monitorindex %d", size,
           display->Width, display->Height, display->ScreenBuffSize, display->MonitorIndex);
    return ZELNOR_ERROR_GENERAL;
  }
  display->ScreenBuff = screenBuff;
  // Whether the picture is known to be the previous one without comparing (nothing was drawn,
  // or the duplication had no new picture).
  bool unchanged = false;
  // The back-ends that write the whole picture every time: the previous frame is copied first.
  auto keepPrevious = [&] {
    if (display->PrevScreenBuff) std::memcpy(display->PrevScreenBuff.get(), display->ScreenBuff, size);
    display->PrevScreenBuffCurrent = false;
  };

  const bool win8 = IsWin8OrLater();
  if (Global.SecureDesktopActive) {
    keepPrevious();
    const bool ok = QVSvcCopyScreenBuff(display->ScreenBuff, display->PositionX, display->PositionY, display->Width,
                                        display->Height);
    display->GdiFrameCount = 0;
    if (!ok) {
      DBGOUT(DBG_DISP, DBG_ERR, L"QVSvcCopyScreenBuff error, fRet: %d. Monitorindex %d", 0, display->MonitorIndex);
      return ZELNOR_ERROR_GENERAL;
    }
  } else if (display->MonitorIndex != ZELNOR_TOTAL_SCREEN_INDEX && win8 && ZelnorCore_Display_Iskdod(display)) {
    keepPrevious();
    if (!ZelnorCore_Display_CopyDriverFrameBuff(display->ScreenBuff, display)) return ZELNOR_ERROR_GENERAL;
  } else if (display->MonitorIndex != ZELNOR_TOTAL_SCREEN_INDEX && win8) {
    int32_t hr;
    if (display->GdiFrameCount < kGdiFramesBeforeDxgi) {
      ++display->GdiFrameCount;
      const int rc = ScreenCopyFrame(display, size);
      unchanged = rc == zelnor::platform::kCaptureNoChange;
      hr = rc == 0 || unchanged ? 0 : kHresultFail;
    } else {
      // A time-out leaves the picture as it is: the previous frame is made equal to it only
      // when it is not already.
      if (display->PrevScreenBuff && !display->PrevScreenBuffCurrent)
        std::memcpy(display->PrevScreenBuff.get(), display->ScreenBuff, size);
      const int32_t rect[4] = {0, 0, display->Width, display->Height};
      hr = NXVDRDxgiGetOutputBits(display->ScreenBuff, rect, display->DeviceName);
      unchanged = hr == NXVDRDXGI_WAIT_TIMEOUT;
      display->PrevScreenBuffCurrent = display->PrevScreenBuff != nullptr && unchanged;
    }
    if (hr < 0 && hr != NXVDRDXGI_WAIT_TIMEOUT) {
      NXVDRDxgiUpdateDisplayOutputs(1);
      DBGOUT(DBG_DISP, DBG_ERR,
             L"ZelnorCore_Display_CopyDisplayBuff error, w: %d, h: %d, x: %d, y: %d, ptr: %p, hresult %08x, Monitorindex %d",
             display->Width, display->Height, display->PositionX, display->PositionY,
             static_cast<void*>(display->ScreenBuff), unsigned(hr), display->MonitorIndex);
      return ZELNOR_ERROR_GENERAL;
    }
  } else {
    const int rc = ScreenCopyFrame(display, size);
    unchanged = rc == zelnor::platform::kCaptureNoChange;
    if (rc != 0 && !unchanged) {
      DBGOUT(DBG_DISP, DBG_ERR,
             L"ZelnorCore_Display_CopyDisplayBuff error, w: %d, h: %d, x: %d, y: %d, ptr: %p, Monitorindex %d",
             display->Width, display->Height, display->PositionX, display->PositionY,
             static_cast<void*>(display->ScreenBuff), display->MonitorIndex);
      return ZELNOR_ERROR_GENERAL;
    }
  }

  display->rgb_frame_buff = display->ScreenBuff;
  // Without a comparison nothing is known of what changed: the whole picture is converted.
  display->I420BandOnly = false;
  if (Global.ScreenChangeDetect != 1 || !display->PrevScreenBuff) return 0;
  int32_t top = 0, bottom = 0;
  if (!unchanged) ChangedRows(display->ScreenBuff, display->PrevScreenBuff.get(), display->Width, display->Height,
                              &top, &bottom);
  // The YUV picture needs only the changed rows when it held the previous picture's conversion.
  display->ChangedTop = top;
  display->ChangedBottom = bottom;
  display->I420BandOnly = i420WasCurrent;
  if (top < bottom) return 0;
  display->I420Current = i420WasCurrent;
  return ZELNOR_CAPTURE_UNCHANGED;
}
