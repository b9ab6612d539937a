// The server's MP3 encoder: libavcodec's MP3 encoder at 64000 bit/s, stereo, 1152 samples a
// frame; 16-bit samples at 44100 Hz on XP, float samples at the output's rate on Vista and
// later (both taken interleaved, de-interleaved for the encoder). One PCM block of `frames`
// encoder frames becomes one VELMAR_DATA_SOUND packet.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

enum class SrvSoundGeneration { kXp, kVista };

class SrvMp3Encoder {
 public:
  static constexpr int kBitRate = 64000;
  static constexpr int kXpSampleRate = 44100;
  static constexpr size_t kHeaderBytes = 10;

  SrvMp3Encoder();
  ~SrvMp3Encoder();
  SrvMp3Encoder(const SrvMp3Encoder&) = delete;
  SrvMp3Encoder& operator=(const SrvMp3Encoder&) = delete;

  // Opens the encoder; logs the failing step under `function` (Init_Sound_FFmpeg_XP or
  // Init_Sound_FFmpeg_VISTA) and returns false.
  bool Open(SrvSoundGeneration generation, int sampleRate);
  // Samples per channel in one encoder frame (1152), and the bytes of interleaved PCM it takes
  // (4608 on XP, 9216 on Vista).
  int FrameSamples() const;
  size_t FrameBytes() const;

  // Encodes `frames` frames of `block` (frames x FrameBytes() bytes) into *packet: the
  // 10-byte header, then the MP3 frames they gave. The payload's length n, 0 when the encoder
  // gave nothing yet (the packet is then empty), or negative on an encoder error.
  int EncodePacket(const uint8_t* block, int frames, std::vector<uint8_t>* packet);

 private:
  struct Codec;
  std::unique_ptr<Codec> codec_;
  SrvSoundGeneration generation_ = SrvSoundGeneration::kVista;
};
