// Simulated sound: a tone per channel with silent spans and failing modes, at a real-time
// pace so a capture loop behaves as it does on a device.
#include <chrono>
#include <cmath>
#include <cstring>
#include <mutex>
#include <thread>

#include <dbgout/dbgout.h>

#include "audio/audio.h"

namespace zelnor::platform::audio {
namespace {

// Guards the shared config and stats; a leaf lock.
std::mutex g_simMutex;
// Each source copies this at Open, so a Read needs no lock for its settings.
SimConfig g_simConfig;
SimStats g_simStats;

// Takes the value from the frame number alone, so blocks join without a jump. At 48000 Hz a 1000
// Hz tone has done 0.25 cycles at frame 12, its peak; frame 48012 is at 1000.25 cycles, reduced to
// the same 0.25.
float Sample(const SimTone& tone, int64_t frame, int rate) {
  if (tone.frequency == 0.0) return static_cast<float>(tone.amplitude);
  // Reduce the phase first so long runs keep their precision.
  const double cycles = std::fmod(tone.frequency * static_cast<double>(frame) / rate, 1.0);
  return static_cast<float>(tone.amplitude * std::sin(2.0 * M_PI * cycles));
}

// Frames are rounded down to whole milliseconds. At 48000 Hz a span from 100 to 200 covers frames
// 4800 to 9599. Spans may overlap and come in any order; one that ends at or before its start
// matches nothing.
bool Silent(const SimConfig& c, int64_t frame, int rate) {
  const int64_t ms = frame * 1000 / rate;
  for (const SimSpan& s : c.silent)
    if (ms >= s.startMs && ms < s.endMs) return true;
  return false;
}

class SimLoopbackSource final : public LoopbackSource {
 public:
  ~SimLoopbackSource() override { Close(); }

  int Open(int sampleRate) override {
    if (open_) {
      DBGOUT(DBG_SOUND, DBG_ERR, L"already open");
      return kAudioErrBusy;
    }
    if (ReadBytesForRate(sampleRate) == 0 || sampleRate > 384000) {
      DBGOUT(DBG_SOUND, DBG_ERR, L"bad sample rate %d", sampleRate);
      return kAudioErrArg;
    }
    // Held to the end, so the copied config and the counted open belong to the same SetSimConfig.
    std::lock_guard<std::mutex> lock(g_simMutex);
    if (g_simConfig.failure == SimFailure::Query) {
      DBGOUT(DBG_SOUND, DBG_ERR, L"simulated sound server unreachable");
      return kAudioErrNoServer;
    }
    if (g_simConfig.failure == SimFailure::Open) {
      DBGOUT(DBG_SOUND, DBG_ERR, L"simulated open failure");
      return kAudioErrOpen;
    }
    // From here on, a SetSimConfig affects this source only after it is opened again.
    config_ = g_simConfig;
    ++g_simStats.opens;
    ++g_simStats.openNow;
    open_ = true;
    rate_ = sampleRate;
    // Silent spans and failAfterReads count from this Open, so a reopened source plays its script
    // from the beginning.
    frame_ = 0;
    reads_ = 0;
    start_ = std::chrono::steady_clock::now();
    return 0;
  }

  int Read(void* buffer, size_t bytes) override {
    if (!open_) return kAudioErrNotOpen;
    if (!buffer || bytes == 0 || bytes % kBlockAlign != 0 || bytes > (1u << 30))
      return kAudioErrArg;
    // With failAfterReads at 3, reads_ is 0, 1 and 2 for the good reads and the fourth fails.
    // Close takes g_simMutex itself, so it must not be held here.
    if (config_.failure == SimFailure::Read && reads_ >= config_.failAfterReads) {
      DBGOUT(DBG_SOUND, DBG_ERR, L"simulated read failure");
      Close();
      return kAudioErrRead;
    }
    const int64_t frames = static_cast<int64_t>(bytes / kBlockAlign);
    auto* out = static_cast<float*>(buffer);
    for (int64_t i = 0; i < frames; ++i) {
      const int64_t n = frame_ + i;
      if (Silent(config_, n, rate_)) {
        out[2 * i] = 0.0f;
        out[2 * i + 1] = 0.0f;
      } else {
        out[2 * i] = Sample(config_.left, n, rate_);
        out[2 * i + 1] = Sample(config_.right, n, rate_);
      }
    }
    // Advanced before the sleep, which waits for the block's end: 480 frames at 48000 Hz end
    // 10,000 microseconds after start_. Since the target is counted from start_, delays do not add
    // up, and a late reader gets its blocks at once until it has caught up.
    frame_ += frames;
    ++reads_;
    if (config_.realTime) {
      // A device hands out a block only once it has been played.
      std::this_thread::sleep_until(start_ + std::chrono::microseconds(frame_ * 1'000'000 / rate_));
    }
    // Locked only after the sleep, so a waiting source does not hold up the others.
    std::lock_guard<std::mutex> lock(g_simMutex);
    ++g_simStats.reads;
    return static_cast<int>(bytes);
  }

  size_t ReadBytes() const override { return open_ ? ReadBytesForRate(rate_) : 0; }
  int SampleRate() const override { return open_ ? rate_ : 0; }

  void Close() override {
    // Keeps a second Close, or the destructor after one, from being counted again.
    if (!open_) return;
    open_ = false;
    rate_ = 0;
    std::lock_guard<std::mutex> lock(g_simMutex);
    ++g_simStats.closes;
    --g_simStats.openNow;
  }

 private:
  SimConfig config_;
  bool open_ = false;
  int rate_ = 0;
  int64_t frame_ = 0;
  int reads_ = 0;
  std::chrono::steady_clock::time_point start_;
};

}  // namespace

// Only SimFailure::Query fails here; with Open or Read set the format is still reported. On an
// error out stays unchanged.
int QueryMixFormatSim(MixFormat* out) {
  if (!out) return kAudioErrArg;
  std::lock_guard<std::mutex> lock(g_simMutex);
  if (g_simConfig.failure == SimFailure::Query) {
    DBGOUT(DBG_SOUND, DBG_ERR, L"simulated sound server unreachable");
    return kAudioErrNoServer;
  }
  if (g_simConfig.sinkRate <= 0 || g_simConfig.sinkChannels <= 0) {
    DBGOUT(DBG_SOUND, DBG_ERR, L"simulated sink without a format");
    return kAudioErrNoSink;
  }
  out->sinkName = g_simConfig.sinkName;
  out->monitorName = g_simConfig.sinkName + ".monitor";
  out->sinkRate = g_simConfig.sinkRate;
  out->sinkChannels = g_simConfig.sinkChannels;
  out->sampleRate = ChooseRecordRate(g_simConfig.sinkRate);
  out->channels = kChannels;
  return 0;
}

std::unique_ptr<LoopbackSource> CreateSimLoopbackSource() {
  return std::make_unique<SimLoopbackSource>();
}

void SetSimConfig(const SimConfig& config) {
  std::lock_guard<std::mutex> lock(g_simMutex);
  g_simConfig = config;
  // Sources still open keep counting as open.
  const int openNow = g_simStats.openNow;
  // With two sources open, clearing openNow as well would take it to -2 once both had closed.
  g_simStats = SimStats{};
  g_simStats.openNow = openNow;
}

SimConfig GetSimConfig() {
  std::lock_guard<std::mutex> lock(g_simMutex);
  return g_simConfig;
}

SimStats GetSimStats() {
  std::lock_guard<std::mutex> lock(g_simMutex);
  return g_simStats;
}

}  // namespace zelnor::platform::audio
