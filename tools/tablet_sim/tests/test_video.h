// The PC's side of the screen stream for the simulator's tests: known pictures,
// a real MPEG-4 Part 2 encoder set up as the PC sets it up, the two screen packets,
// and ways to compare pictures and read a PNG back.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct AVCodecContext;

namespace test_video {

// 32-bit BGRA, rows of width * 4 bytes.
struct Bgra {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> pixels;
};

Bgra Solid(int width, int height, uint8_t red, uint8_t green, uint8_t blue);
// Red grows to the right, green downwards, blue along the diagonal.
Bgra Gradient(int width, int height);

class Encoder {
 public:
  Encoder(int width, int height);
  ~Encoder();
  // One encoded frame; the first is a key frame. Empty on failure (the test fails too).
  std::vector<uint8_t> Encode(const Bgra& picture);

 private:
  std::unique_ptr<AVCodecContext, void (*)(AVCodecContext*)> context_;
  int64_t next_ = 0;
};

std::vector<uint8_t> ScreenPacket(const std::vector<uint8_t>& frame);
// With the picture size and frame size of the head; reservedFill goes into every reserved byte.
std::vector<uint8_t> ScreenExPacket(const std::vector<uint8_t>& frame, uint32_t width, uint32_t height,
                                    uint32_t frameSize, uint8_t reservedFill = 0);
inline std::vector<uint8_t> ScreenExPacket(const std::vector<uint8_t>& frame, uint32_t width, uint32_t height) {
  return ScreenExPacket(frame, width, height, static_cast<uint32_t>(frame.size()));
}

// Over the colour channels; infinity for equal pictures, 0 for pictures of other sizes.
double Psnr(const Bgra& a, const std::vector<uint8_t>& b);
// The largest difference of any channel between the mean colours of the 16x16 blocks.
int WorstBlockMeanDifference(const Bgra& a, const std::vector<uint8_t>& b);

// Reads a PNG file with libavcodec's PNG decoder into BGRA; false when it is not one.
bool ReadPng(const std::string& path, Bgra* out, std::string* why);

}  // namespace test_video
