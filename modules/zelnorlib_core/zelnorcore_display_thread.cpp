// The display thread: sleeps until a tablet bound to its display is started, then captures,
// converts, encodes and sends frames, paced to the target frame rate and slowed down while
// tablets report a growing queue of frames they have not shown yet.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <new>
#include <utility>

#include "dbgout/dbgout.h"
#include "zelnorcore.h"
#include "zelnorcore_capture.h"
#include "zelnorcore_client.h"
#include "zelnorcore_display.h"
#include "zelnorcore_display_thread.h"
#include "zelnorcore_encoder.h"
#include "zelnorcore_event.h"
#include "zelnorcore_global.h"
#include "zelnorcore_socket.h"
#include "zelnorcore_uirequest.h"
#include "zelnorcore_error.h"

namespace {

using Clock = std::chrono::steady_clock;

std::atomic<ZelnorDisplayStageCallback> stageCallback{nullptr};

void StageDone(int stage, const DispInfoPtr& display, Clock::time_point start, Clock::time_point end, int result) {
  if (const ZelnorDisplayStageCallback callback = stageCallback.load(std::memory_order_relaxed))
    callback(stage, display.get(), start, end, result);
}

// Whole milliseconds between two stamps of the monotonic clock (a wall-clock step must never
// make an interval negative or huge).
int64_t MsBetween(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
}

void SleepMs(int64_t ms) {
  if (ms > 0) ZelnorCore_MicroSleep(static_cast<uint64_t>(ms) * 1000);
}

bool IsContinue(const DispInfoPtr& display) {
  std::lock_guard<RankedMutex> lock(display->RunLock);
  return display->isContinue != 0;
}

void ClearStatistics() {
  std::lock_guard<RankedMutex> lock(Global.FrameStatisticsMutex);
  Global.FrameStatistics = ZELNOR_FRAME_STATISTICS{};
}

// The display reset slot, held for one re-creation of a thread's resources.
class ResetSlot {
 public:
  ResetSlot() {
    for (;;) {
      {
        std::lock_guard<RankedMutex> lock(Global.DisplayResetSlotMutex);
        if (Global.DisplayResetSlot == 0) {
          Global.DisplayResetSlot = 1;
          return;
        }
      }
      ZelnorCore_MicroSleep(100 * 1000);
    }
  }
  ~ResetSlot() {
    std::lock_guard<RankedMutex> lock(Global.DisplayResetSlotMutex);
    Global.DisplayResetSlot = 0;
  }
  ResetSlot(const ResetSlot&) = delete;
  ResetSlot& operator=(const ResetSlot&) = delete;
};

int ZelnorCore_Display_Thread_Reset(const DispInfoPtr& display) {
  ZelnorCore_Display_Release_Resources(display);
  ResetSlot slot;
  const int err = ZelnorCore_Display_Allocate_Resources(display);
  if (err < 0) return err;
  display->screen_capture_mode = Global.screen_capture_mode;
  DBGOUT(DBG_DISP, DBG_INFO, L"Monitorindex %d, screen_capture_mode: %d", display->MonitorIndex,
         display->screen_capture_mode);
  display->GdiFrameCount = 0;
  return 0;
}

// One capture and the decision on an unchanged frame: 0 to go on with the frame, negative to
// skip it.
int ZelnorCore_Display_Thread_Capture(const DispInfoPtr& display) {
  int r = ZelnorCore_Display_Capture(display->ScreenBuffSize, display->ScreenBuff, display);
  if (r < 0 && r != ZELNOR_CAPTURE_UNCHANGED)
    DBGOUT(DBG_DISP, DBG_ERR, L"ZelnorCore_Display_Capture failed. zelnorError : %d", r);
  r = ZelnorCore_Display_Capture_ScreenChangeDetect(display, r);
  if (r < 0 && r != ZELNOR_CAPTURE_UNCHANGED)
    DBGOUT(DBG_DISP, DBG_ERR, L"ZelnorCore_Display_Capture_ScreenChangeDetect failed. zelnorError : %d", r);
  return r;
}

// Waits until something is drawn on the display, the frame loop is woken or the next resend is
// due (a millisecond after, so that it is due), at most a second at a time: a tablet that leaves
// without a wake-up is then noticed within a second. False at once when the display's back-end
// cannot tell when something is drawn.
bool WaitOnStillScreen(const DispInfoPtr& display) {
  using std::chrono::milliseconds;
  const auto due = display->LastSendTime + milliseconds(ZELNOR_UNCHANGED_RESEND_MS + 1);
  const milliseconds wait =
      std::clamp(std::chrono::ceil<milliseconds>(due - Clock::now()), milliseconds(0), milliseconds(1000));
  const int rc = ZelnorCore_Display_WaitForChange(display, wait, display->FrameWake.fd());
  // Whatever woke the loop, it looks at its tablets and flags next.
  display->FrameWake.Clear();
  return rc != ZELNOR_ERROR_GENERAL;
}

void ZelnorCore_Display_Thread_Cleanup(const DispInfoPtr& display) { ZelnorCore_Display_Release_Resources(display); }

// The thread's lines that name the display and its size.
void LogWithSize(uint32_t level, const wchar_t* format, const DispInfoPtr& display) {
  DBGOUT_FN(DBG_DISP, level, "ZelnorCore_Display_Thread", format, display->MonitorIndex, display->Width,
            display->Height);
}

}  // namespace

