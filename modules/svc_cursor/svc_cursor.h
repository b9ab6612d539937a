// One request for the secure desktop's cursor through nxvdrsvc's named objects:
//
//   NXVDRSVC_MAP_CURSOR          16 bytes: x, y (int32), flags, cursor handle (uint32), LE
//   NXVDRSVC_CURSOR_START_EVENT  set here; NXVDRSVC_CURSOR_END_EVENT set by the service
//
// The objects are opened for each request and closed before it returns. An answer counts only
// when END came within the wait: a time-out or a failed wait leaves *out as it was, so stale
// mapping bytes never pass for the cursor. Any thread; the objects may be shared.
#pragma once

#include <cstdint>

#include "shm/shm.h"

inline constexpr char NXVDRSVC_MAP_CURSOR_NAME[] = "NXVDRSVC_MAP_CURSOR";
inline constexpr char NXVDRSVC_CURSOR_START_EVENT_NAME[] = "NXVDRSVC_CURSOR_START_EVENT";
inline constexpr char NXVDRSVC_CURSOR_END_EVENT_NAME[] = "NXVDRSVC_CURSOR_END_EVENT";

#pragma pack(push, 1)
struct NXVDRSVC_CURSOR_ANSWER {
  int32_t x, y;
  uint32_t flags;
  uint32_t cursor;
};
static_assert(sizeof(NXVDRSVC_CURSOR_ANSWER) == 16);
#pragma pack(pop)

// Which step a request stopped at.
enum class SvcCursorStep {
  kAnswered,
  kOpenStartEvent,
  kOpenEndEvent,
  kOpenMapping,
  kMapView,
  kWait,  // END did not come: `wait` says whether it timed out or failed
};

struct SvcCursorResult {
  SvcCursorStep step = SvcCursorStep::kAnswered;
  uint32_t lastError = 0;
  zelnor::platform::ShmWait wait = zelnor::platform::ShmWait::Signaled;
  bool ok() const { return step == SvcCursorStep::kAnswered; }
};

SvcCursorResult RequestSvcCursor(zelnor::platform::SharedObjects& objects, uint32_t waitMs,
                                 NXVDRSVC_CURSOR_ANSWER* out);
