// The sound thread's start: an object library of its own, which the sleep tests replace with a
// fake that can fail.
#include "zelnorcore_sound.h"
#include "zelnorcore_sound_state.h"

using zelnor_sound::S;

int ZelnorCore_Sound_Init() {
  ZelnorCore_Sound_Cleanup();
  S().lastSoundState = -1;
  return zelnor_sound::StartWithFlag(S().soundThread, S().soundRun, "ZelnorSound", L"sound",
                                     [] { ZelnorCore_Sound_Thread(); });
}
