// The sound part's state, shared by its files: the sound thread's (zelnorcore_sound.cpp) and its
// start (zelnorcore_sound_init.cpp, an object library of its own that the sleep tests replace).
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <utility>

#include "dbgout/dbgout.h"
#include "zelnorcore_error.h"

#include "zelnorcore_sound.h"
#include "zelnorcore_thread.h"

namespace zelnor_sound {

// The sound part's state. Never destroyed: the library's unload shuts the core down after
// other objects of this kind may already be gone, and that shutdown still stops these threads.
struct SoundState {
  std::atomic<bool> soundRun{false};
  std::atomic<bool> captureRun{false};
  std::atomic<int> lastSoundState{-1};
  std::atomic<int> recordRate{0};
  std::atomic<int> threadsRunning{0};
  std::atomic<int> capturesRunning{0};
  ZelnorThread soundThread;
  ZelnorThread captureThread;
  ZelnorSoundRing ring;
  // Pauses of the sound thread, cut short by the clean-up.
  std::mutex pauseMutex;
  std::condition_variable pauseWake;
  std::mutex encoderOutputMutex;  // innermost; guards encoderOutput
  ZelnorSoundEncoderOutput encoderOutput;
};

// Starts one of the sound part's threads with its run flag up; a thread that cannot start
// leaves the flag down, logged as "<what> thread start fail".
template <class Body>
int StartWithFlag(ZelnorThread& thread, std::atomic<bool>& run, const char* name, const wchar_t* what, Body body) {
  run = true;
  try {
    thread.Start(name, std::move(body));
  } catch (const std::system_error& e) {
    DBGOUT(DBG_SOUND, DBG_ERR, L"%s thread start fail: %S", what, e.what());
    run = false;
    return ZELNOR_ERROR_GENERAL;
  }
  return 0;
}

inline SoundState& S() {
  static SoundState* const state = new SoundState;
  return *state;
}

}  // namespace zelnor_sound