void ZelnorCore_Display_SetStageCallback(ZelnorDisplayStageCallback callback) { stageCallback = callback; }

int ZelnorCore_Display_FrameRateOfScreenMode(uint8_t screenMode) {
  switch (screenMode) {
    case 1: return 20;
    case 2: return 30;
    case 3: return 60;
  }
  return 0;
}

int32_t ZelnorCore_Display_FrameInterval() {
  // The tuning request stores any value: keep the division defined and the rate sane.
  const int32_t limit = std::clamp<int32_t>(Global.FrameLimit.load(), 1, 1000);
  return 1000 / limit;
}

bool ZelnorCore_Display_IsConnected(const DispInfoPtr& display) {
  std::lock_guard<RankedMutex> lock(Global.ClientContextListMutex);
  for (const ClientPtr& client : Global.ClientContextList) {
    if (client->DispInfo.load() == display && client->ClientState == CLIENT_STATE_CONNECTED) return true;
  }
  return false;
}

int32_t ZelnorCore_Display_GetMaxClientQueueCount() {
  int32_t highest = 0;
  std::lock_guard<RankedMutex> lock(Global.ClientContextListMutex);
  for (const ClientPtr& client : Global.ClientContextList) {
    // One look at the state, without the pause of a waiting try.
    if (client->ClientState != CLIENT_STATE_CONNECTED) continue;
    std::lock_guard<RankedMutex> countLock(client->QueueCountMutex);
    if (client->QueueCount >= 0) highest = std::max(highest, client->QueueCount);
  }
  return highest;
}

void ZelnorCore_Display_AdjustExtraDelay(int32_t q, int32_t elapsed, ZELNOR_FRAME_PACING& pacing) {
  int32_t& e = pacing.ExtraDelay;
  int32_t& k = pacing.NormalizeCnt;
  if (q >= 3) {
    e += q > 10 ? 4 : q >= 6 ? 2 : 1;
    k = 0;
    return;
  }
  if (++k > 10) {
    if (e > 2) e -= 2;
    k = 0;
    return;
  }
  if (q != 0) return;
  float divisor = 0;
  if (e > 5 * elapsed)
    divisor = 2.3f;
  else if (e > 4 * elapsed)
    divisor = 1.8f;
  else if (e > 3 * elapsed)
    divisor = 1.5f;
  else if (e > 2 * elapsed)
    divisor = 1.3f;
  else if (e > elapsed)
    divisor = 1.2f;
  if (divisor != 0) e = static_cast<int32_t>(static_cast<float>(e) / divisor);
}

int64_t ZelnorCore_Display_FramePacing(int64_t elapsed, ZELNOR_FRAME_PACING& pacing) {
  const int32_t q = ZelnorCore_Display_GetMaxClientQueueCount();
  const int64_t interval = ZelnorCore_Display_FrameInterval();
  const int64_t d = elapsed < interval ? interval - elapsed : 0;
  {
    std::lock_guard<RankedMutex> lock(Global.FrameStatisticsMutex);
    Global.FrameStatistics.QueueCnt = q;
    Global.FrameStatistics.ExtraTime = static_cast<double>(d);
  }
  SleepMs(d);
  ZelnorCore_Display_AdjustExtraDelay(q, static_cast<int32_t>(std::min<int64_t>(elapsed, INT32_MAX)), pacing);
  SleepMs(pacing.ExtraDelay);
  return d;
}

