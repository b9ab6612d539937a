// The sound thread and the loopback capture: while a started tablet wants sound, the PC's
// output is recorded, encoded as MP3 and sent in SOUND packets of several MP3 frames.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

// A whole sound packet: header and at most this many bytes of MP3 frames.
constexpr size_t ZELNOR_SOUND_PACKET_SIZE = 16395;
constexpr size_t ZELNOR_SOUND_PAYLOAD_MAX = ZELNOR_SOUND_PACKET_SIZE - 10;
// The PCM ring between the capture and the sound thread.
constexpr size_t ZELNOR_SOUND_RING_CAPACITY = 1048576;
constexpr int ZELNOR_SOUND_FRAMES_PER_PACKET = 4;

// A byte ring of PCM: appends overwrite the oldest bytes when it is full; whole frames are
// taken from the front. Its mutex is innermost.
class ZelnorSoundRing {
 public:
  void SetCapacity(size_t capacity);
  size_t Size() const;
  void Append(const uint8_t* bytes, size_t length);
  // Copies length bytes from the front into out and removes them; false (nothing taken) when
  // fewer are there.
  bool Take(uint8_t* out, size_t length);
  // Waits until length bytes are held, run is false or the limit passes; true when they are
  // held. Whoever clears run calls Interrupt() after it.
  bool WaitFor(size_t length, std::chrono::milliseconds limit, const std::atomic<bool>& run);
  void Interrupt();

 private:
  mutable std::mutex mutex_;
  std::condition_variable arrived_;
  size_t waitingFor_ = 0;  // the length a WaitFor waits for; 0 when none waits
  std::vector<uint8_t> bytes_;
  size_t head_ = 0;  // first byte held
  size_t size_ = 0;
};

// The encoder context record.
struct ZELNOR_SOUND_ENCODE_CONTEXT;

int ZelnorCore_Sound_Init();
void ZelnorCore_Sound_Cleanup();
void ZelnorCore_Sound_Thread();

// The output's recording rate and the channel count (always 2). 0, or -1.
int QVAudioHelperInit(int* sampleRate, int* channels);
// 1 starts the capture thread, 0 stops and joins it; the same state as before does nothing.
// 0, or the negative result of the start.
int QVAudioHelperSetSoundState(int state);
int QVAudioHelperStartRecord();
void Sound_Capture_Thread_VISTA();

int ZelnorCore_Sound_Encode_Init(ZELNOR_SOUND_ENCODE_CONTEXT** context, int sampleRate, int channels);
int ZelnorCore_Sound_Encode_Cleanup(ZELNOR_SOUND_ENCODE_CONTEXT** context);
// Bytes of interleaved float PCM that make one encoder frame.
size_t ZelnorCore_Sound_Encode_FrameBytes(const ZELNOR_SOUND_ENCODE_CONTEXT* context);
// Encodes one frame of interleaved float stereo; every MP3 frame the encoder gives back goes
// to onFrame (none while the encoder is still filling up). 0, or negative.
int ZelnorCore_Sound_Encode_Frame(ZELNOR_SOUND_ENCODE_CONTEXT* context, const uint8_t* pcm,
                                  const std::function<void(const uint8_t*, size_t)>& onFrame);

// For tests: what the encoder gives back for each frame it takes, in place of the MP3
// encoder's own frames (a negative result is an encoder error). Empty: the real encoder. Set
// while no sound thread runs.
using ZelnorSoundEncoderOutput = std::function<int(std::vector<std::vector<uint8_t>>* frames)>;
void ZelnorCore_Sound_SetEncoderOutput(ZelnorSoundEncoderOutput output);

// How many sound and capture threads are running, for tests.
int ZelnorCore_Sound_ThreadsRunning();
int ZelnorCore_Sound_CapturesRunning();
// The last state given to QVAudioHelperSetSoundState (-1 before the first).
int ZelnorCore_Sound_LastState();
