// The frame gate between the main dialog and the screen and cursor threads: two manual-reset
// events of the program, both created signalled.
//   g_Screen_Encode_Event       the gate: the threads capture and send only while it is set; the
//                               main dialog resets it while it changes the shown area.
//   g_Screen_Encode_Done_Event  reset by the screen thread while a frame is in work, set when
//                               the frame is sent; the main dialog waits for it (1500 ms).
// Waits are bounded: a thread that tests the gate also sees its stop request.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

class SrvManualResetEvent {
 public:
  explicit SrvManualResetEvent(bool initiallySet = true) : set_(initiallySet) {}
  SrvManualResetEvent(const SrvManualResetEvent&) = delete;
  SrvManualResetEvent& operator=(const SrvManualResetEvent&) = delete;

  // Lets every waiter through until ResetEvent.
  void SetEvent();
  void ResetEvent();
  // The state, without waiting.
  bool IsSet() const;
  // Waits until the event is set or the period has passed; true when it is set.
  bool Wait(std::chrono::milliseconds period);

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool set_;
};

extern SrvManualResetEvent g_Screen_Encode_Event;
extern SrvManualResetEvent g_Screen_Encode_Done_Event;