int ZelnorCore_Display_Capture_ScreenChangeDetect(const DispInfoPtr& display, int r) {
  if (Global.ScreenChangeDetect != 1) return r;
  if (r == ZELNOR_CAPTURE_UNCHANGED) {
    if (display->UnchangedCount < ZELNOR_UNCHANGED_SEND_LIMIT) {
      if (display->KeyFrameCount > 3) ++display->UnchangedCount;
      r = 0;
    } else if (display->UnchangedRun < ZELNOR_UNCHANGED_RUN_LIMIT) {
      ++display->UnchangedRun;
      r = 0;
    } else if (MsBetween(display->LastSendTime, Clock::now()) > ZELNOR_UNCHANGED_RESEND_MS) {
      r = 0;
    } else {
      // A still screen: nothing needs to be captured before something is drawn or the next
      // resend is due. The first frame after a quiet spell then leaves at once.
      display->StillWaited = WaitOnStillScreen(display);
      if (!display->StillWaited) SleepMs(50);
      return ZELNOR_CAPTURE_UNCHANGED;
    }
  } else {
    display->UnchangedRun = 0;
  }
  display->LastSendTime = Clock::now();
  return r;
}

int ZelnorCore_Display_Release_Resources(const DispInfoPtr& display) {
  ZelnorCore_Display_CaptureCleanup(display, display->ScreenBuff);
  ZelnorCore_Display_FFmpegCleanup(display);
  return 0;
}

int ZelnorCore_Display_Allocate_Resources(const DispInfoPtr& display) {
  ZelnorCore_Display_Release_Resources(display);
  if (!ZelnorCore_Display_CaptureInit(display, 4, display->ScreenBuff)) {
    DBGOUT(DBG_DISP, DBG_ERR, L"ZelnorCore_Display_CaptureInit fail. MonitorIndex %d", display->MonitorIndex);
    return ZELNOR_ERROR_GENERAL;
  }
  display->ScreenBuffSize = static_cast<size_t>(display->Width) * display->Height * 4;
  display->PrevScreenBuff = zelnor::platform::AllocateFrameBuffer(display->ScreenBuffSize);
  if (!display->PrevScreenBuff) {
    DBGOUT(DBG_DISP, DBG_ERR, L"screenBuff Malloc fail. MonitorIndex %d", display->MonitorIndex);
    return ZELNOR_ERROR_GENERAL;
  }
  const int err = ZelnorCore_Display_FFmpegInit(display);
  display->KeyFrameCount = 0;
  return err;
}

