// The cursor part's state, shared by its files: the cursor thread's (zelnorcore_cursor.cpp) and
// its start (zelnorcore_cursor_init.cpp, an object library of its own that the sleep tests
// replace).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>

#include "cursor/cursor.h"
#include "zelnorcore_cursor.h"
#include "zelnorcore_event.h"
#include "zelnorcore_thread.h"

namespace zelnor_cursor {

namespace cur = zelnor::platform::cursor;
using Clock = std::chrono::steady_clock;

constexpr uint64_t kPollUs = 20000;

// The cursor part's state. Never destroyed: the library's unload shuts the core down (and so
// stops this thread) after the file's statics would have gone.
struct CursorPart {
  std::atomic<bool> run{false};
  ZelnorThread thread;
  // Ends the thread's rest while no client is ready: a client became ready, or the thread is
  // to stop.
  ZELNOR_EVENT wake;
  std::atomic<uint64_t> intervalUs{kPollUs};
  // 1 once the first packet of an image kind went out; kept across threads.
  std::atomic<uint8_t> imageFlag{0};
  // The kind of the last poll: only keeps a log line from repeating.
  std::atomic<uint32_t> currentKind{VELMAR_CURSOR_KIND_OTHER};
  // The cursor source: made on first use, dropped when the thread stops (its X connection
  // with it). sourceMutex is innermost: nothing else is taken under it.
  std::mutex sourceMutex;
  std::unique_ptr<cur::CursorSource> source;
  Clock::time_point sourceTried{};
  bool sourceEverTried = false;
};

inline CursorPart& Part() {
  static CursorPart* part = new CursorPart;
  return *part;
}

}  // namespace zelnor_cursor
