/*
 * Produces known pictures, encodes them as MPEG-4 Part 2 video, wraps the result in screen packets
 * and measures how far a decoded picture is from its source. Pictures are BGRA throughout; the
 * comparisons take the decoded side as a bare byte vector in the same layout. Encoder keeps its
 * codec context and picture counter between calls, so the order of Encode calls matters: later
 * frames can depend on earlier ones. Encoder reports trouble as a test failure, while ReadPng
 * returns false and fills *why.
 */
#include "test_video.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}
#include <libyuv.h>

#include "velmar/velmar_protocol.h"

namespace test_video {

namespace {

// avcodec_free_context clears the pointer it is given, here just the local copy. As a plain
// function it fits the function-pointer deleter in the header, where AVCodecContext is only
// forward-declared.
void FreeContext(AVCodecContext* context) { avcodec_free_context(&context); }

struct FrameDeleter {
  void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};
// Freeing the packet also releases its data, so the early returns in Encode and ReadPng need no
// cleanup.
struct PacketDeleter {
  void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};
using FramePtr = std::unique_ptr<AVFrame, FrameDeleter>;
using PacketPtr = std::unique_ptr<AVPacket, PacketDeleter>;

}  // namespace

// Bytes are stored blue first: pure red becomes 00 00 FF FF. The size_t cast makes the size
// calculation run in size_t rather than int.
Bgra Solid(int width, int height, uint8_t red, uint8_t green, uint8_t blue) {
  Bgra picture{width, height, std::vector<uint8_t>(size_t(width) * height * 4)};
  for (size_t i = 0; i < picture.pixels.size(); i += 4) {
    picture.pixels[i] = blue;
    picture.pixels[i + 1] = green;
    picture.pixels[i + 2] = red;
    picture.pixels[i + 3] = 0xFF;
  }
  return picture;
}

// Width and height must both be at least 2, since width - 1 and height - 1 are divisors. In a 256
// x 256 picture the top right pixel has red 255, green 0 and blue 255 * 255 / 510 = 127.
Bgra Gradient(int width, int height) {
  Bgra picture{width, height, std::vector<uint8_t>(size_t(width) * height * 4)};
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      uint8_t* p = &picture.pixels[(size_t(y) * width + x) * 4];
      p[0] = uint8_t((x + y) * 255 / (width + height - 2));
      p[1] = uint8_t(y * 255 / (height - 1));
      p[2] = uint8_t(x * 255 / (width - 1));
      p[3] = 0xFF;
    }
  }
  return picture;
}

// On any failure context_ ends up null, and Encode then returns empty without reporting again.
Encoder::Encoder(int width, int height) : context_(nullptr, FreeContext) {
  const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_MPEG4);
  if (codec == nullptr) {
    ADD_FAILURE() << "no MPEG-4 Part 2 encoder";
    return;
  }
  context_.reset(avcodec_alloc_context3(codec));
  if (!context_) {
    ADD_FAILURE() << "no encoder context";
    return;
  }
  // As the PC sets it up for a USB tablet.
  context_->width = width;
  context_->height = height;
  // One time unit per picture, which lets next_ serve directly as the timestamp.
  context_->time_base = AVRational{1, 1};
  // At most 120 pictures from one key frame to the next; those between may be coded as changes to
  // earlier ones.
  context_->gop_size = 120;
  context_->max_b_frames = 0;
  context_->pix_fmt = AV_PIX_FMT_YUV420P;
  context_->qmin = 1;
  context_->bit_rate = 2000000;
  if (const int opened = avcodec_open2(context_.get(), codec, nullptr); opened < 0) {
    ADD_FAILURE() << "cannot open the MPEG-4 encoder: " << opened;
    // A context that failed to open must not stay, because Encode takes a non-null context_ as
    // ready for use.
    context_.reset();
  }
}

Encoder::~Encoder() = default;

// The picture must have the size given to the constructor and hold width * height * 4 bytes;
// neither is checked here.
std::vector<uint8_t> Encoder::Encode(const Bgra& picture) {
  if (!context_) return {};
  FramePtr frame(av_frame_alloc());
  PacketPtr packet(av_packet_alloc());
  frame->format = AV_PIX_FMT_YUV420P;
  frame->width = picture.width;
  frame->height = picture.height;
  // Needs format, width and height set first. Rows may be padded for alignment, so the conversion
  // below uses linesize rather than the width.
  if (av_frame_get_buffer(frame.get(), 0) < 0) {
    ADD_FAILURE() << "no frame buffer";
    return {};
  }
  // libyuv names the channels from the high end of a little-endian word, so its ARGB is B, G, R, A
  // in memory, the layout of Bgra. Alpha is dropped.
  libyuv::ARGBToI420(picture.pixels.data(), picture.width * 4, frame->data[0], frame->linesize[0], frame->data[1],
                     frame->linesize[1], frame->data[2], frame->linesize[2], picture.width, picture.height);
  // Timestamps must keep rising from picture to picture. The counter advances even when the send
  // below fails.
  frame->pts = next_++;
  if (const int sent = avcodec_send_frame(context_.get(), frame.get()); sent < 0) {
    ADD_FAILURE() << "encoder refused a frame: " << sent;
    return {};
  }
  // Without B-frames every picture gives its packet at once.
  if (const int received = avcodec_receive_packet(context_.get(), packet.get()); received < 0) {
    ADD_FAILURE() << "encoder gave no packet: " << received;
    return {};
  }
  // Copied out because the packet and its data are freed on return.
  return std::vector<uint8_t>(packet->data, packet->data + packet->size);
}