void ZelnorCore_Display_Thread(DispInfoPtr display) {
  // Clearing the buffer fields is a no-op here: a record's thread starts once, before anything
  // set them up. isContinue was set by ZelnorCore_Display_Add before the start, so a stop that
  // comes before this thread's first step is never lost.
  display->screen_capture_mode = Global.screen_capture_mode;
  DBGOUT(DBG_DISP, DBG_INFO, L"screen_capture_mode: %d", display->screen_capture_mode);
  LogWithSize(DBG_INFO, L"ZelnorCore_Display_Thread Start. MonitorIndex : %d, Width : %d, Height : %d", display);
  display->ThreadState = 1;

  ZELNOR_FRAME_PACING pacing;
  // Whether the capture back-end and the encoder are set up: the frame loop never runs
  // without them, even when a tablet became connected between the wake-up check and the loop.
  bool resourcesReady = false;

  for (;;) {
    ZelnorCore_Display_Release_Resources(display);
    resourcesReady = false;
    if (!IsContinue(display)) {
      DBGOUT(DBG_DISP, DBG_INFO, L"Exit Display Thread Loop. MonitorIndex %d, isContinue : %d", display->MonitorIndex, 0);
      break;
    }

    display->ThreadState = 2;
    LogWithSize(DBG_INFO, L"Display Thread Wait Signal >>>. MonitorIndex : %d, Width : %d, Height : %d\n", display);
    if (ZelnorCore_Event_WaitSignal(display->DisplayThreadEvent.get()) == ZELNOR_ERROR_EVENT_LOCK) {
      DBGOUT(DBG_DISP, DBG_WARN,
             L"Throwing an exception on the display thread event. Call ZelnorCore_Socket_DisconnectClientContextConnection.");
      ZelnorCore_Socket_DisconnectAll();
      break;
    }
    LogWithSize(DBG_INFO, L"Display Thread WakeUp Signal <<<. MonitorIndex : %d, Width : %d, Height : %d\n", display);
    if (ZelnorCore_Display_IsConnected(display) && IsContinue(display)) {
      if (ZelnorCore_Display_Allocate_Resources(display) < 0) {
        LogWithSize(DBG_ERR, L" Fail to call ZelnorCore_Display_Allocate_Resources >>>. MonitorIndex : %d, Width : %d, Height : %d\n",
                    display);
        break;
      }
      resourcesReady = true;
      DBGOUT(DBG_DISP, DBG_INFO, L"RUN thread. MonitorIndex %d", display->MonitorIndex);
    }

    display->ThreadState = 3;
    bool fatal = false;
    for (;;) {
      const bool connected = ZelnorCore_Display_IsConnected(display);
      const bool running = IsContinue(display);
      if (!connected || !running) {
        ClearStatistics();
        DBGOUT(DBG_DISP, DBG_ERR, L"Exit Capture loop. MonitorIndex %d, isConnected : %d, isContinue : %d",
               display->MonitorIndex, connected ? 1 : 0, running ? 1 : 0);
        break;
      }

      bool reset;
      {
        std::lock_guard<RankedMutex> lock(display->ResetLock);
        reset = display->bReset != 0;
      }
      if (reset || !resourcesReady) {
        LogWithSize(DBG_INFO, L"Display Thread Reset Start >>>. MonitorIndex : %d, Width : %d, Height : %d\n", display);
        const int err = ZelnorCore_Display_Thread_Reset(display);
        DBGOUT(DBG_DISP, DBG_INFO,
               L"Display Thread Reset Done <<<. MonitorIndex : %d, Width : %d, Height : %d, zelnorError: %d",
               display->MonitorIndex, display->Width, display->Height, err);
        if (err < 0) {
          fatal = true;
          break;
        }
        resourcesReady = true;
        pacing = ZELNOR_FRAME_PACING{};
        display->UnchangedCount = 0;
        std::lock_guard<RankedMutex> lock(display->ResetLock);
        display->bReset = 0;
      }

      const Clock::time_point t0 = Clock::now();
      const int captured = ZelnorCore_Display_Thread_Capture(display);
      if (captured < 0) {
        if (captured == ZELNOR_CAPTURE_UNCHANGED) {
          ClearStatistics();
          StageDone(ZELNOR_DISPLAY_STAGE_SKIPPED, display, t0, Clock::now(), captured);
        }
        // After a wait for a change the next capture follows at once.
        if (!std::exchange(display->StillWaited, false)) SleepMs(10);
        continue;
      }

      const Clock::time_point t1 = Clock::now();
      StageDone(ZELNOR_DISPLAY_STAGE_CAPTURE, display, t0, t1, captured);
      if (ZelnorCore_Display_Transcode(display) < 0) {
        DBGOUT(DBG_DISP, DBG_ERR, L"MonitorIndex : %d, ZelnorCore_Display_Transcode fail.", display->MonitorIndex);
        fatal = true;
        break;
      }

      const Clock::time_point t2 = Clock::now();
      StageDone(ZELNOR_DISPLAY_STAGE_TRANSCODE, display, t1, t2, 0);
      const int n = ZelnorCore_Display_Thread_Encode(display);
      if (n < 0) {
        fatal = true;
        break;
      }
      if (n == 0) continue;

      const Clock::time_point t3 = Clock::now();
      StageDone(ZELNOR_DISPLAY_STAGE_ENCODE, display, t2, t3, n);
      const int sent = ZelnorCore_Display_SendSync(n, display->encode_buff.get(), display);
      if (sent < 0) DBGOUT(DBG_DISP, DBG_WARN, L"ZelnorCore_Display_SendSync failed. ErrorCode : %d", sent);

      const Clock::time_point t4 = Clock::now();
      StageDone(ZELNOR_DISPLAY_STAGE_SEND, display, t3, t4, sent);
      const int64_t elapsed = MsBetween(t0, t4);
      if (const int32_t fixed = Global.FixedDelayTime; fixed != 0)
        SleepMs(fixed);
      else
        ZelnorCore_Display_FramePacing(elapsed, pacing);

      std::lock_guard<RankedMutex> lock(Global.FrameStatisticsMutex);
      ZELNOR_FRAME_STATISTICS& stats = Global.FrameStatistics;
      stats.TransferSize = n;
      stats.CaptureTime = static_cast<double>(MsBetween(t0, t1));
      stats.TranscodeTime = static_cast<double>(MsBetween(t1, t2));
      stats.EncodeTime = static_cast<double>(MsBetween(t2, t3));
      stats.TransferTime = static_cast<double>(MsBetween(t3, t4));
      stats.ElapsedTime = static_cast<double>(elapsed);
      stats.NormalizeCnt = pacing.NormalizeCnt;
      stats.ExtraTime2 = static_cast<double>(pacing.ExtraDelay);
      stats.Reserved1 = 0;
    }
    if (fatal) break;
  }

  display->ThreadState = 4;
  LogWithSize(DBG_INFO, L"Display_Thread_Cleanup, MonitorIndex : %d, Width : %d, Height : %d\n", display);
  ZelnorCore_Display_Thread_Cleanup(display);
  LogWithSize(DBG_INFO, L"ZelnorCore_Display_Thread End. MonitorIndex : %d, Width : %d, Height : %d\n", display);
}

