// The PC's sound: the default output's format and a loopback PCM source recording what it
// plays.
//
// Backends (ZELNOR_AUDIO=real|sim, read by QueryMixFormat and CreateLoopbackSource):
//   real: PulseAudio. The default sink and its sample spec come from the server's info; the
//         source records "<default sink>.monitor" with the simple API. The server is the one
//         libpulse finds by itself ($PULSE_SERVER, client.conf, the user's runtime dir); a
//         missing server is never spawned.
//   sim:  a tone per channel with silent spans and failing modes, set by SetSimConfig; reads
//         are paced like a real device unless the config says otherwise.
//
// Samples are always 32-bit float, little-endian, 2 channels interleaved, at the recording
// rate: PulseAudio converts channels, sample type and (when asked) rate. Reads block for one
// 10 ms block, so a capture loop can test its run flag after each read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace zelnor::platform::audio {

inline constexpr int kChannels = 2;           // channels delivered by every source
inline constexpr int kBytesPerSample = 4;     // float32le
inline constexpr int kBlockAlign = kChannels * kBytesPerSample;
inline constexpr int kReadMs = 10;            // one blocking read
inline constexpr int kFallbackRate = 48000;   // recording rate when the sink's is no MP3 rate

// Results besides 0 and byte counts.
inline constexpr int kAudioErrNoServer = -1001;  // no sound server reachable; retry later
inline constexpr int kAudioErrNoSink = -1002;    // the server has no default sink
inline constexpr int kAudioErrOpen = -1003;      // the recording stream could not be opened
inline constexpr int kAudioErrRead = -1004;      // the stream broke; close and open again
inline constexpr int kAudioErrNotOpen = -1005;   // Read on a closed source
inline constexpr int kAudioErrArg = -1006;       // bad rate, null buffer or bad size
inline constexpr int kAudioErrBusy = -1007;      // Open on an open source

// Whether the MP3 encoder accepts this sample rate (8000, 11025, 12000, 16000, 22050, 24000,
// 32000, 44100, 48000).
bool IsMp3Rate(int rate);
// The rate to record at for a sink running at sinkRate: the sink's own when MP3 allows it,
// else kFallbackRate.
int ChooseRecordRate(int sinkRate);

struct MixFormat {
  int sampleRate = 0;     // the recording rate: ChooseRecordRate(sinkRate)
  int channels = 0;       // channels the source delivers: kChannels
  int sinkRate = 0;       // the default sink's own rate
  int sinkChannels = 0;   // the default sink's own channel count (for logs)
  std::string sinkName;   // the default sink
  std::string monitorName;  // what the loopback records: "<sinkName>.monitor"
};

// The default output's format. 0, or kAudioErrNoServer / kAudioErrNoSink (logged). Any
// thread; each call asks the server again.
int QueryMixFormat(MixFormat* out);

// Bytes of one 10 ms read at this rate (rate / 100 frames of kBlockAlign bytes; rates that
// are no multiple of 100 round the frame count down).
size_t ReadBytesForRate(int rate);

// One recording stream. A source is used by one thread at a time (the capture thread opens,
// reads and closes it); different sources are independent.
class LoopbackSource {
 public:
  virtual ~LoopbackSource() = default;  // closes

  // Records the current default sink's monitor at sampleRate (normally
  // QueryMixFormat's sampleRate). 0, or kAudioErrNoServer / kAudioErrNoSink /
  // kAudioErrOpen / kAudioErrArg / kAudioErrBusy, logged; the source stays closed then.
  virtual int Open(int sampleRate) = 0;

  // Blocks until `bytes` bytes of samples have arrived (normally ReadBytes(), 10 ms) and
  // returns that count, or kAudioErrRead / kAudioErrNotOpen / kAudioErrArg (bytes not a
  // whole number of frames, or 0). After kAudioErrRead the source is closed.
  // Silence comes as samples that are all exactly 0; telling it apart is the caller's.
  virtual int Read(void* buffer, size_t bytes) = 0;

  // ReadBytesForRate of the open rate; 0 while closed.
  virtual size_t ReadBytes() const = 0;
  // The rate given to the successful Open; 0 while closed.
  virtual int SampleRate() const = 0;

  // Ends the stream. Safe when closed and to call twice.
  virtual void Close() = 0;
};

// The backend of ZELNOR_AUDIO (default real); never null. Logs its choice.
std::unique_ptr<LoopbackSource> CreateLoopbackSource();
std::unique_ptr<LoopbackSource> CreatePulseLoopbackSource();
std::unique_ptr<LoopbackSource> CreateSimLoopbackSource();

// The backends' format queries, chosen by QueryMixFormat.
int QueryMixFormatPulse(MixFormat* out);
int QueryMixFormatSim(MixFormat* out);

// ---- Simulation ----

struct SimTone {
  double frequency = 0.0;  // Hz; 0 gives a constant `amplitude`
  double amplitude = 0.0;  // peak, 0..1
};

// A span of stream time, from Open, during which every sample is exactly 0.
struct SimSpan {
  int64_t startMs = 0;
  int64_t endMs = 0;  // exclusive
};

enum class SimFailure {
  None,
  Query,     // QueryMixFormat fails with kAudioErrNoServer
  Open,      // Open fails with kAudioErrOpen
  Read,      // the read after `failAfterReads` good ones fails with kAudioErrRead
};

struct SimConfig {
  int sinkRate = 48000;    // the format the simulated sink reports
  int sinkChannels = 2;
  std::string sinkName = "sim";
  SimTone left{440.0, 0.5};
  SimTone right{1000.0, 0.5};
  std::vector<SimSpan> silent;  // silent spans, in stream time
  SimFailure failure = SimFailure::None;
  int failAfterReads = 0;       // for SimFailure::Read
  bool realTime = true;         // a read returns no earlier than its block's end in real time
};

// What the simulation has seen since the last SetSimConfig (or start).
struct SimStats {
  int opens = 0;      // successful Opens
  int closes = 0;     // Closes of an open source (including by a failed read or destruction)
  int openNow = 0;    // sources open at this moment
  int64_t reads = 0;  // successful reads
};

// Sets the simulation for every simulated source opened afterwards (a source reads the
// config it was opened with) and zeroes the stats. Any thread.
void SetSimConfig(const SimConfig& config);
SimConfig GetSimConfig();
SimStats GetSimStats();

}  // namespace zelnor::platform::audio