// The payload is the encoded frame alone, with no picture size or frame size put before it.
std::vector<uint8_t> ScreenPacket(const std::vector<uint8_t>& frame) {
  return VelmarBuildPacket(VELMAR_MAJOR_DATA, VELMAR_DATA_SCREEN, std::span<const uint8_t>(frame));
}

// Width, height and frameSize are written as given and not compared with frame, so a head that
// contradicts its data can be built.
std::vector<uint8_t> ScreenExPacket(const std::vector<uint8_t>& frame, uint32_t width, uint32_t height,
                                    uint32_t frameSize, uint8_t reservedFill) {
  VelmarScreenExInfo info;
  info.width = width;
  info.height = height;
  std::memset(info.reserved, reservedFill, sizeof info.reserved);
  info.frameSize = frameSize;
  std::vector<uint8_t> payload(sizeof info);
  // The struct's memory image, in the host's byte order, becomes the head, and the frame follows
  // directly.
  std::memcpy(payload.data(), &info, sizeof info);
  payload.insert(payload.end(), frame.begin(), frame.end());
  return VelmarBuildPacket(VELMAR_MAJOR_DATA, VELMAR_DATA_SCREEN_EX, std::span<const uint8_t>(payload));
}

// Higher means closer: if every colour value is off by 1, the mean square is 1 and the result
// about 48.1 dB. Sizes are compared by byte count alone, so the caller must know that the
// dimensions agree.
double Psnr(const Bgra& a, const std::vector<uint8_t>& b) {
  if (a.pixels.size() != b.size() || b.empty()) return 0;
  double squares = 0;
  size_t count = 0;
  for (size_t i = 0; i < b.size(); ++i) {
    if (i % 4 == 3) continue;  // alpha
    const double d = double(a.pixels[i]) - double(b[i]);
    squares += d * d;
    ++count;
  }
  // Equal pictures would otherwise divide by zero below.
  if (squares == 0) return std::numeric_limits<double>::infinity();
  return 10 * std::log10(255.0 * 255.0 / (squares / double(count)));
}

// Averaging lets small errors of opposite sign cancel out, while a colour shift or a misplaced
// block remains visible. The 256 for a size mismatch exceeds the largest real difference, 255.
int WorstBlockMeanDifference(const Bgra& a, const std::vector<uint8_t>& b) {
  if (a.pixels.size() != b.size()) return 256;
  int worst = 0;
  for (int by = 0; by < a.height; by += 16) {
    for (int bx = 0; bx < a.width; bx += 16) {
      long sumA[3] = {}, sumB[3] = {};
      long n = 0;
      // Blocks at the right and bottom edges may be smaller: a width of 40 gives columns of 16, 16
      // and 8. Hence n counts the pixels actually summed.
      for (int y = by; y < std::min(by + 16, a.height); ++y) {
        for (int x = bx; x < std::min(bx + 16, a.width); ++x) {
          const size_t at = (size_t(y) * a.width + x) * 4;
          for (int c = 0; c < 3; ++c) {
            sumA[c] += a.pixels[at + c];
            sumB[c] += b[at + c];
          }
          ++n;
        }
      }
      // The division truncates: sums 640 apart over 256 pixels count as 2, and a mean difference
      // below 1 counts as 0.
      for (int c = 0; c < 3; ++c) worst = std::max(worst, int(std::labs(sumA[c] - sumB[c]) / n));
    }
  }
  return worst;
}

// Each false return sets *why. The picture in out stays untouched until decoding succeeds, but an
// unexpected pixel format is reported after out has been resized.
bool ReadPng(const std::string& path, Bgra* out, std::string* why) {
  std::ifstream file(path, std::ios::binary);
  // A file that cannot be opened yields no bytes, so missing and empty files give the same error.
  const std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  if (bytes.empty()) {
    *why = "cannot read " + path;
    return false;
  }
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_PNG);
  std::unique_ptr<AVCodecContext, void (*)(AVCodecContext*)> context(avcodec_alloc_context3(codec), FreeContext);
  PacketPtr packet(av_packet_alloc());
  FramePtr frame(av_frame_alloc());
  // A missing decoder is caught here too, as avcodec_open2 fails without a codec. av_new_packet
  // adds the padding that decoders may read past the end, so the bytes are copied into it.
  if (!context || avcodec_open2(context.get(), codec, nullptr) < 0 ||
      av_new_packet(packet.get(), static_cast<int>(bytes.size())) < 0) {
    *why = "cannot open the PNG decoder";
    return false;
  }
  std::memcpy(packet->data, bytes.data(), bytes.size());
  if (avcodec_send_packet(context.get(), packet.get()) < 0 || avcodec_receive_frame(context.get(), frame.get()) < 0) {
    *why = path + " does not decode as PNG";
    return false;
  }
  out->width = frame->width;
  out->height = frame->height;
  out->pixels.resize(size_t(frame->width) * frame->height * 4);
  // Stays -1 for a format neither branch handles, so that case and a failed conversion share one
  // error.
  int converted = -1;
  // libyuv's RAW is R, G, B in memory; the conversion reverses the order and sets alpha to 255.
  if (frame->format == AV_PIX_FMT_RGB24) {
    converted = libyuv::RAWToARGB(frame->data[0], frame->linesize[0], out->pixels.data(), frame->width * 4,
                                  frame->width, frame->height);
  } else if (frame->format == AV_PIX_FMT_RGBA) {
    // ABGR in libyuv's naming is R, G, B, A in memory, so red and blue swap places and alpha is
    // kept.
    converted = libyuv::ABGRToARGB(frame->data[0], frame->linesize[0], out->pixels.data(), frame->width * 4,
                                   frame->width, frame->height);
  }
  if (converted != 0) {
    *why = "unexpected PNG pixel format " + std::to_string(frame->format);
    return false;
  }
  return true;
}

}  // namespace test_video
