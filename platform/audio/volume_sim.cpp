// The simulated volume and the recording mixer's source list.
#include <algorithm>
#include <mutex>
#include <set>

#include <dbgout/dbgout.h>

#include "audio/audio.h"
#include "audio/volume.h"

namespace zelnor::platform::audio {
namespace {

// Keeps one simulated volume and one simulated mixer for the process. SetSimVolume stores a state
// and passes it to the started watches on the caller's thread, while the mixer functions read and
// write a plain list of values. Where both locks are needed, g_reportMutex is taken before
// g_mutex; the reverse order could deadlock.
class SimVolumeWatch;

// Guards everything below. Callbacks run with it released, under g_reportMutex: a watch's
// Stop waits there, so no report reaches a stopped watch.
std::mutex g_mutex;
// Recursive, because a callback runs with it held and may itself call Start, Stop or SetSimVolume
// on the same thread.
std::recursive_mutex g_reportMutex;
VolumeState g_volume{false, 100};
bool g_unreachable = false;
std::set<SimVolumeWatch*> g_watches;
SimMixer g_mixer;

class SimVolumeWatch final : public VolumeWatch {
 public:
  ~SimVolumeWatch() override { Stop(); }

  int Start(Callback onChange) override {
    std::lock_guard<std::recursive_mutex> report(g_reportMutex);
    VolumeState now;
    {
      std::lock_guard<std::mutex> lock(g_mutex);
      // Both refusals come before any change, so a failed Start leaves the watch as it was.
      if (started_) return kAudioErrBusy;
      if (g_unreachable) return kAudioErrNoServer;
      started_ = true;
      callback_ = std::move(onChange);
      g_watches.insert(this);
      // Registered and read under one lock, with g_reportMutex held until the first report is
      // done, so a SetSimVolume on another thread is reported after it.
      now = g_volume;
      last_ = now;
    }
    callback_(now);
    return 0;
  }

  void Stop() override {
    std::lock_guard<std::recursive_mutex> report(g_reportMutex);
    std::lock_guard<std::mutex> lock(g_mutex);
    if (!started_) return;
    g_watches.erase(this);
    started_ = false;
  }

  // g_reportMutex held.
  void Report(const VolumeState& state) {
    if (state.muted == last_.muted && state.percent == last_.percent) return;
    // Stored before the callback, so a callback that sets the same state again ends at the check
    // above and does not recurse without end.
    last_ = state;
    callback_(state);
  }

 private:
  bool started_ = false;
  Callback callback_;
  VolumeState last_;
};

}  // namespace

void SetSimVolume(const VolumeState& state) {
  std::lock_guard<std::recursive_mutex> report(g_reportMutex);
  std::set<SimVolumeWatch*> watches;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_volume = state;
    // Copied so that g_mutex is free during the callbacks; one that calls SimVolume would
    // otherwise lock it twice.
    watches = g_watches;
  }
  for (SimVolumeWatch* w : watches) w->Report(state);
}

VolumeState SimVolume() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_volume;
}

int SimVolumeWatches() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return static_cast<int>(g_watches.size());
}

// Affects new queries and starts only; watches already started keep receiving reports.
void SetSimVolumeUnreachable(bool unreachable) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_unreachable = unreachable;
}

int QueryVolumeSim(VolumeState* out) {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (g_unreachable) return kAudioErrNoServer;
  *out = g_volume;
  return 0;
}

std::unique_ptr<VolumeWatch> CreateSimVolumeWatch() { return std::make_unique<SimVolumeWatch>(); }

// ---- Recording mixer ----

namespace {

// g_mutex held.
int MixerError() {
  // A missing device takes precedence: with no mixers, hasWaveIn is not looked at.
  if (g_mixer.mixers <= 0) return kAudioErrNoMixer;
  if (!g_mixer.hasWaveIn) return kAudioErrNoWaveIn;
  return 0;
}

size_t ListedSources() { return std::min(g_mixer.sources.size(), kMaxMixerSources); }

}  // namespace

int EnumerateRecordingSources(std::vector<MixerSource>* out) {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (const int err = MixerError()) return err;
  out->assign(g_mixer.sources.begin(), g_mixer.sources.begin() + static_cast<std::ptrdiff_t>(ListedSources()));
  return 0;
}

int ReadRecordingSelection(std::vector<uint32_t>* values) {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (const int err = MixerError()) return err;
  // The initial mixer has three sources but no values yet, so without this the range below would
  // run past the end.
  g_mixer.values.resize(g_mixer.sources.size(), 0);
  values->assign(g_mixer.values.begin(), g_mixer.values.begin() + static_cast<std::ptrdiff_t>(ListedSources()));
  return 0;
}

int WriteRecordingSelection(const std::vector<uint32_t>& values) {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (const int err = MixerError()) return err;
  // Checked before anything is touched, so a refused write changes no value. The size limit also
  // keeps the copy inside the list.
  if (g_mixer.failWrite || values.size() > ListedSources()) return kAudioErrMixer;
  g_mixer.values.resize(g_mixer.sources.size(), 0);
  // Sources beyond the given values keep theirs: writing {1} over {0, 1, 0} gives {1, 1, 0}.
  std::copy(values.begin(), values.end(), g_mixer.values.begin());
  return 0;
}

void SetSimMixer(const SimMixer& mixer) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_mixer = mixer;
  // Pads missing values with 0 and drops those beyond the last source.
  g_mixer.values.resize(g_mixer.sources.size(), 0);
}

SimMixer SimMixerState() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_mixer;
}

}  // namespace zelnor::platform::audio
