// The cursor thread's start: an object library of its own, which the sleep tests replace with a
// fake that can fail.
#include "zelnorcore_cursor.h"
#include "zelnorcore_cursor_part.h"

using zelnor_cursor::kPollUs;
using zelnor_cursor::Part;

int ZelnorCore_Cursor_Init() {
  // A thread left from an earlier start is stopped first: one cursor thread at a time.
  if (Part().thread.Joinable()) ZelnorCore_Cursor_Cleanup();
  Part().intervalUs = kPollUs;
  Part().run = true;
  Part().thread.Start("zelnor-cursor", [] { ZelnorCore_Cursor_CaptureThread(); });
  return 0;
}
