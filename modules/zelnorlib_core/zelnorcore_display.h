// The display list: one record per display attached to the desktop (the primary first), then
// the total screen covering the whole desktop. Each record has a display thread of its own.
//
// Records are created only by ZelnorCore_Display_New and always held by shared pointers: by
// the list, by the record's own thread while it runs and by every client bound to it. A record
// is never reused across rebuilds of the list.
//
// Lock order: Global.DisplayLock, then the client-list mutex, then Global.DisplayListMutex,
// then a record's run lock or reset lock (taken only for single reads and writes).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "capture/capture.h"
#include "capture/damage_capture.h"
#include "capture/frame_buffer.h"
#include "common/wake_event.h"
#include "nxvdrwddm/nxvdrdisp.h"
#include "zelnorcore_encoder.h"
#include "zelnorcore_event.h"
#include "zelnorcore_fwd.h"
#include "zelnorcore_lock.h"
#include "zelnorcore_thread.h"

inline constexpr uint16_t ZELNOR_DISPLAY_UNNUMBERED = 0xFFFF;
inline constexpr uint16_t ZELNOR_TOTAL_SCREEN_INDEX = 100;
inline constexpr size_t ZELNOR_MONITOR_NAME_CHARS = 64;   // 63 and a terminator
inline constexpr size_t ZELNOR_DEVICE_NAME_CHARS = 512;
// Only this many entries of the list are ever looked at by index or point, or remembered
// across a display change.
inline constexpr size_t ZELNOR_DISPLAY_LOOKUP_LIMIT = 9;

struct _DISP_INFO {
  _DISP_INFO() = default;
  _DISP_INFO(const _DISP_INFO&) = delete;
  _DISP_INFO& operator=(const _DISP_INFO&) = delete;

  uint16_t MonitorIndex = ZELNOR_DISPLAY_UNNUMBERED;
  uint16_t MonitorNameLength = 0;
  char16_t MonitorName[ZELNOR_MONITOR_NAME_CHARS] = {};
  int32_t PositionX = 0, PositionY = 0;
  uint16_t Width = 0, Height = 0;
  // 0 created, 1 thread started, 2 waiting for its wake-up event, 3 frame loop, 4 ended.
  std::atomic<int32_t> ThreadState{0};
  char16_t DeviceName[ZELNOR_DEVICE_NAME_CHARS] = {};  // empty for the total screen
  // Display-configuration values of the display's path (Windows 8 and later only).
  int32_t scaling = 0, output_technology = 0, pwidth = 0, pheight = 0;
  // Logical rectangle as the monitor enumeration reports it.
  int32_t lx = 0, ly = 0, lw = 0, lh = 0;
  uint8_t bExtended = 0;
  int32_t bInitialized = 0;

  ZelnorThread hDisplayThread;
  uint8_t isContinue = 0;  // guarded by RunLock
  RankedMutex RunLock{LockRank::Innermost, "display run lock"};
  std::unique_ptr<ZELNOR_EVENT> DisplayThreadEvent;
  // Wakes the frame loop out of its wait on a still screen: a stop, a reset, a tablet leaving or
  // coming back to the display page (ZelnorCore_Display_WakeFrameLoop).
  zelnor::platform::WakeEvent FrameWake;
  uint8_t bReset = 0;  // guarded by ResetLock
  RankedMutex ResetLock{LockRank::Innermost, "display reset lock"};
  int32_t screen_capture_mode = 0;

  // Capture, from ZelnorCore_Display_CaptureInit to ZelnorCore_Display_CaptureCleanup; used only
  // by the display's own thread. ScreenBuff points into ScreenCopyBuff (the screen copy's
  // picture) or to a 26,214,400-byte pool buffer (the display-only driver's frame buffer).
  // The screen copy reads only what was drawn on since its last copy, at the display's place
  // on the X root (ScreenRootX/Y: the primary's root position). ScreenCopyBuff and
  // PrevScreenBuff are frame buffers the X server writes into directly, so whichever of the two
  // is ScreenBuff receives the picture without a copy.
  std::unique_ptr<zelnor::platform::DamageCapturer> ScreenCapturer;
  int32_t ScreenRootX = 0, ScreenRootY = 0;
  zelnor::platform::FrameBuffer ScreenCopyBuff;
  uint8_t* KdodScreenBuff = nullptr;  // the driver's mapped frame buffer, not owned
  uint8_t* ScreenBuff = nullptr;
  // The previous frame. The screen copy swaps it with ScreenCopyBuff instead of copying;
  // PrevScreenBuffCurrent says it holds the picture ScreenBuff holds (kept by the duplication's
  // time-outs, which leave the picture as it is).
  zelnor::platform::FrameBuffer PrevScreenBuff;
  bool PrevScreenBuffCurrent = false;
  size_t ScreenBuffSize = 0;
  int32_t GdiFrameCount = 0;

