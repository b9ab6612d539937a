// The PC's side of the cursor and sound streams for the simulator's tests: real MP3 frames from
// libavcodec's MP3 encoder, cursor PNGs from LodePNG, and the packets that carry them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace test_media {

using Bytes = std::vector<uint8_t>;

// A sine tone per channel (mono: leftHz), amplitude of full scale, encoded as MP3 at this rate
// and bit rate; one entry per MP3 frame. Empty when there is no encoder; *why says why.
std::vector<Bytes> EncodeTone(int rate, int channels, double leftHz, double rightHz, double seconds, float amplitude,
                              std::string* why, int bitRate = 128000);

// A whole packet (header and payload) with the header announcing length.
Bytes Packet(uint16_t major, uint16_t minor, const Bytes& payload, uint32_t length);
inline Bytes Packet(uint16_t major, uint16_t minor, const Bytes& payload) {
  return Packet(major, minor, payload, static_cast<uint32_t>(payload.size()));
}

// The frames [first, first + count) one after the other.
Bytes Concat(const std::vector<Bytes>& frames, size_t first, size_t count);

Bytes CursorPosition(uint8_t inside, int32_t x, int32_t y, uint32_t kind);
// inside, x, y, field, n, PNG, one trailing byte (the image's n + 18 layout).
Bytes CursorImage(uint8_t inside, int32_t x, int32_t y, const Bytes& png, uint32_t n, uint32_t field = 1);
inline Bytes CursorImage(uint8_t inside, int32_t x, int32_t y, const Bytes& png) {
  return CursorImage(inside, x, y, png, static_cast<uint32_t>(png.size()));
}

// A width x height PNG: RGBA8 (rgb false: RGB8) with a recognisable pattern.
Bytes Png(unsigned width, unsigned height, bool rgba = true);
// The pattern's pixel (RGBA) at x, y.
void PatternPixel(unsigned x, unsigned y, uint8_t rgba[4]);

}  // namespace test_media
