/*
 * Prepares raw audio and pictures for libavcodec's encoders and collects the packets they produce.
 * Stereo samples go into a frame in the layout its format asks for, and BGRA pictures become 4:2:0
 * planes, whole or as a band of rows. A filled frame can then go through SendAndReceive, which
 * empties the encoder before it returns. Nothing is kept between calls except in the frames,
 * buffers and contexts the caller passes in.
 */
#include "media_encode.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
#include <libavutil/mem.h>
#include <libavutil/samplefmt.h>
}
#include <libyuv.h>

#include <algorithm>
#include <cstddef>
#include <cstring>

namespace zelnor::media {

void CodecContextFree::operator()(AVCodecContext* context) const { avcodec_free_context(&context); }
void FrameFree::operator()(AVFrame* frame) const { av_frame_free(&frame); }
void PacketFree::operator()(AVPacket* packet) const { av_packet_free(&packet); }
void AvBufferFree::operator()(uint8_t* buffer) const { av_free(buffer); }

// Sample i lies at slots 2i and 2i + 1. With 2-byte samples, i = 3 copies bytes 12-13 to left and
// 14-15 to right, both at plane offset 6.
void DeinterleaveStereo(const uint8_t* interleaved, int samples, int bytesPerSample, uint8_t* left, uint8_t* right) {
  const size_t size = static_cast<size_t>(bytesPerSample);
  for (int i = 0; i < samples; ++i) {
    std::memcpy(left + i * size, interleaved + (2 * i) * size, size);
    std::memcpy(right + i * size, interleaved + (2 * i + 1) * size, size);
  }
}

int FillStereoFrame(AVFrame* frame, const uint8_t* interleaved) {
  // The encoder may still hold the last frame's buffers.
  const int ret = av_frame_make_writable(frame);
  if (ret < 0) return ret;
  const auto format = static_cast<AVSampleFormat>(frame->format);
  const int bytes = av_get_bytes_per_sample(format);
  if (av_sample_fmt_is_planar(format)) {
    DeinterleaveStereo(interleaved, frame->nb_samples, bytes, frame->data[0], frame->data[1]);
  } else {
    // nb_samples counts per channel, hence the 2: 1024 samples of 2 bytes take 4096 bytes, which
    // interleaved must hold.
    std::memcpy(frame->data[0], interleaved, static_cast<size_t>(frame->nb_samples) * 2 * bytes);
  }
  return 0;
}

int BgraToI420(AVFrame* rgb, AVFrame* yuv, const uint8_t* bgra, uint8_t* yuvBuffer, int width, int height) {
  // This only points the planes at the caller's memory, so bgra and yuvBuffer must outlive the use
  // of the frames. Alignment 1 means rows without padding.
  if (av_image_fill_arrays(rgb->data, rgb->linesize, bgra, AV_PIX_FMT_BGRA, width, height, 1) < 0) {
    return kFillSourceError;
  }
  if (av_image_fill_arrays(yuv->data, yuv->linesize, yuvBuffer, AV_PIX_FMT_YUV420P, width, height, 1) < 0) {
    return kFillYuvError;
  }
  // av_image_fill_arrays sets only data and linesize; the format and size have to be set by hand.
  yuv->format = AV_PIX_FMT_YUV420P;
  yuv->width = width;
  yuv->height = height;
  return BgraRowsToI420(rgb->data[0], rgb->linesize[0], yuv, width, height, 0, height);
}

int BgraRowsToI420(const uint8_t* bgra, int bgraStride, AVFrame* yuv, int width, int height, int top, int bottom) {
  if (bgra == nullptr || width <= 0 || height <= 0 || top < 0 || bottom > height) return kConvertError;
  if (top >= bottom) return 0;
  // Each chroma row is made from a pair of luma rows: start on the first row of a pair and end
  // after the second (the last row of an odd height has no partner).
  top &= ~1;
  // For height 5 and band [3, 5), top becomes 2 and bottom stays 5, as 6 would pass the picture's
  // end; the chroma then starts at row 1.
  bottom = std::min(height, (bottom + 1) & ~1);
  const ptrdiff_t chromaRow = top / 2;
  // libyuv's ARGB is B, G, R, A in memory: the capture's BGRA.
  if (libyuv::ARGBToI420(bgra + static_cast<ptrdiff_t>(top) * bgraStride, bgraStride,
                         yuv->data[0] + static_cast<ptrdiff_t>(top) * yuv->linesize[0], yuv->linesize[0],
                         yuv->data[1] + chromaRow * yuv->linesize[1], yuv->linesize[1],
                         yuv->data[2] + chromaRow * yuv->linesize[2], yuv->linesize[2], width, bottom - top) != 0) {
    return kConvertError;
  }
  return 0;
}

int SendAndReceive(AVCodecContext* context, const AVFrame* frame, AVPacket* packet,
                   const std::function<void(const uint8_t* data, size_t size)>& onPacket) {
  // A null frame starts libavcodec's draining, and the loop below then runs until AVERROR_EOF.
  int ret = avcodec_send_frame(context, frame);
  if (ret < 0) return ret;
  for (;;) {
    ret = avcodec_receive_packet(context, packet);
    if (ret == AVERROR(EAGAIN) || ret == AVERROR_EOF) return 0;
    if (ret < 0) return ret;
    onPacket(packet->data, static_cast<size_t>(packet->size));
    // The packet's data is released here, so onPacket must copy whatever it wants to keep.
    av_packet_unref(packet);
  }
}

}  // namespace zelnor::media
