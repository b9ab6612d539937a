/*
 * Turns blocks of interleaved stereo PCM into MP3 packets through libavcodec. Open builds the
 * codec context, a reusable frame and a packet, and moves them into codec_ only once each step has
 * succeeded; until then the size queries give 0 and EncodePacket returns -1. EncodePacket feeds
 * the block to the encoder frame by frame, gathers the output behind space kept for the header,
 * and writes the header last, when the length is known.
 */
#include "srv_sound_encoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
#include <libavutil/samplefmt.h>
}

#include "media_encode.h"
#include "srv_log.h"
#include "velmar/velmar_protocol.h"

struct SrvMp3Encoder::Codec {
  zelnor::media::CodecContextPtr context;
  zelnor::media::FramePtr frame;
  zelnor::media::PacketPtr packet;
  // Counted in samples per channel and carried on from packet to packet: after five frames of 1152
  // it stands at 5760.
  int64_t pts = 0;
};

SrvMp3Encoder::SrvMp3Encoder() = default;
// Defined here because unique_ptr can delete a Codec only where the type is complete.
SrvMp3Encoder::~SrvMp3Encoder() = default;

bool SrvMp3Encoder::Open(SrvSoundGeneration generation, int sampleRate) {
  const bool xp = generation == SrvSoundGeneration::kXp;
  const wchar_t* fn = xp ? L"Init_Sound_FFmpeg_XP" : L"Init_Sound_FFmpeg_VISTA";
  generation_ = generation;
  auto codec = std::make_unique<Codec>();
  const AVCodec* mp3 = avcodec_find_encoder(AV_CODEC_ID_MP3);
  if (mp3 == nullptr) {
    WriteLog(L"[CVelmar_SrvDlg::%ls] [%ls]codec not found.\n", fn, fn);
    return false;
  }
  codec->context.reset(avcodec_alloc_context3(mp3));
  AVCodecContext* c = codec->context.get();
  if (c == nullptr) {
    WriteLog(L"[CVelmar_SrvDlg::%ls] avcodec_alloc_context3 error\n", fn);
    return false;
  }
  c->sample_fmt = xp ? AV_SAMPLE_FMT_S16P : AV_SAMPLE_FMT_FLTP;
  c->bit_rate = kBitRate;
  c->sample_rate = xp ? kXpSampleRate : sampleRate;
  const AVChannelLayout stereo = AV_CHANNEL_LAYOUT_STEREO;
  codec->frame.reset(av_frame_alloc());
  codec->packet.reset(av_packet_alloc());
  if (av_channel_layout_copy(&c->ch_layout, &stereo) < 0 || !codec->frame || !codec->packet ||
      avcodec_open2(c, mp3, nullptr) < 0) {
    WriteLog(L"[CVelmar_SrvDlg::%ls] [%ls]codec not opened.\n", fn, fn);
    return false;
  }
  AVFrame* frame = codec->frame.get();
  frame->nb_samples = c->frame_size;
  frame->format = c->sample_fmt;
  frame->sample_rate = c->sample_rate;
  if (av_channel_layout_copy(&frame->ch_layout, &c->ch_layout) < 0 || av_frame_get_buffer(frame, 0) < 0) {
    WriteLog(L"[CVelmar_SrvDlg::%ls] [%ls]codec not opened.\n", fn, fn);
    return false;
  }
  codec_ = std::move(codec);
  return true;
}

int SrvMp3Encoder::FrameSamples() const { return codec_ ? codec_->context->frame_size : 0; }

size_t SrvMp3Encoder::FrameBytes() const {
  const size_t sampleBytes = generation_ == SrvSoundGeneration::kXp ? 2 : 4;
  return static_cast<size_t>(FrameSamples()) * 2 * sampleBytes;
}

int SrvMp3Encoder::EncodePacket(const uint8_t* block, int frames, std::vector<uint8_t>* packet) {
  // Keeps the header's place, so the MP3 data can be appended straight behind it. An error return
  // leaves these bytes in *packet, so callers must go by the result, not by the packet's size.
  packet->assign(kHeaderBytes, 0);
  if (!codec_) return -1;
  AVFrame* frame = codec_->frame.get();
  const auto append = [packet](const uint8_t* data, size_t size) { packet->insert(packet->end(), data, data + size); };
  for (int i = 0; i < frames; ++i) {
    int ret = zelnor::media::FillStereoFrame(frame, block + static_cast<size_t>(i) * FrameBytes());
    if (ret < 0) return ret;
    frame->pts = codec_->pts;
    codec_->pts += frame->nb_samples;
    ret = zelnor::media::SendAndReceive(codec_->context.get(), frame, codec_->packet.get(), append);
    if (ret < 0) return ret;
  }
  const size_t n = packet->size() - kHeaderBytes;
  if (n == 0) {
    packet->clear();
    return 0;
  }
  VelmarWriteHeader(packet->data(), VELMAR_MAJOR_DATA, VELMAR_DATA_SOUND, static_cast<uint32_t>(n));
  return static_cast<int>(n);
}