void ZelnorCore_Display_ResetImgQuality(const DispInfoPtr& display, uint8_t mode) {
  if (!display) {
    DBGOUT(DBG_DISP, DBG_ERR, L"DispInfo is NULL.");
    return;
  }
  uint8_t current;
  {
    std::lock_guard<RankedMutex> lock(Global.UserSettingMutex);
    current = Global.UserSetting.ScreenMode;
  }
  if (mode == current) {
    DBGOUT(DBG_DISP, DBG_INFO, L"Equal ImgQuality. Do nothing. Monitorindex %d", display->MonitorIndex);
    ZelnorCore_Display_WakeThread(display);
    return;
  }
  {
    std::lock_guard<RankedMutex> lock(Global.ClientContextListMutex);
    const bool overWifi = std::any_of(Global.ClientContextList.begin(), Global.ClientContextList.end(),
                                      [&](const ClientPtr& client) {
                                        const int32_t type = client->ClientNetworkType;
                                        return client->DispInfo.load() == display && type != CLIENT_NETWORK_ITUNES_USB &&
                                               type != CLIENT_NETWORK_ADB_USB;
                                      });
    if (overWifi) {
      std::lock_guard<RankedMutex> settingLock(Global.UserSettingMutex);
      Global.UserSetting.ScreenMode = mode;
    }
  }
  uint8_t screenMode;
  {
    std::lock_guard<RankedMutex> lock(Global.UserSettingMutex);
    screenMode = Global.UserSetting.ScreenMode;
  }
  if (const int rate = ZelnorCore_Display_FrameRateOfScreenMode(screenMode); rate != 0) Global.FrameLimit = rate;
  {
    std::lock_guard<RankedMutex> lock(display->ResetLock);
    display->bReset = 1;
  }
  ZelnorCore_Display_WakeThread(display);
  DBGOUT(DBG_DISP, DBG_INFO, L"MonitorIndex : %d, Width : %d, Height : %d, UserSetting.ScreenMode: %d",
         display->MonitorIndex, display->Width, display->Height, screenMode);
}

void ZelnorCore_Display_ResetAllImgQuality() {
  std::lock_guard<RankedMutex> lock(Global.DisplayListMutex);
  for (const DispInfoPtr& display : Global.DisplayList) {
    {
      std::lock_guard<RankedMutex> resetLock(display->ResetLock);
      display->bReset = 1;
    }
    ZelnorCore_Display_WakeFrameLoop(display);
  }
}
