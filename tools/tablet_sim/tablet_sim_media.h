// The tablet's cursor and sound: the CURSOR connection's position and image packets and the
// SOUND connection's MP3 packets, checked byte by byte, counted and stamped by the reader that
// received them.
//
//   CUR_POSITION (13 bytes):   inside u8, x i32, y i32, kind u32
//                              (the server: kind 0..13 or 255, and outside always {0, 0, 0, 255})
//   CURSOR_INPUT_EX (n + 18):  inside u8, x i32, y i32, 1 u32, n u32, PNG (n bytes), one more byte
//                              (the PNG: 32 x 32, 8-bit RGBA)
//   SOUND:                     whole MP3 frames, one after the other, nothing else
//
// Sound packets are decoded at once (libavcodec's MP3 decoder; a packet of a few frames takes
// well under a millisecond), and the latest second of each channel is kept for the tone
// analysis: dominant frequency and RMS.
//
// Threads: OnPacket is called by one reader at a time; everything else from any thread.
#pragma once

#include <array>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "media_encode.h"
#include "tablet_sim_video.h"
#include "tablet_sim_wire.h"

struct AVCodecContext;
struct AVFrame;
struct AVPacket;

namespace tablet_sim {

inline constexpr uint32_t kCursorPositionBytes = 13;
inline constexpr uint32_t kCursorImageOverhead = 18;  // payload bytes around the PNG
inline constexpr uint32_t kCursorImageSide = 32;

struct CursorPacketInfo {
  bool image = false;  // CURSOR_INPUT_EX
  uint8_t inside = 0;
  int32_t x = 0, y = 0;
  uint32_t kind = 0;   // the position's kind; for an image the field at offset 9 (always 1)
  std::vector<uint8_t> png;
};

// Problems of a cursor packet's layout (empty when it is sound); *out holds what could be read.
// The server draws no cursor images: from it CURSOR_INPUT_EX is a problem.
std::vector<std::string> CheckCursorPacket(const Packet& packet, CursorPacketInfo* out,
                                           Profile profile = Profile::kCore);

// Problems of a cursor PNG: it must decode, be 32 x 32 and be 8-bit RGBA. *rgba gets the
// pixels when it decoded (may be null).
std::vector<std::string> CheckCursorPng(std::span<const uint8_t> png, std::vector<uint8_t>* rgba);

// One MPEG audio Layer III frame header.
struct Mp3Frame {
  uint32_t bytes = 0;       // the whole frame, header included
  uint32_t sampleRate = 0;
  uint32_t bitrate = 0;     // bits per second
  uint32_t channels = 0;
  uint32_t samples = 0;     // per channel
};

// False when the 4 bytes are not a Layer III frame header this decoder can take (free format,
// reserved values and other layers are refused).
bool ParseMp3Header(std::span<const uint8_t> bytes, Mp3Frame* out);

// Cuts a SOUND payload into frames by their headers. The frames must fill it exactly: a
// payload that ends inside a frame or holds anything that is not a frame header where one
// should start is refused with its problems (and *frames holds the frames before it).
std::vector<std::string> CutMp3Frames(std::span<const uint8_t> payload, std::vector<std::span<const uint8_t>>* frames,
                                      std::vector<Mp3Frame>* headers = nullptr);

struct Tone {
  double hz = 0;      // dominant frequency; 0 without samples
  double rmsDb = -200;  // RMS in dB of full scale (1.0); -200 for silence
};
// Dominant frequency (windowed DFT of the latest power-of-two span, peak interpolated) and RMS
// of the samples.
Tone AnalyseTone(std::span<const float> samples, uint32_t sampleRate);

struct CursorArrival {
  uint64_t index = 0;
  bool image = false;
  uint32_t kind = 0;  // for an image: the kind of the last position packet before it
  SteadyTime arrival;
};

struct CursorStatistics {
  uint64_t packets = 0;    // accepted
  uint64_t positions = 0;
  uint64_t images = 0;
  uint64_t rejected = 0;   // broken layout or PNG
  std::map<uint32_t, uint64_t> positionsByKind;
  std::map<uint32_t, uint64_t> imagesByKind;  // by the kind of the position packet before them
  bool havePosition = false;
  uint8_t lastInside = 0;
  int32_t lastX = 0, lastY = 0;
  uint32_t lastKind = 0;
  uint32_t lastImageBytes = 0;  // n of the last accepted image; 0 before the first
};

struct SoundArrival {
  uint64_t index = 0;
  size_t bytes = 0;   // payload bytes
  uint32_t frames = 0;
  SteadyTime arrival;
};

struct SoundStatistics {
  uint64_t packets = 0;       // accepted
  uint64_t frames = 0;        // MP3 frames in them
  uint64_t rejected = 0;      // packets with a broken layout, not decoded
  uint64_t decodeErrors = 0;  // frames the decoder refused
  uint64_t bytes = 0;
  uint64_t samplesDecoded = 0;  // per channel
  uint32_t sampleRate = 0;    // of the last frame
  uint32_t channels = 0;      // of the stream (headers)
  uint32_t lastPayloadBytes = 0;
  uint32_t lastFrameBytes = 0;
  Tone left, right;           // over the latest second decoded (mono: both the same)
  SteadyTime firstArrival{};
  SteadyTime lastArrival{};
};

class CursorSink {
 public:
  using Report = std::function<void(const std::string& text)>;
  CursorSink(Report violation, size_t arrivalRing = 4096);

