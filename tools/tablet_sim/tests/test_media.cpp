/*
 * Builds sound and cursor test data in memory: tones encoded into separate MP3 frames, generated
 * PNGs, and the byte layouts that carry them. Concat joins a run of EncodeTone's frames into one
 * payload, and Packet puts a ten-byte header before a payload. CursorImage extends the bytes of
 * CursorPosition. Png draws its pixels from PatternPixel, so a decoded image can be compared with
 * the same function. Nothing is kept between calls.
 */
#include "test_media.h"

#include <lodepng.h>

#include <cmath>
#include <cstring>
#include <memory>

#include "velmar/velmar_protocol.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
}

namespace test_media {
namespace {

// Lowest byte first: 0x01020304 is appended as 04 03 02 01. Signed coordinates come in cast to
// unsigned, so -1 becomes FF FF FF FF.
void PutU32(Bytes* out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out->push_back(static_cast<uint8_t>(v >> (8 * i)));
}

}  // namespace

std::vector<Bytes> EncodeTone(int rate, int channels, double leftHz, double rightHz, double seconds, float amplitude,
                              std::string* why, int bitRate) {
  std::vector<Bytes> frames;
  const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_MP3);
  if (!codec) {
    *why = "libavcodec has no MP3 encoder";
    return frames;
  }
  std::unique_ptr<AVCodecContext, void (*)(AVCodecContext*)> ctx(avcodec_alloc_context3(codec),
                                                                  [](AVCodecContext* c) { avcodec_free_context(&c); });
  ctx->bit_rate = bitRate;
  ctx->sample_rate = rate;
  // Planar float means one buffer per channel, which is why the sample loop fills extended_data[c]
  // separately.
  ctx->sample_fmt = AV_SAMPLE_FMT_FLTP;
  av_channel_layout_default(&ctx->ch_layout, channels);
  if (int rc = avcodec_open2(ctx.get(), codec, nullptr); rc < 0) {
    *why = "cannot open the MP3 encoder: " + std::to_string(rc);
    return frames;
  }
  std::unique_ptr<AVFrame, void (*)(AVFrame*)> frame(av_frame_alloc(), [](AVFrame* f) { av_frame_free(&f); });
  std::unique_ptr<AVPacket, void (*)(AVPacket*)> packet(av_packet_alloc(), [](AVPacket* p) { av_packet_free(&p); });
  frame->format = AV_SAMPLE_FMT_FLTP;
  frame->sample_rate = rate;
  // The encoder sets frame_size when it is opened, so this must follow avcodec_open2. The buffer
  // allocation below takes its size from format, sample count and channel layout.
  frame->nb_samples = ctx->frame_size;
  av_channel_layout_copy(&frame->ch_layout, &ctx->ch_layout);
  if (av_frame_get_buffer(frame.get(), 0) < 0) {
    *why = "no frame buffer";
    return {};
  }
  // One sent frame may yield no packet or several, so this reads until the encoder has nothing
  // ready. The bytes are copied out before the packet is reused.
  const auto drain = [&]() {
    while (avcodec_receive_packet(ctx.get(), packet.get()) == 0) {
      frames.emplace_back(packet->data, packet->data + packet->size);
      av_packet_unref(packet.get());
    }
  };
  // The last frame is filled completely, so the tone can run past total: 0.5 s at 44100 Hz is
  // 22050 samples, which with a frame size of 1152 takes 20 frames, or 23040 samples.
  const int64_t total = static_cast<int64_t>(seconds * rate);
  for (int64_t at = 0; at < total; at += ctx->frame_size) {
    // The encoder may still hold a reference to the previous samples; this gives the frame its own
    // buffer before they are overwritten.
    if (av_frame_make_writable(frame.get()) < 0) break;
    for (int c = 0; c < channels; ++c) {
      auto* plane = reinterpret_cast<float*>(frame->extended_data[c]);
      const double hz = c == 0 ? leftHz : rightHz;
      for (int i = 0; i < ctx->frame_size; ++i) {
        // The phase comes from the absolute sample index at + i, so the wave continues without a
        // jump between frames.
        plane[i] = amplitude * static_cast<float>(std::sin(2 * M_PI * hz * static_cast<double>(at + i) / rate));
      }
    }
    frame->pts = at;
    if (avcodec_send_frame(ctx.get(), frame.get()) < 0) break;
    drain();
  }
  // A null frame starts the flush; without it, the packets the encoder still holds back would be
  // lost.
  avcodec_send_frame(ctx.get(), nullptr);
  drain();
  return frames;
}

