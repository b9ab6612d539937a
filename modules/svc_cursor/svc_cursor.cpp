#include "svc_cursor.h"

#include <cstring>

namespace plat = zelnor::platform;

SvcCursorResult RequestSvcCursor(plat::SharedObjects& objects, uint32_t waitMs, NXVDRSVC_CURSOR_ANSWER* out) {
  SvcCursorResult r;
  // Declared in this order so that the view goes before its mapping and every handle is
  // closed on every way out.
  auto startEvent = objects.OpenEvent(NXVDRSVC_CURSOR_START_EVENT_NAME, &r.lastError);
  if (!startEvent) {
    r.step = SvcCursorStep::kOpenStartEvent;
    return r;
  }
  auto endEvent = objects.OpenEvent(NXVDRSVC_CURSOR_END_EVENT_NAME, &r.lastError);
  if (!endEvent) {
    r.step = SvcCursorStep::kOpenEndEvent;
    return r;
  }
  auto mapping = objects.OpenMapping(NXVDRSVC_MAP_CURSOR_NAME, &r.lastError);
  if (!mapping) {
    r.step = SvcCursorStep::kOpenMapping;
    return r;
  }
  auto view = mapping->Map(sizeof(NXVDRSVC_CURSOR_ANSWER), &r.lastError);
  if (!view) {
    r.step = SvcCursorStep::kMapView;
    return r;
  }
  // An answer to an earlier request that gave up must not pass for this one's.
  endEvent->Reset(nullptr);
  startEvent->Set(nullptr);
  // A service that died mid-exchange must not hold the caller for ever.
  r.lastError = 0;
  r.wait = endEvent->Wait(waitMs, &r.lastError);
  if (r.wait != plat::ShmWait::Signaled) {
    r.step = SvcCursorStep::kWait;
    return r;
  }
  std::memcpy(out, view->Data(), sizeof *out);
  return r;
}
