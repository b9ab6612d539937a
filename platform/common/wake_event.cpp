/*
 * Keeps pending wake-ups in the counter of a non-blocking eventfd, which a signal raises by one.
 */
#include "common/wake_event.h"

#include <dbgout/dbgout.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace zelnor::platform {

WakeEvent::WakeEvent() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (fd_.get() < 0) DBGOUT(DBG_DISP, DBG_ERR, L"WakeEvent: eventfd failed, errno %d", errno);
}

void WakeEvent::Signal() {
  if (fd_.get() < 0) return;
  const uint64_t one = 1;
  // A full counter (never reached) still leaves the descriptor readable.
  [[maybe_unused]] const ssize_t n = ::write(fd_.get(), &one, sizeof one);
}

void WakeEvent::Clear() {
  if (fd_.get() < 0) return;
  uint64_t count = 0;
  // One read takes the whole count, so three signals need one Clear. With none kept, the read
  // fails at once instead of blocking the waiter.
  [[maybe_unused]] const ssize_t n = ::read(fd_.get(), &count, sizeof count);
}

}  // namespace zelnor::platform
