// The secure desktop's picture, copied by the helper service nxvdrsvc through its named
// objects: one request at a time across all display threads, opened and closed per frame.
#include <dbgout/dbgout.h>

#include <cstring>
#include <mutex>

#include "shm/shm.h"
#include "zelnorcore_capture.h"
#include "zelnorcore_global.h"

namespace {

namespace plat = zelnor::platform;

constexpr char kScreenSettingName[] = "NXVDRSVC_MAP_SCREEN_SETTING";
constexpr char kScreenBufName[] = "NXVDRSVC_MAP_SCREEN_BUF";
constexpr char kScreenStartName[] = "NXVDRSVC_SCREEN_START_EVENT";
constexpr char kScreenEndName[] = "NXVDRSVC_SCREEN_END_EVENT";
constexpr size_t kScreenSettingBytes = 20;
constexpr size_t kScreenBufBytes = 26214400;
// What fits the service's buffer at 4 bytes a pixel.
constexpr int64_t kMaxSvcScreenPixels = kScreenBufBytes / 4;
constexpr uint32_t kScreenWaitMs = 2000;

plat::SharedObjects& Objects() {
  static const std::unique_ptr<plat::SharedObjects> objects = plat::CreateSharedObjects();
  return *objects;
}

}  // namespace

bool QVSvcCopyScreenBuff(uint8_t* dst, int32_t x, int32_t y, int32_t width, int32_t height) {
  // A rectangle the buffer can't hold would be read past the view.
  const int64_t pixels = static_cast<int64_t>(width) * height;
  if (!dst || width <= 0 || height <= 0 || pixels > kMaxSvcScreenPixels) {
    DBGOUT(DBG_DISP, DBG_ERR, L"refused: %dx%d at %d,%d does not fit the service's buffer (ptr: %p)", width, height,
           x, y, dst);
    return false;
  }

  // The request mapping and the pixel buffer are single: one exchange at a time.
  std::lock_guard<RankedMutex> exchange(Global.SvcScreenMutex);

  // Declared in this order so that views go before their mappings and every handle is
  // closed on every way out.
  uint32_t lastError = 0;
  plat::SharedObjects& objects = Objects();
  auto settingMap = objects.OpenMapping(kScreenSettingName, &lastError);
  if (!settingMap) {
    DBGOUT(DBG_DISP, DBG_ERR, L"OpenFileMapping error, lastError: 0x%08x", lastError);
    return false;
  }
  auto settingView = settingMap->Map(kScreenSettingBytes, &lastError);
  if (!settingView) {
    DBGOUT(DBG_DISP, DBG_ERR, L"MapViewOfFile error, lastError: 0x%08x", lastError);
    return false;
  }
  auto bufMap = objects.OpenMapping(kScreenBufName, &lastError);
  if (!bufMap) {
    DBGOUT(DBG_DISP, DBG_ERR, L"OpenFileMapping error, lastError: 0x%08x", lastError);
    return false;
  }
  auto startEvent = objects.OpenEvent(kScreenStartName, &lastError);
  if (!startEvent) {
    DBGOUT(DBG_DISP, DBG_ERR, L"OpenEvent error, lastError: 0x%08x", lastError);
    return false;
  }
  auto endEvent = objects.OpenEvent(kScreenEndName, &lastError);
  if (!endEvent) {
    DBGOUT(DBG_DISP, DBG_ERR, L"OpenEvent error, lastError: 0x%08x", lastError);
    return false;
  }
  auto bufView = bufMap->Map(kScreenBufBytes, &lastError);
  if (!bufView) {
    DBGOUT(DBG_DISP, DBG_ERR, L"MapViewOfFile error, lastError: 0x%08x", lastError);
    return false;
  }

  const int32_t request[5] = {x, y, width, height, 4};
  std::memcpy(settingView->Data(), request, sizeof(request));
  // An answer that came after an earlier request gave up must not pass for this one's.
  endEvent->Reset(nullptr);
  startEvent->Set(nullptr);
  lastError = 0;
  const plat::ShmWait ret = endEvent->Wait(kScreenWaitMs, &lastError);
  if (ret != plat::ShmWait::Signaled) {
    DBGOUT(DBG_DISP, DBG_ERR, L"error: wfso, ret: %d, lastError: %d(0x%08x", static_cast<int>(ret), lastError,
           lastError);
    return false;
  }
  std::memcpy(dst, bufView->Data(), static_cast<size_t>(pixels) * 4);
  return true;
}
