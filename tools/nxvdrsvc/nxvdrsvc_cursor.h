// The secure desktop's cursor exchange of nxvdrsvc: the named objects the core opens per read,
// and a thread that answers each cursor request.
//
//   NXVDRSVC_MAP_CURSOR          16 bytes: x, y (int32), flags, cursor handle (uint32), LE
//   NXVDRSVC_CURSOR_START_EVENT  set by the requester; NXVDRSVC_CURSOR_END_EVENT set by us
//
// x, y are relative to the primary display's top-left, like the screen exchange's rectangle.
// The answer comes from the X pointer (the cursor handle is then always the standard arrow's,
// flags kCursorShowing), or from values a test puts in place (SetScripted). Hang() takes
// requests and never answers: the requester's wait must end on its own. A request that the X
// pointer cannot answer (no X server) gets no END either.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "cursor/cursor.h"
#include "display/display.h"
#include "shm/shm.h"

struct _XDisplay;

namespace nxvdrsvc {

inline constexpr char kCursorMapName[] = "NXVDRSVC_MAP_CURSOR";
inline constexpr char kCursorStartName[] = "NXVDRSVC_CURSOR_START_EVENT";
inline constexpr char kCursorEndName[] = "NXVDRSVC_CURSOR_END_EVENT";
inline constexpr size_t kCursorMapBytes = 16;

// The cursor information's "showing" flag.
inline constexpr uint32_t kCursorShowing = zelnor::platform::cursor::kCursorShowing;
// The standard arrow's handle, as the core's cursor source gives it.
inline constexpr uint32_t kArrowCursorHandle = zelnor::platform::cursor::kStandardCursorHandles[0];

struct CursorAnswer {
  int32_t x = 0, y = 0;
  uint32_t flags = kCursorShowing;
  uint32_t handle = kArrowCursorHandle;
};

// The 16 bytes of the mapping.
void EncodeCursorAnswer(const CursorAnswer& answer, uint8_t out[kCursorMapBytes]);

class SecureCursor {
 public:
  SecureCursor() = default;
  ~SecureCursor() { Stop(); }
  SecureCursor(const SecureCursor&) = delete;
  SecureCursor& operator=(const SecureCursor&) = delete;

  // Creates the named objects and starts answering. 0, or negative (logged).
  int Start();
  // Stops answering and removes the objects. Idempotent.
  void Stop();

  // Answers with these values from now on (and answers again after Hang()).
  void SetScripted(const CursorAnswer& answer);
  // Takes requests and never sets END.
  void Hang();
  // Back to the X pointer, answering.
  void FromPointer();

  struct Counts {
    uint64_t requests = 0, answered = 0, refused = 0;
  };
  Counts GetCounts();

 private:
  void Run();
  // The X pointer's position; false when there is no X server or no pointer.
  bool ReadPointer(CursorAnswer* out);

  std::unique_ptr<zelnor::platform::ShmMapping> map_;
  std::unique_ptr<zelnor::platform::ShmView> view_;
  std::unique_ptr<zelnor::platform::ShmEvent> start_, end_;
  std::thread thread_;
  // The answering thread's own.
  ::_XDisplay* x_ = nullptr;
  std::unique_ptr<zelnor::platform::DisplayProvider> display_;

  std::mutex mutex_;  // leaf; guards what follows
  bool stop_ = false;
  bool hang_ = false;
  std::optional<CursorAnswer> scripted_;
  Counts counts_;
};

}  // namespace nxvdrsvc