// The length is written as given and not checked against payload, so a header can announce more or
// less than follows.
Bytes Packet(uint16_t major, uint16_t minor, const Bytes& payload, uint32_t length) {
  Bytes out = {0x01, 0x02, static_cast<uint8_t>(major), static_cast<uint8_t>(major >> 8), static_cast<uint8_t>(minor),
               static_cast<uint8_t>(minor >> 8)};
  PutU32(&out, length);
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

// A range reaching past the last frame is cut short, and a first beyond the end gives an empty
// result.
Bytes Concat(const std::vector<Bytes>& frames, size_t first, size_t count) {
  Bytes out;
  for (size_t i = first; i < first + count && i < frames.size(); ++i) out.insert(out.end(), frames[i].begin(), frames[i].end());
  return out;
}

// Thirteen bytes without padding: inside at 0, x at 1, y at 5, kind at 9.
Bytes CursorPosition(uint8_t inside, int32_t x, int32_t y, uint32_t kind) {
  Bytes out{inside};
  PutU32(&out, static_cast<uint32_t>(x));
  PutU32(&out, static_cast<uint32_t>(y));
  PutU32(&out, kind);
  return out;
}

// The count n goes at offset 13 and the PNG at 17. n is independent of png.size(), so the two can
// disagree.
Bytes CursorImage(uint8_t inside, int32_t x, int32_t y, const Bytes& png, uint32_t n, uint32_t field) {
  Bytes out = CursorPosition(inside, x, y, field);
  PutU32(&out, n);
  out.insert(out.end(), png.begin(), png.end());
  out.push_back(0);
  return out;
}

// Values wrap at 256, so red repeats every 32 columns. Pixel (1, 2) is 8, 16, 12 with alpha 0, as
// 1 + 2 divides by 3; pixel (1, 1) is 8, 8, 8 and opaque.
void PatternPixel(unsigned x, unsigned y, uint8_t rgba[4]) {
  rgba[0] = static_cast<uint8_t>(x * 8);
  rgba[1] = static_cast<uint8_t>(y * 8);
  rgba[2] = static_cast<uint8_t>((x + y) * 4);
  rgba[3] = (x + y) % 3 == 0 ? 0 : 255;
}

Bytes Png(unsigned width, unsigned height, bool rgba) {
  const unsigned channels = rgba ? 4 : 3;
  std::vector<unsigned char> pixels(static_cast<size_t>(width) * height * channels);
  for (unsigned y = 0; y < height; ++y) {
    for (unsigned x = 0; x < width; ++x) {
      uint8_t p[4];
      PatternPixel(x, y, p);
      // With three channels only the first three bytes are copied, which drops the alpha.
      std::memcpy(&pixels[(static_cast<size_t>(y) * width + x) * channels], p, channels);
    }
  }
  unsigned char* png = nullptr;
  size_t size = 0;
  // Exactly the colour type asked for: no automatic choice of a smaller one.
  LodePNGState state;
  lodepng_state_init(&state);
  state.encoder.auto_convert = 0;
  state.info_raw.colortype = state.info_png.color.colortype = rgba ? LCT_RGBA : LCT_RGB;
  state.info_raw.bitdepth = state.info_png.color.bitdepth = 8;
  const unsigned error = lodepng_encode(&png, &size, pixels.data(), width, height, &state);
  lodepng_state_cleanup(&state);
  Bytes out;
  // An encoding error leaves out empty, which is the caller's only sign of failure.
  if (error == 0) out.assign(png, png + size);
  std::free(png);
  return out;
}

}  // namespace test_media
