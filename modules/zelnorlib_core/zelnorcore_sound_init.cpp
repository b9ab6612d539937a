// The sound thread's start: an object library of its own, which the sleep tests replace with a
// fake that can fail.
#include <system_error>

#include "dbgout/dbgout.h"
#include "zelnorcore_error.h"
#include "zelnorcore_sound.h"
#include "zelnorcore_sound_state.h"

using zelnor_sound::S;

int ZelnorCore_Sound_Init() {
  ZelnorCore_Sound_Cleanup();
  S().lastSoundState = -1;
  S().soundRun = true;
  try {
    S().soundThread.Start("ZelnorSound", [] { ZelnorCore_Sound_Thread(); });
  } catch (const std::system_error& e) {
    DBGOUT(DBG_SOUND, DBG_ERR, L"sound thread start fail: %S", e.what());
    S().soundRun = false;
    return ZELNOR_ERROR_GENERAL;
  }
  return 0;
}
