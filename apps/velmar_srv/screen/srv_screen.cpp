// The screen stream's pieces apart from the thread: the packet head, the pacing, the back-end
// choice, the display-only driver's copy and the secure desktop's copy.
#include "srv_screen.h"

#include <algorithm>

#include <velmar/velmar_protocol.h>

#include <cstring>

#include "shm/shm.h"
#include "srv_log.h"
#include "srv_os_version.h"

// Supplies the steps the data thread runs around each frame: choosing the pixel source, copying
// pixels out of a driver or service buffer, heading the encoded bytes and working out the sleep
// after the send. The head is written into room kept in front of the frame, so both leave as one
// contiguous packet. Pacing history lives in the caller's SrvPacingState and must be passed back
// for every frame. Both copy functions write tightly packed rows and need width * height * 4 bytes
// at dst, which they cannot check.
size_t SrvWriteScreenHead(uint8_t* room, bool screenEx, uint32_t n, uint32_t width, uint32_t height) {
  if (!screenEx) {
    // The short header is set against the frame's first byte, at 38 - 10 = 28, so no gap is sent
    // between them.
    VelmarWriteHeader(room + kSrvScreenHeadRoom - VELMAR_HEADER_SIZE, VELMAR_MAJOR_DATA, VELMAR_DATA_SCREEN, n);
    return kSrvScreenHeadRoom - VELMAR_HEADER_SIZE;
  }
  static_assert(VELMAR_HEADER_SIZE + sizeof(VelmarScreenExInfo) == kSrvScreenHeadRoom);
  // The length covers the preamble too: a 1000-byte frame is announced as 1028.
  VelmarWriteHeader(room, VELMAR_MAJOR_DATA, VELMAR_DATA_SCREEN_EX,
                    n + static_cast<uint32_t>(sizeof(VelmarScreenExInfo)));
  VelmarScreenExInfo info{};  // the reserved bytes are zeros
  info.width = width;
  info.height = height;
  info.frameSize = n;
  VelmarStore(room + VELMAR_HEADER_SIZE, info);
  return 0;
}

int SrvPaceFrame(const SrvPacingSettings& settings, int elapsedMs, int queueCount, SrvPacingState* state) {
  // The engineering dialog's check box takes the edit's number as it is: below 0 is no delay.
  if (settings.useFixedDelay) return std::max(settings.fixedDelay, 0);
  // A limit of 30 gives a 33 ms period; without a limit it is 17 ms, close to 60 frames a second.
  const int target = settings.useFrameLimit && settings.frameLimit > 0 ? 1000 / settings.frameLimit : 17;
  state->pacingSleep = elapsedMs < target ? target - elapsedMs : 0;
  if (queueCount >= 0 && queueCount <= 2) {
    // Backing off is slow: only the 11th short-queue frame in a row takes 2 ms off, so 5 goes to
    // 3, then 1, and stays there.
    if (++state->extraDelayCount > 10) {
      if (state->extraDelay > 2) state->extraDelay -= 2;
      state->extraDelayCount = 0;
    }
  } else {
    // Growth is immediate, on every such frame: a queue of 4 adds 1 ms, 8 adds 2, 11 adds 4.
    state->extraDelay += queueCount <= 5 ? 1 : queueCount <= 10 ? 2 : 4;
    state->extraDelayCount = 0;
  }
  return state->pacingSleep + state->extraDelay;
}

SrvScreenBackend SrvChooseScreenBackend(bool virtualScreen) {
  if (!virtualScreen) return SrvScreenBackend::kGdi;
  if (CheckOSVersion_Win8()) return SrvScreenBackend::kKmdod;
  if (CheckOSVersion_Win7()) return SrvScreenBackend::kGdi;
  return SrvScreenBackend::kXpdm;
}