  void OnPacket(const Packet& packet, SteadyTime arrival, Profile profile = Profile::kCore);

  CursorStatistics Stats() const;
  std::vector<CursorArrival> Arrivals() const;
  // Until at least count packets were accepted in all. TSIM_ERROR_VIOLATION when fewer came and
  // a broken one came (ever: one broken packet fails every later wait), TSIM_ERROR_TIMEOUT.
  int WaitPackets(uint64_t count, int timeoutMs);
  // The last accepted image, as it came. TSIM_ERROR_NO_PICTURE before the first.
  int WriteLastPng(const std::string& path, std::string* why) const;
  int LastImage(std::vector<uint8_t>* png, std::vector<uint8_t>* rgba) const;

 private:
  const Report violation_;
  const size_t arrivalRing_;
  mutable std::mutex mutex_;  // taken alone
  std::condition_variable changed_;
  CursorStatistics stats_;
  std::deque<CursorArrival> arrivals_;
  std::vector<uint8_t> lastPng_, lastRgba_;
};

class SoundSink {
 public:
  using Report = std::function<void(const std::string& text)>;
  SoundSink(Report violation, Report log, size_t arrivalRing = 4096);
  ~SoundSink();
  SoundSink(const SoundSink&) = delete;
  SoundSink& operator=(const SoundSink&) = delete;

  // Opens the decoder. TSIM_ERROR when libavcodec has no MP3 decoder.
  int Start(std::string* why);
  // A new SOUND connection starts a new stream.
  void ConnectionOpened();

  void OnPacket(const Packet& packet, SteadyTime arrival);

  SoundStatistics Stats() const;  // with the tone analysis of the latest second
  std::vector<SoundArrival> Arrivals() const;
  // As CursorSink::WaitPackets.
  int WaitPackets(uint64_t count, int timeoutMs);
  // The latest decoded samples of a channel (0 left, 1 right), at most one second.
  std::vector<float> LatestSamples(int channel) const;

 private:
  void DecodeFrame(std::span<const uint8_t> frame);  // mutex_ held
  void Keep(int channel, const float* samples, size_t count, uint32_t rate);  // mutex_ held

  const Report violation_;
  const Report log_;
  const size_t arrivalRing_;
  mutable std::mutex mutex_;  // taken alone; also guards the decoder
  std::condition_variable changed_;
  zelnor::media::CodecContextPtr decoder_;
  zelnor::media::PacketPtr packet_;
  zelnor::media::FramePtr decoded_;
  SoundStatistics stats_;
  std::deque<SoundArrival> arrivals_;
  std::array<std::deque<float>, 2> latest_;
  uint32_t latestRate_ = 0;
};

}  // namespace tablet_sim