  std::chrono::steady_clock::time_point LastSendTime{};
  std::atomic<int32_t> UnchangedCount{0};
  std::atomic<int32_t> UnchangedRun{0};
  // The last skipped frame waited for a change instead of sleeping (display thread only).
  bool StillWaited = false;

  // Encoder objects, from ZelnorCore_Display_FFmpegInit to ZelnorCore_Display_FFmpegCleanup;
  // used only by the display's own thread.
  const AVCodec* codec = nullptr;
  AVCodecContextPtr codec_context;
  AVFramePtr rgb_frame;
  uint8_t* rgb_frame_buff = nullptr;  // the capture buffer (BGRA), not owned
  AVFramePtr yuv_frame;
  AVMallocPtr yuv_frame_buff;
  int32_t yuv_frame_buff_size = 0;
  AVMallocPtr encode_buff;
  int32_t encode_buff_size = 0;
  int32_t KeyFrameCount = 0;
  int64_t EncodedFrames = 0;  // presentation time of the next frame given to the encoder
  // What the YUV picture holds, so that only what changed is converted again. I420Current: it is
  // the conversion of the last picture captured (cleared when a capture starts and by a new
  // encoder). I420BandOnly: it was that when the present picture was captured, and the picture
  // differs from the one before only in rows [ChangedTop, ChangedBottom) (empty: not at all).
  // The capture's change check sets the band; the next conversion takes it and clears it.
  bool I420Current = false;
  bool I420BandOnly = false;
  int32_t ChangedTop = 0;
  int32_t ChangedBottom = 0;
};

// Creation, threads, list.
int ZelnorCore_Display_New(DispInfoPtr* out);  // 0, or -10 when memory runs out
int ZelnorCore_Display_Add(const DispInfoPtr& display, int startThread);
void ZelnorCore_Display_ClearThread(const DispInfoPtr& display);
void ZelnorCore_Display_ListCleanup();
int ZelnorCore_Display_UpdateDisplays();
void ZelnorCore_Display_Thread(DispInfoPtr display);

// Look-ups over the first entries of the list (under the list mutex); empty when not found.
DispInfoPtr ZelnorCore_Display_Find(uint16_t monitorIndex);
// The first real display whose logical rectangle, widened by 10 pixels, holds the point.
DispInfoPtr ZelnorCore_Display_Find(int32_t x, int32_t y);
// The first virtual display of the list; empty when there is none. List mutex held by caller.
DispInfoPtr ZelnorCore_Display_FindVddmLocked();

// Display change: rebuild the list and rebind the tablets. notify 0: no server-status notice.
void ZelnorCore_Display_DispChanged(uint8_t notify);
// The display service's own change reports drive ZelnorCore_Display_DispChanged(1) while the
// core is started; stopping waits for a report being handled.
void ZelnorCore_Display_WatchChanges();
void ZelnorCore_Display_StopWatchingChanges();

int ZelnorCore_Display_GetOSVersion();  // 0, or -1 when the edition cannot be read
int ZelnorCore_Display_SetOSExtra();
void ZelnorCore_Display_PrintDispInfo();
// True when the text names one of the system's own virtual display drivers.
bool ZelnorCore_Display_IsZelnorDevice(std::u16string_view text);
bool ZelnorCore_Display_IsZelnorDevice(std::string_view text);
// MonitorName for an adapter: its device id for our virtual display (cut to 63 characters),
// otherwise the last 43 characters of its registry key.
std::u16string ZelnorCore_Display_MonitorNameFor(const std::string& deviceId, const std::string& deviceKey);

void ZelnorCore_Display_ClearUnchangedCount(const DispInfoPtr& display);
// Whether the virtual display is being connected for the first time (it may reset the layout).
int ZelnorCore_Display_IsFirstConnect();
void ZelnorCore_Display_WakeThread(const DispInfoPtr& display);
// Ends the frame loop's wait for a change on a still screen, so that it looks at its tablets,
// its reset and stop flags and the unchanged-frame counts at once. Any thread.
void ZelnorCore_Display_WakeFrameLoop(const DispInfoPtr& display);