bool SrvCopyKmdodArea(const uint8_t* driverBuffer, int width, int height, uint8_t* dst) {
  if (width <= 0 || height <= 0 || width > kSrvKmdodSide || height > kSrvKmdodSide) {
    WriteLog(L"[DataThread] KMDOD area refused, width: %d, height: %d\n", width, height);
    return false;
  }
  constexpr size_t kStride = kSrvKmdodSide * 4;
  const size_t row = static_cast<size_t>(width) * 4;
  // For 1920 x 1080 the copy starts 1280 - 540 = 740 rows down and 1280 - 960 = 320 pixels in.
  const uint8_t* src = driverBuffer + static_cast<size_t>(kSrvKmdodSide / 2 - height / 2) * kStride +
                       static_cast<size_t>(kSrvKmdodSide / 2 - width / 2) * 4;
  for (int y = 0; y < height; ++y) std::memcpy(dst + y * row, src + y * kStride, row);
  return true;
}

int QVSvcCopyScreenBuff(zelnor::platform::SharedObjects& objects, uint8_t* dst, int32_t x, int32_t y,
                        int32_t width, int32_t height) {
  namespace plat = zelnor::platform;
  // The product is taken in 64 bits so that large sides cannot wrap past the limit; 2560 x 2560
  // fills the buffer exactly and passes.
  if (width <= 0 || height <= 0 ||
      static_cast<uint64_t>(width) * static_cast<uint64_t>(height) * 4 > kSrvSvcScreenBufBytes) {
    WriteLog(L"[QVSvcCopyScreenBuff] error: area %d x %d does not fit the buffer\n", width, height);
    return 0;
  }
  uint32_t lastError = 0;
  // Views before their mappings on the way out.
  std::unique_ptr<plat::ShmMapping> settingMap, bufMap;
  std::unique_ptr<plat::ShmView> setting, buf;
  std::unique_ptr<plat::ShmEvent> start, end;
  // The chain stops at the first object that fails, and what was already opened is released by its
  // owner on return.
  const bool opened = (settingMap = objects.OpenMapping("NXVDRSVC_MAP_SCREEN_SETTING", &lastError)) &&
                      (setting = settingMap->Map(20, &lastError)) &&
                      (bufMap = objects.OpenMapping("NXVDRSVC_MAP_SCREEN_BUF", &lastError)) &&
                      (start = objects.OpenEvent("NXVDRSVC_SCREEN_START_EVENT", &lastError)) &&
                      (end = objects.OpenEvent("NXVDRSVC_SCREEN_END_EVENT", &lastError)) &&
                      (buf = bufMap->Map(kSrvSvcScreenBufBytes, &lastError));
  if (!opened) {
    WriteLog(L"[QVSvcCopyScreenBuff] error: open, lastError: %d\n", lastError);
    return 0;
  }
  const int32_t request[5] = {x, y, width, height, 4};
  // The request must be in place before the start event is set.
  std::memcpy(setting->Data(), request, sizeof request);
  end->Reset(nullptr);  // a late answer to an earlier request is not this one's
  start->Set(nullptr);
  const plat::ShmWait ret = end->Wait(2000, &lastError);
  if (ret != plat::ShmWait::Signaled) {
    WriteLog(L"[QVSvcCopyScreenBuff] error: wfso, ret: %d, lastError: %d(0x%08x\n", static_cast<int>(ret), lastError,
             lastError);
    return 0;
  }
  // Reached only after the answer, so on every failure dst keeps its earlier picture.
  std::memcpy(dst, buf->Data(), static_cast<size_t>(width) * height * 4);
  return 1;
}

std::string SrvScreenState::DataSize() const {
  // The text is copied out under the lock, so a concurrent SetDataSize cannot change it mid-read.
  std::lock_guard<std::mutex> lock(mu_);
  return dataSize_;
}

void SrvScreenState::SetDataSize(std::string text) {
  std::lock_guard<std::mutex> lock(mu_);
  dataSize_ = std::move(text);
}
