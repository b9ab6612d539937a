// Backend choice and the format rules shared by the backends.
#include "audio/audio.h"

#include <dbgout/dbgout.h>

#include "audio/volume.h"
#include "common/platform_env.h"

namespace zelnor::platform::audio {

// Only exact matches count: 44100 passes, while 44056 or 96000 does not. There is no rounding to a
// nearby rate.
bool IsMp3Rate(int rate) {
  switch (rate) {
    case 8000:
    case 11025:
    case 12000:
    case 16000:
    case 22050:
    case 24000:
    case 32000:
    case 44100:
    case 48000:
      return true;
    default:
      return false;
  }
}

// A 96000 Hz sink is not in the list and gets kFallbackRate, 48000; a 22050 Hz sink keeps 22050.
int ChooseRecordRate(int sinkRate) { return IsMp3Rate(sinkRate) ? sinkRate : kFallbackRate; }

// 1000 / kReadMs is 100 blocks a second, so 44100 gives 441 frames of 8 bytes, 3528 bytes. A rate
// from 1 to 99 divides down to 0, which both backends' Open refuse as a bad rate.
size_t ReadBytesForRate(int rate) {
  if (rate <= 0) return 0;
  return static_cast<size_t>(rate / (1000 / kReadMs)) * kBlockAlign;
}

// Asks for the backend under the same key as CreateLoopbackSource, so that format and source
// match.
int QueryMixFormat(MixFormat* out) {
  if (ChooseBackend("AUDIO") == Backend::Sim) return QueryMixFormatSim(out);
  return QueryMixFormatPulse(out);
}

std::unique_ptr<LoopbackSource> CreateLoopbackSource() {
  if (ChooseBackend("AUDIO") == Backend::Sim) {
    DBGOUT(DBG_SOUND, DBG_INFO, L"loopback: simulated source");
    return CreateSimLoopbackSource();
  }
  DBGOUT(DBG_SOUND, DBG_INFO, L"loopback: PulseAudio");
  return CreatePulseLoopbackSource();
}

// The backends' volume parts (volume_pulse.cpp, volume_sim.cpp).
int QueryVolumePulse(VolumeState* out);
int QueryVolumeSim(VolumeState* out);
std::unique_ptr<VolumeWatch> CreatePulseVolumeWatch();
std::unique_ptr<VolumeWatch> CreateSimVolumeWatch();

int QueryVolume(VolumeState* out) {
  if (ChooseBackend("AUDIO") == Backend::Sim) return QueryVolumeSim(out);
  return QueryVolumePulse(out);
}

std::unique_ptr<VolumeWatch> CreateVolumeWatch() {
  if (ChooseBackend("AUDIO") == Backend::Sim) return CreateSimVolumeWatch();
  return CreatePulseVolumeWatch();
}

}  // namespace zelnor::platform::audio
