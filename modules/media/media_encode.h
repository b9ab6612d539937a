// Encoding helpers shared by the core's and the standalone server's sound: the de-interleave
// of stereo samples into the two planes a planar encoder takes, and the send-and-receive of
// one frame.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

struct AVCodecContext;
struct AVFrame;
struct AVPacket;

namespace zelnor::media {

// Copies `samples` stereo samples of `bytesPerSample` bytes each, left and right taking
// turns, into the planes `left` and `right`.
void DeinterleaveStereo(const uint8_t* interleaved, int samples, int bytesPerSample, uint8_t* left, uint8_t* right);

// Fills the encoder's frame from interleaved stereo: planar formats are de-interleaved,
// packed ones copied. The frame is made writable first. 0, or libavcodec's negative error.
int FillStereoFrame(AVFrame* frame, const uint8_t* interleaved);

// Sends the frame to the encoder and hands every packet it gives back to onPacket, in order.
// AVERROR(EAGAIN) and AVERROR_EOF from the receive mean "no packet yet". 0, or libavcodec's
// negative error.
int SendAndReceive(AVCodecContext* context, const AVFrame* frame, AVPacket* packet,
                   const std::function<void(const uint8_t* data, size_t size)>& onPacket);

}  // namespace zelnor::media
