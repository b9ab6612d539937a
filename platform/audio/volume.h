// The PC's output volume and the recording mixer.
//
// Volume: the default sink's mute flag and its volume as a whole percentage (the loudest
// channel; 100 is the sink's normal volume). A watch reports every change of either from a
// thread of its own, first the state at its start.
//
// Recording mixer (the XP profile's "recording line"): a list of recording sources of which
// the selected ones have the value 1. The machine has no such mixer, so the list is always
// simulated (SetSimMixer); the selection is recorded for tests.
//
// Backends as for the loopback source (ZELNOR_AUDIO=real|sim): real asks PulseAudio, sim
// keeps a volume set by SetSimVolume.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace zelnor::platform::audio {

struct VolumeState {
  bool muted = false;
  int percent = 0;  // the master volume scalar x 100
};

// The default sink's state now. 0, or kAudioErrNoServer / kAudioErrNoSink.
int QueryVolume(VolumeState* out);

class VolumeWatch {
 public:
  using Callback = std::function<void(const VolumeState& state)>;
  virtual ~VolumeWatch() = default;  // stops
  // Starts reporting to onChange (from the watch's own thread; never after Stop has
  // returned). 0, or kAudioErrNoServer / kAudioErrBusy.
  virtual int Start(Callback onChange) = 0;
  // Safe when not started and to call twice.
  virtual void Stop() = 0;
};

std::unique_ptr<VolumeWatch> CreateVolumeWatch();

// ---- Recording mixer ----

inline constexpr int kAudioErrNoMixer = -1010;   // no mixer device
inline constexpr int kAudioErrNoWaveIn = -1011;  // no mixer has a recording destination line
inline constexpr int kAudioErrMixer = -1012;     // a mixer call failed

inline constexpr uint32_t kMixerComponentDstWaveIn = 7;         // MIXERLINE_COMPONENTTYPE_DST_WAVEIN
inline constexpr uint32_t kMixerComponentSrcAnalog = 0x100A;    // the stereo-mix line's type
inline constexpr uint32_t kMixerComponentSrcMicrophone = 0x1003;
inline constexpr uint32_t kMixerComponentSrcLine = 0x1002;
// The most sources a list is read with; further ones are left out.
inline constexpr size_t kMaxMixerSources = 20;

struct MixerSource {
  uint32_t lineId = 0;
  uint32_t componentType = 0;
  std::string name;
};

// The recording sources of the first mixer with a recording line, at most kMaxMixerSources.
// 0, or kAudioErrNoMixer / kAudioErrNoWaveIn.
int EnumerateRecordingSources(std::vector<MixerSource>* out);
// The sources' values (1 selected), as many as EnumerateRecordingSources gives.
int ReadRecordingSelection(std::vector<uint32_t>* values);
// Gives the values of the first sources (values.size() of them, at most kMaxMixerSources).
// 0, or kAudioErrMixer.
int WriteRecordingSelection(const std::vector<uint32_t>& values);

struct SimMixer {
  int mixers = 1;            // mixer devices
  bool hasWaveIn = true;     // whether one has the recording line
  std::vector<MixerSource> sources = {{0x10000001, kMixerComponentSrcMicrophone, "Microphone"},
                                      {0x10000002, kMixerComponentSrcAnalog, "Stereo Mix"},
                                      {0x10000003, kMixerComponentSrcLine, "Line In"}};
  std::vector<uint32_t> values;  // starts with every source at 0
  bool failWrite = false;
};

// Sets the mixer and its values (any thread); SimMixerState gives them back as written.
void SetSimMixer(const SimMixer& mixer);
SimMixer SimMixerState();

// ---- Simulated volume ----

// Sets the simulated sink's state; every started simulated watch reports it (from the
// caller's thread, before this returns) when it differs from the last state reported.
void SetSimVolume(const VolumeState& state);
VolumeState SimVolume();
// Simulated watches started and not yet stopped.
int SimVolumeWatches();
// QueryVolume and a watch's Start fail with kAudioErrNoServer while set.
void SetSimVolumeUnreachable(bool unreachable);

}  // namespace zelnor::platform::audio
