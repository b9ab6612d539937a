// A wake-up one thread gives another that waits in poll() beside descriptors of its own (an X
// connection, a socket). Signals given while nobody waits are kept until Clear; several count as
// one.
//
// Threads: Signal from any thread; Clear and fd by the waiting thread.
#pragma once

#include <zelnor/unique_fd.h>

namespace zelnor::platform {

class WakeEvent {
 public:
  WakeEvent();
  WakeEvent(const WakeEvent&) = delete;
  WakeEvent& operator=(const WakeEvent&) = delete;

  // Readable while a signal is kept; -1 when none could be made (the waiter then only times out).
  int fd() const { return fd_.get(); }
  void Signal();
  // Drops a kept signal.
  void Clear();

 private:
  UniqueFd fd_;
};

}  // namespace zelnor::platform
