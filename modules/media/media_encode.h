// Encoding helpers shared by the core's and the standalone server's encoders: the de-interleave
// of stereo samples into the two planes a planar encoder takes, the colour conversion of a
// captured picture, and the send-and-receive of one frame.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

struct AVCodecContext;
struct AVFrame;
struct AVPacket;

namespace zelnor::media {

// Owners of libavcodec's objects and of av_malloc'ed buffers.
struct CodecContextFree {
  void operator()(AVCodecContext* context) const;
};
struct FrameFree {
  void operator()(AVFrame* frame) const;
};
struct PacketFree {
  void operator()(AVPacket* packet) const;
};
struct AvBufferFree {
  void operator()(uint8_t* buffer) const;
};
using CodecContextPtr = std::unique_ptr<AVCodecContext, CodecContextFree>;
using FramePtr = std::unique_ptr<AVFrame, FrameFree>;
using PacketPtr = std::unique_ptr<AVPacket, PacketFree>;
using AvBufferPtr = std::unique_ptr<uint8_t, AvBufferFree>;

// Copies `samples` stereo samples of `bytesPerSample` bytes each, left and right taking
// turns, into the planes `left` and `right`.
void DeinterleaveStereo(const uint8_t* interleaved, int samples, int bytesPerSample, uint8_t* left, uint8_t* right);

// Fills the encoder's frame from interleaved stereo: planar formats are de-interleaved,
// packed ones copied. The frame is made writable first. 0, or libavcodec's negative error.
int FillStereoFrame(AVFrame* frame, const uint8_t* interleaved);

// Results of BgraToI420.
inline constexpr int kFillSourceError = -1;  // the source picture's planes could not be set
inline constexpr int kFillYuvError = -2;     // the YUV picture's planes could not be set
inline constexpr int kConvertError = -3;     // libyuv refused the conversion

// Converts a width x height picture of B,G,R,x pixels (rows width * 4 bytes apart) into 4:2:0
// planar YUV: rgb's planes are pointed at bgra and yuv's at yuvBuffer (at least
// av_image_get_buffer_size(AV_PIX_FMT_YUV420P, width, height, 1) bytes). 0, or one of the
// errors above.
int BgraToI420(AVFrame* rgb, AVFrame* yuv, const uint8_t* bgra, uint8_t* yuvBuffer, int width, int height);

// Converts rows [top, bottom) of a width x height BGRA picture (rows bgraStride bytes apart)
// into yuv, whose planes and line sizes are already set for a 4:2:0 planar picture of that size.
// The band is widened to whole chroma row pairs (top down to even, bottom up to even or to
// height), so the rows written are exactly those a conversion of the whole picture writes for
// it: with the rest of yuv holding the conversion of a picture that differs only inside the
// band, the result is the conversion of the whole picture. An empty band converts nothing.
// 0, or kConvertError (also for a band outside the picture).
int BgraRowsToI420(const uint8_t* bgra, int bgraStride, AVFrame* yuv, int width, int height, int top, int bottom);

// Sends the frame to the encoder and hands every packet it gives back to onPacket, in order.
// AVERROR(EAGAIN) and AVERROR_EOF from the receive mean "no packet yet". 0, or libavcodec's
// negative error.
int SendAndReceive(AVCodecContext* context, const AVFrame* frame, AVPacket* packet,
                   const std::function<void(const uint8_t* data, size_t size)>& onPacket);

}  // namespace zelnor::media
