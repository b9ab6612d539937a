// What a tablet does with a SOUND payload, for the tests: cut it into MP3 frames by their
// headers, decode them with libavcodec's decoder, and measure each channel's tone.
#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

#include <cstdint>
#include <cstring>
#include <vector>

#include "tone_analysis.h"

namespace sound_test {

struct Decoded {
  int rate = 0;
  std::vector<float> left, right;
  bool ok = false;
};

// The length of the MP3 frame whose header starts at p (layer III, MPEG-1 or MPEG-2); 0 when
// p holds no such header.
inline size_t Mp3FrameLength(const uint8_t* p, size_t available) {
  if (available < 4 || p[0] != 0xFF || (p[1] & 0xE0) != 0xE0) return 0;
  const bool mpeg1 = (p[1] & 0x18) == 0x18;
  const bool mpeg2 = (p[1] & 0x18) == 0x10;
  if ((!mpeg1 && !mpeg2) || (p[1] & 0x06) != 0x02) return 0;
  static const int kBitrate1[] = {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 0};
  static const int kBitrate2[] = {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0};
  static const int kRate1[] = {44100, 48000, 32000, 0};
  static const int kRate2[] = {22050, 24000, 16000, 0};
  const int kbps = (mpeg1 ? kBitrate1 : kBitrate2)[p[2] >> 4];
  const int rate = (mpeg1 ? kRate1 : kRate2)[(p[2] >> 2) & 3];
  if (kbps == 0 || rate == 0) return 0;
  const int padding = (p[2] >> 1) & 1;
  return static_cast<size_t>((mpeg1 ? 144 : 72) * kbps * 1000 / rate + padding);
}

// Whole frames that fill the payload exactly; empty when they do not.
inline std::vector<std::vector<uint8_t>> CutFrames(const std::vector<uint8_t>& payload) {
  std::vector<std::vector<uint8_t>> frames;
  size_t at = 0;
  while (at < payload.size()) {
    const size_t n = Mp3FrameLength(payload.data() + at, payload.size() - at);
    if (n == 0 || at + n > payload.size()) return {};
    frames.emplace_back(payload.begin() + at, payload.begin() + at + n);
    at += n;
  }
  return frames;
}

inline Decoded DecodeMp3(const std::vector<std::vector<uint8_t>>& frames) {
  Decoded out;
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_MP3);
  if (codec == nullptr) return out;
  AVCodecContext* dec = avcodec_alloc_context3(codec);
  AVPacket* packet = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  bool ok = dec && packet && frame && avcodec_open2(dec, codec, nullptr) == 0;
  for (size_t i = 0; ok && i < frames.size(); ++i) {
    ok = av_new_packet(packet, static_cast<int>(frames[i].size())) == 0;
    if (!ok) break;
    std::memcpy(packet->data, frames[i].data(), frames[i].size());
    ok = avcodec_send_packet(dec, packet) == 0;
    av_packet_unref(packet);
    while (ok && avcodec_receive_frame(dec, frame) == 0) {
      if (frame->format != AV_SAMPLE_FMT_FLTP || frame->ch_layout.nb_channels != 2) {
        ok = false;
        break;
      }
      out.rate = frame->sample_rate;
      const auto* l = reinterpret_cast<const float*>(frame->data[0]);
      const auto* r = reinterpret_cast<const float*>(frame->data[1]);
      out.left.insert(out.left.end(), l, l + frame->nb_samples);
      out.right.insert(out.right.end(), r, r + frame->nb_samples);
    }
  }
  av_frame_free(&frame);
  av_packet_free(&packet);
  avcodec_free_context(&dec);
  out.ok = ok;
  return out;
}

// The tone is measured as the PC's own loopback tests measure it.
using zelnor::platform::audio::testing::DominantFrequency;
using zelnor::platform::audio::testing::Rms;

}  // namespace sound_test
