/*
 * A manual-reset event built from a flag under a mutex and a condition variable.
 */
#include "srv_frame_gate.h"

SrvManualResetEvent g_Screen_Encode_Event{true};
SrvManualResetEvent g_Screen_Encode_Done_Event{true};

void SrvManualResetEvent::SetEvent() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    set_ = true;
  }
  cv_.notify_all();
}

void SrvManualResetEvent::ResetEvent() {
  std::lock_guard<std::mutex> lock(mu_);
  set_ = false;
}

bool SrvManualResetEvent::IsSet() const {
  std::lock_guard<std::mutex> lock(mu_);
  return set_;
}

bool SrvManualResetEvent::Wait(std::chrono::milliseconds period) {
  std::unique_lock<std::mutex> lock(mu_);
  // The flag is tested before sleeping and after each wakeup, so a set event returns at once.
  return cv_.wait_for(lock, period, [this] { return set_; });
}
