// The display thread's frame loop helpers: resources, change detection, pacing and the screen
// mode. The thread body itself, ZelnorCore_Display_Thread, is declared with the display list.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

struct _DISP_INFO;

// An unchanged frame is still sent until this many were counted (counting starts after the
// fourth key frame), then this many after each change, then one per resend interval.
inline constexpr int32_t ZELNOR_UNCHANGED_SEND_LIMIT = 150;
inline constexpr int32_t ZELNOR_UNCHANGED_RUN_LIMIT = 20;
inline constexpr int64_t ZELNOR_UNCHANGED_RESEND_MS = 3000;

// The adaptive extra delay of one display thread (milliseconds) and its count of frames with a
// short tablet queue since the last adjustment.
struct ZELNOR_FRAME_PACING {
  int32_t ExtraDelay = 0;
  int32_t NormalizeCnt = 0;
};

int ZelnorCore_Display_Allocate_Resources(const std::shared_ptr<_DISP_INFO>& display);
int ZelnorCore_Display_Release_Resources(const std::shared_ptr<_DISP_INFO>& display);
// A tablet bound to the display has started. Takes the client-list mutex.
bool ZelnorCore_Display_IsConnected(const std::shared_ptr<_DISP_INFO>& display);
// Highest frame-queue count of the started tablets; 0 when there is none. Takes the client-list mutex.
int32_t ZelnorCore_Display_GetMaxClientQueueCount();

// The result of a capture after the unchanged-frame rules: 0 send it, negative skip it. A skip
// first waits: until something is drawn on the display, the frame loop is woken or the next
// resend is due, where the capture back-end can tell when something is drawn; otherwise 50 ms.
int ZelnorCore_Display_Capture_ScreenChangeDetect(const std::shared_ptr<_DISP_INFO>& display, int r);

// Milliseconds per frame at the target frame rate (FrameLimit clamped to 1..1000).
int32_t ZelnorCore_Display_FrameInterval();
// Updates the extra delay from the highest queue count q and the frame's elapsed time.
void ZelnorCore_Display_AdjustExtraDelay(int32_t q, int32_t elapsed, ZELNOR_FRAME_PACING& pacing);
// Sleeps out the rest of the frame interval and the extra delay; the interval's part slept.
int64_t ZelnorCore_Display_FramePacing(int64_t elapsed, ZELNOR_FRAME_PACING& pacing);

// Frames per second of a screen mode (1, 2, 3); 0 for any other value.
int ZelnorCore_Display_FrameRateOfScreenMode(uint8_t screenMode);
// A tablet asked for another screen mode on its display: follow it and rebuild the encoder.
void ZelnorCore_Display_ResetImgQuality(const std::shared_ptr<_DISP_INFO>& display, uint8_t mode);

// For measurements: called on a display thread after each stage of a frame that goes on, with
// the stage's start and end and its result (ENCODE: the encoded bytes). Null (the default): not
// called.
inline constexpr int ZELNOR_DISPLAY_STAGE_CAPTURE = 0;  // capture and the unchanged-frame rules
inline constexpr int ZELNOR_DISPLAY_STAGE_TRANSCODE = 1;
inline constexpr int ZELNOR_DISPLAY_STAGE_ENCODE = 2;
inline constexpr int ZELNOR_DISPLAY_STAGE_SEND = 3;
// A pass of the frame loop whose frame was skipped as unchanged (after its wait on a still
// screen); the result is -126.
inline constexpr int ZELNOR_DISPLAY_STAGE_SKIPPED = 4;
using ZelnorDisplayStageCallback = void (*)(int stage, const _DISP_INFO* display,
                                            std::chrono::steady_clock::time_point start,
                                            std::chrono::steady_clock::time_point end, int result);
void ZelnorCore_Display_SetStageCallback(ZelnorDisplayStageCallback callback);
