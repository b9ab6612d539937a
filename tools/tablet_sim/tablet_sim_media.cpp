/*
 * Checks cursor and sound packets against their expected layout and keeps statistics, recent
 * arrivals and the latest content for callers to query. The free functions do the parsing and
 * return a list of problems, where an empty list means the packet is accepted. Each sink's
 * OnPacket runs those checks first, then updates its state under the sink's mutex, wakes waiting
 * callers and reports the problems once the lock is released. Sound takes a longer path: the
 * payload is cut into MP3 frames, libavcodec decodes them, and the newest samples are kept for the
 * tone analysis that Stats makes on request. SoundSink::Start has to succeed before samples are
 * decoded, but packets are checked and counted without it.
 */
#include "tablet_sim_media.h"

#include <lodepng.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "tablet_sim.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
}

namespace tablet_sim {
namespace {

// Reads four bytes with the lowest first, so 20 01 00 00 (hex) gives 0x120 = 288. There is no
// bounds check: the caller must have made sure that four bytes are there. Each byte is widened
// before its shift because a plain int could overflow at the shift by 24.
uint32_t U32(const uint8_t* at) {
  return static_cast<uint32_t>(at[0]) | static_cast<uint32_t>(at[1]) << 8 | static_cast<uint32_t>(at[2]) << 16 |
         static_cast<uint32_t>(at[3]) << 24;
}

std::string AvError(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, text, sizeof text);
  return text;
}

// Bit rates of Layer III in kbit/s by index, MPEG-1 and MPEG-2/2.5.
constexpr uint16_t kBitrates[2][15] = {
    {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320},
    {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160},
};
// Sample rates by version bits (0: MPEG-2.5, 2: MPEG-2, 3: MPEG-1) and index.
constexpr uint32_t kRates[4][3] = {{11025, 12000, 8000}, {0, 0, 0}, {22050, 24000, 16000}, {44100, 48000, 32000}};

// A radix-2 FFT in place; size a power of two.
void Fft(std::vector<std::complex<double>>& a) {
  const size_t n = a.size();
  // Puts the elements in bit-reversed order, which the butterflies below need to work in place. j
  // counts upwards with its bits mirrored: for n = 8 it runs 4, 2, 6, 1, 5, 3, 7 as i runs 1 to 7.
  for (size_t i = 1, j = 0; i < n; ++i) {
    size_t bit = n >> 1;
    for (; j & bit; bit >>= 1) j ^= bit;
    j ^= bit;
    // Swapping when i < j handles each pair once; without the test the second visit would undo the
    // first. For n = 8 this swaps 1 with 4 and 3 with 6.
    if (i < j) std::swap(a[i], a[j]);
  }
  // Each pass joins neighbouring transforms of len / 2 points into one of len points, so the
  // passes must go from short to long.
  for (size_t len = 2; len <= n; len <<= 1) {
    const double angle = -2 * M_PI / static_cast<double>(len);
    const std::complex<double> step(std::cos(angle), std::sin(angle));
    for (size_t i = 0; i < n; i += len) {
      std::complex<double> w(1);
      for (size_t k = 0; k < len / 2; ++k) {
        const std::complex<double> u = a[i + k], v = a[i + k + len / 2] * w;
        a[i + k] = u + v;
        a[i + k + len / 2] = u - v;
        w *= step;
      }
    }
  }
}

}  // namespace

// Returns all problems found, not just the first, except that an unreadable header ends the check.
// rgba may be null; it is filled when the pixels decode, even if size or colour type was reported,
// and is left alone otherwise.
std::vector<std::string> CheckCursorPng(std::span<const uint8_t> png, std::vector<uint8_t>* rgba) {
  std::vector<std::string> problems;
  unsigned width = 0, height = 0;
  LodePNGState state;
  lodepng_state_init(&state);
  // Inspecting reads the header without unpacking pixels. It gives the colour type as stored in
  // the file, which the decode below would hide because it converts to 8-bit RGBA.
  unsigned error = lodepng_inspect(&width, &height, &state, png.data(), png.size());
  if (error != 0) {
    problems.push_back(std::string("cursor image is not a PNG: ") + lodepng_error_text(error));
    lodepng_state_cleanup(&state);
    return problems;
  }
  if (width != kCursorImageSide || height != kCursorImageSide) {
    problems.push_back("cursor image is " + std::to_string(width) + "x" + std::to_string(height) + ", expected 32x32");
  }
  if (state.info_png.color.colortype != LCT_RGBA || state.info_png.color.bitdepth != 8) {
    problems.push_back("cursor image has colour type " + std::to_string(state.info_png.color.colortype) +
                       " with depth " + std::to_string(state.info_png.color.bitdepth) + ", expected 8-bit RGBA");
  }
  lodepng_state_cleanup(&state);
  unsigned char* pixels = nullptr;
  // A good header says nothing about the compressed data, so the image is decoded even when the
  // caller wants no pixels. width and height are set again here and give the size of the copy:
  // 32x32 makes 4096 bytes.
  error = lodepng_decode32(&pixels, &width, &height, png.data(), png.size());
  if (error != 0) {
    problems.push_back(std::string("cursor image does not decode: ") + lodepng_error_text(error));
  } else if (rgba) {
    rgba->assign(pixels, pixels + static_cast<size_t>(width) * height * 4);
  }
  // The decoder hands over a C-allocated buffer, so free is the match for it; a null pointer after
  // a failed decode does no harm.
  std::free(pixels);
  return problems;
}

// Fills out step by step as the checks pass, so its fields are complete only when the returned
// list is empty. The profile decides which kinds are accepted and whether an image may come at
// all.
std::vector<std::string> CheckCursorPacket(const Packet& packet, CursorPacketInfo* out, Profile profile) {
  std::vector<std::string> problems;
  const uint32_t length = packet.header.message_length;
  const std::vector<uint8_t>& p = packet.payload;
  // Reads the 13 bytes that both packet forms begin with: the flag at 0, x at 1, y at 5 and kind
  // at 9. It indexes the payload directly, so it must run after the length checks. x and y are
  // signed, so FF FF FF FF reads as -1.
  const auto readHead = [&] {
    out->inside = p[0];
    out->x = static_cast<int32_t>(U32(&p[1]));
    out->y = static_cast<int32_t>(U32(&p[5]));
    out->kind = U32(&p[9]);
    if (out->inside > 1) problems.push_back("inside flag " + std::to_string(out->inside) + ", expected 0 or 1");
  };
  if (packet.header.major_type != VELMAR_MAJOR_DATA) {
    problems.push_back("cursor connection: " + PacketTypeName(packet.header.major_type, packet.header.minor_type));
    return problems;
  }
  if (packet.header.minor_type == VELMAR_DATA_CUR_POSITION) {
    out->image = false;
    // Both the length the header claims and the bytes really held must match, since the reads
    // below rely on the second.
    if (length != kCursorPositionBytes || p.size() != kCursorPositionBytes) {
      problems.push_back("cursor position with " + std::to_string(length) + " payload bytes, expected 13");
      return problems;
    }
    readHead();
    if (profile == Profile::kServer) {
      // The server's kind is the shape's place among the 14 standard cursors, 255 for any other.
      if (out->kind > 13 && out->kind != 255) {
        problems.push_back("cursor kind " + std::to_string(out->kind) + " is none of the server's 0..13, 255");
      }
      if (out->inside == 0 && (out->x != 0 || out->y != 0 || out->kind != 255)) {
        problems.push_back("cursor outside the shown area as " + std::to_string(out->x) + "," + std::to_string(out->y) +
                           " kind " + std::to_string(out->kind) + ", the server sends 0,0 kind 255");
      }
      return problems;
    }
    const bool known = out->kind <= 13 || out->kind == 15 || out->kind == 255;
    if (!known) problems.push_back("cursor kind " + std::to_string(out->kind) + " is none of 0..13, 15, 255");
    return problems;
  }
  if (packet.header.minor_type != VELMAR_DATA_CURSOR_INPUT_EX) {
    problems.push_back("cursor connection: " + PacketTypeName(packet.header.major_type, packet.header.minor_type));
    return problems;
  }
  out->image = true;
  if (profile == Profile::kServer) {
    problems.push_back("cursor image (CURSOR_INPUT_EX) from the server, which sends shape kinds only");
    return problems;
  }
  // Has to come before the reads and before the subtraction below: with a shorter length, length -
  // kCursorImageOverhead would wrap to a huge number and let any n pass.
  if (length < kCursorImageOverhead || p.size() != length) {
    problems.push_back("cursor image with " + std::to_string(length) + " payload bytes, at least 18 expected");
    return problems;
  }
  readHead();
  // In an image packet this field is a fixed 1 and not a shape, which is why CursorSink files the
  // image under the kind of the last position packet.
  if (out->kind != 1) problems.push_back("cursor image field at offset 9 is " + std::to_string(out->kind) + ", expected 1");
  const uint32_t n = U32(&p[13]);
  if (n == 0 || n > length - kCursorImageOverhead) {
    problems.push_back("cursor image length " + std::to_string(n) + " does not fit the " + std::to_string(length) +
                       " payload bytes (at most " + std::to_string(length - kCursorImageOverhead) + ")");
    return problems;
  }
  // The PNG starts at 17, after the 13 common bytes and the 4 bytes of its own length.
  out->png.assign(p.begin() + 17, p.begin() + 17 + n);
  for (std::string& problem : CheckCursorPng(out->png, nullptr)) problems.push_back(std::move(problem));
  return problems;
}

// Reads the four header bytes of a Layer III frame and leaves out untouched when it returns false.
// For example FF FB 90 00 has version 3, layer bits 1, bitrate index 9 and rate index 0: MPEG-1,
// 128 kbit/s, 44100 Hz, two channels.
bool ParseMp3Header(std::span<const uint8_t> b, Mp3Frame* out) {
  if (b.size() < 4 || b[0] != 0xFF || (b[1] & 0xE0) != 0xE0) return false;
  const unsigned version = (b[1] >> 3) & 3;
  const unsigned layer = (b[1] >> 1) & 3;
  const unsigned bitrateIndex = b[2] >> 4;
  const unsigned rateIndex = (b[2] >> 2) & 3;
  const unsigned padding = (b[2] >> 1) & 1;
  // Refuses the reserved version, the other layers, the reserved rate index and the bitrate
  // indexes 0 (free format) and 15 (invalid). This also keeps the table lookups in range and the
  // rate above zero for the division below.
  if (version == 1 || layer != 1 || bitrateIndex == 0 || bitrateIndex == 15 || rateIndex == 3) return false;
  const bool mpeg1 = version == 3;
  out->sampleRate = kRates[version][rateIndex];
  out->bitrate = kBitrates[mpeg1 ? 0 : 1][bitrateIndex] * 1000u;
  out->samples = mpeg1 ? 1152 : 576;
  // The order of the integer operations matters, because the division by the rate has to round
  // down last: 1152 / 8 * 128000 / 44100 gives 417, or 418 with padding.
  out->bytes = out->samples / 8 * out->bitrate / out->sampleRate + padding;
  out->channels = (b[3] >> 6) == 3 ? 1 : 2;
  return true;
}

// Walks from header to header by the computed frame sizes, with no search for a later sync, so the
// frames must fill the payload exactly. Two frames of 417 bytes need a payload of 834. The spans
// point into the payload and are valid only as long as it is. On a problem, the frames cut before
// it stay in the lists.
std::vector<std::string> CutMp3Frames(std::span<const uint8_t> payload, std::vector<std::span<const uint8_t>>* frames,
                                      std::vector<Mp3Frame>* headers) {
  std::vector<std::string> problems;
  frames->clear();
  if (headers) headers->clear();
  if (payload.empty()) {
    problems.push_back("sound packet without frames");
    return problems;
  }
  size_t at = 0;
  while (at < payload.size()) {
    Mp3Frame frame;
    if (!ParseMp3Header(payload.subspan(at), &frame)) {
      problems.push_back("sound payload byte " + std::to_string(at) + " of " + std::to_string(payload.size()) +
                         " starts no MP3 frame: " + HexBytes(payload.subspan(at), 4));
      return problems;
    }
    // Compares with the bytes left, which cannot wrap because at is below the size here.
    if (frame.bytes > payload.size() - at) {
      problems.push_back("MP3 frame of " + std::to_string(frame.bytes) + " bytes at byte " + std::to_string(at) +
                         " passes the end of the " + std::to_string(payload.size()) + " payload bytes");
      return problems;
    }
    frames->push_back(payload.subspan(at, frame.bytes));
    if (headers) headers->push_back(frame);
    // The smallest size the tables allow is 24 bytes (8 kbit/s at 24000 Hz), so the loop always
    // moves on.
    at += frame.bytes;
  }
  return problems;
}

// Takes the level from all samples but the pitch from the newest power-of-two stretch. With fewer
// than 64 samples, no rate or pure silence, hz keeps its default.
Tone AnalyseTone(std::span<const float> samples, uint32_t sampleRate) {
  Tone tone;
  if (samples.empty()) return tone;
  double sum = 0;
  for (float s : samples) sum += static_cast<double>(s) * s;
  const double rms = std::sqrt(sum / static_cast<double>(samples.size()));
  // Level relative to an amplitude of 1.0: a full-scale sine has an rms of 0.707 and gives about
  // -3 dB. Silence is set to -200, as its logarithm would be minus infinity.
  tone.rmsDb = rms > 0 ? std::max(-200.0, 20 * std::log10(rms)) : -200;
  size_t n = 1;
  while (n * 2 <= samples.size() && n < 65536) n *= 2;
  if (n < 64 || sampleRate == 0 || rms == 0) return tone;
  const std::span<const float> tail = samples.last(n);
  std::vector<std::complex<double>> a(n);
  for (size_t i = 0; i < n; ++i) {
    // The Hann window fades both ends to zero, so a tone that does not fit a whole number of
    // periods spreads less into distant bins.
    const double hann = 0.5 - 0.5 * std::cos(2 * M_PI * static_cast<double>(i) / static_cast<double>(n - 1));
    a[i] = tail[i] * hann;
  }
  Fft(a);
  // Bin 0 is skipped because it holds the constant offset, and the bins from n / 2 up mirror the
  // lower ones for real input.
  size_t peak = 1;
  for (size_t k = 2; k < n / 2; ++k) {
    if (std::abs(a[k]) > std::abs(a[peak])) peak = k;
  }
  // Parabola through the log magnitudes around the peak.
  double shift = 0;
  // Needs a neighbour on both sides inside the searched range; at the edges the plain bin is used.
  // The 1e-30 keeps the logarithms finite for an empty bin.
  if (peak > 1 && peak + 1 < n / 2) {
    const double l = std::log(std::abs(a[peak - 1]) + 1e-30), c = std::log(std::abs(a[peak]) + 1e-30),
                 r = std::log(std::abs(a[peak + 1]) + 1e-30);
    const double d = l - 2 * c + r;
    // A negative d means the curve has a maximum. The shift leans to the stronger neighbour: l =
    // 1, c = 2, r = 1.5 gives d = -1.5 and a shift of +0.17 bins.
    if (d < 0) shift = 0.5 * (l - r) / d;
  }
  // One bin is sampleRate / n wide: one second at 44100 Hz gives n = 32768 and bins of about 1.35
  // Hz, which the shift refines.
  tone.hz = (static_cast<double>(peak) + shift) * sampleRate / static_cast<double>(n);
  return tone;
}

// ---- CursorSink ----

CursorSink::CursorSink(Report violation, size_t arrivalRing)
    : violation_(std::move(violation)), arrivalRing_(arrivalRing) {}

// Checks and decodes before taking the lock, so readers do not wait for PNG work. A rejected
// packet raises just the rejected count; the last position and image stay as they were.
void CursorSink::OnPacket(const Packet& packet, SteadyTime arrival, Profile profile) {
  CursorPacketInfo info;
  const std::vector<std::string> problems = CheckCursorPacket(packet, &info, profile);
  std::vector<uint8_t> rgba;
  if (problems.empty() && info.image) CheckCursorPng(info.png, &rgba);
  {
    std::lock_guard lock(mutex_);
    if (!problems.empty()) {
      ++stats_.rejected;
    } else {
      const uint64_t index = stats_.packets++;
      if (info.image) {
        ++stats_.images;
        // Relies on the order of arrival: the image counts for the kind set by the position packet
        // before it.
        ++stats_.imagesByKind[stats_.lastKind];
        // The size must be taken before the PNG is moved away on the next line.
        stats_.lastImageBytes = static_cast<uint32_t>(info.png.size());
        lastPng_ = std::move(info.png);
        lastRgba_ = std::move(rgba);
      } else {
        ++stats_.positions;
        ++stats_.positionsByKind[info.kind];
        stats_.lastKind = info.kind;
        stats_.havePosition = true;
      }
      stats_.lastInside = info.inside;
      stats_.lastX = info.x;
      stats_.lastY = info.y;
      // The index counts accepted packets from 0 and goes on when old entries leave the ring, so
      // entries stay identifiable.
      arrivals_.push_back(CursorArrival{index, info.image, stats_.lastKind, arrival});
      while (arrivals_.size() > arrivalRing_) arrivals_.pop_front();
    }
  }
  changed_.notify_all();
  // Called without the lock, so the callback may use methods such as Stats, which take the same
  // mutex.
  for (const std::string& problem : problems) violation_(problem);
}

CursorStatistics CursorSink::Stats() const {
  std::lock_guard lock(mutex_);
  return stats_;
}

std::vector<CursorArrival> CursorSink::Arrivals() const {
  std::lock_guard lock(mutex_);
  return {arrivals_.begin(), arrivals_.end()};
}

// Waits for a total since the sink began, not for new packets. A rejection, even one from before
// the call, ends the wait; still, reaching the count wins over a rejection when both hold.
int CursorSink::WaitPackets(uint64_t count, int timeoutMs) {
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                    [&] { return stats_.packets >= count || stats_.rejected > 0; });
  if (stats_.packets >= count) return TSIM_OK;
  return stats_.rejected > 0 ? TSIM_ERROR_VIOLATION : TSIM_ERROR_TIMEOUT;
}

// Copies under the lock, so the PNG and the pixels belong to the same image. Either pointer may be
// null.
int CursorSink::LastImage(std::vector<uint8_t>* png, std::vector<uint8_t>* rgba) const {
  std::lock_guard lock(mutex_);
  if (lastPng_.empty()) return TSIM_ERROR_NO_PICTURE;
  if (png) *png = lastPng_;
  if (rgba) *rgba = lastRgba_;
  return TSIM_OK;
}

// Works on a copy from LastImage, so the mutex is not held during file access. why is written on
// failure and must not be null.
int CursorSink::WriteLastPng(const std::string& path, std::string* why) const {
  std::vector<uint8_t> png;
  if (LastImage(&png, nullptr) != TSIM_OK) {
    *why = "no cursor image came";
    return TSIM_ERROR_NO_PICTURE;
  }
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(png.data()), static_cast<std::streamsize>(png.size()));
  // Closing flushes the buffered bytes, so the test after it catches failures of opening, writing
  // and flushing alike.
  out.close();
  if (!out) {
    *why = "cannot write " + path;
    return TSIM_ERROR;
  }
  return TSIM_OK;
}

// ---- SoundSink ----


SoundSink::SoundSink(Report violation, Report log, size_t arrivalRing)
    : violation_(std::move(violation)), log_(std::move(log)), arrivalRing_(arrivalRing) {}

SoundSink::~SoundSink() = default;

// Builds everything in local owners and stores it once all steps have succeeded, so a failed call
// frees its parts and leaves the members as they were.
int SoundSink::Start(std::string* why) {
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_MP3);
  if (!codec) {
    *why = "libavcodec has no MP3 decoder";
    return TSIM_ERROR;
  }
  zelnor::media::CodecContextPtr context(avcodec_alloc_context3(codec));
  zelnor::media::PacketPtr packet(av_packet_alloc());
  zelnor::media::FramePtr frame(av_frame_alloc());
  if (!context || !packet || !frame) {
    *why = "out of memory for the MP3 decoder";
    return TSIM_ERROR;
  }
  if (const int rc = avcodec_open2(context.get(), codec, nullptr); rc < 0) {
    *why = "cannot open the MP3 decoder: " + AvError(rc);
    return TSIM_ERROR;
  }
  std::lock_guard lock(mutex_);
  decoder_ = std::move(context);
  packet_ = std::move(packet);
  decoded_ = std::move(frame);
  return TSIM_OK;
}

void SoundSink::ConnectionOpened() {
  std::lock_guard lock(mutex_);
  // Layer III frames can draw on data from earlier frames, so what the decoder remembers of the
  // previous connection must not reach the new one. Statistics and kept samples remain.
  if (decoder_) avcodec_flush_buffers(decoder_.get());
}

// Accepts or rejects a packet as a whole: if a later frame is bad, the good ones before it are not
// decoded either.
void SoundSink::OnPacket(const Packet& packet, SteadyTime arrival) {
  std::vector<std::span<const uint8_t>> frames;
  std::vector<Mp3Frame> headers;
  std::vector<std::string> problems;
  if (packet.header.major_type != VELMAR_MAJOR_DATA || packet.header.minor_type != VELMAR_DATA_SOUND) {
    problems.push_back("sound connection: " + PacketTypeName(packet.header.major_type, packet.header.minor_type));
  } else {
    problems = CutMp3Frames(packet.payload, &frames, &headers);
  }
  {
    std::lock_guard lock(mutex_);
    if (!problems.empty()) {
      ++stats_.rejected;
    } else {
      const uint64_t index = stats_.packets++;
      if (stats_.packets == 1) stats_.firstArrival = arrival;
      stats_.lastArrival = arrival;
      stats_.frames += frames.size();
      stats_.bytes += packet.payload.size();
      stats_.lastPayloadBytes = static_cast<uint32_t>(packet.payload.size());
      // back() is valid here because an empty payload counts as a problem, so an accepted packet
      // has at least one header.
      stats_.lastFrameBytes = headers.back().bytes;
      stats_.sampleRate = headers.back().sampleRate;
      stats_.channels = headers.back().channels;
      // Decoding stays under the lock since it changes stats_, latest_ and the decoder. The frames
      // point into the packet's payload, which lives through this call.
      for (std::span<const uint8_t> frame : frames) DecodeFrame(frame);
      arrivals_.push_back(SoundArrival{index, packet.payload.size(), static_cast<uint32_t>(frames.size()), arrival});
      while (arrivals_.size() > arrivalRing_) arrivals_.pop_front();
    }
  }
  changed_.notify_all();
  for (const std::string& problem : problems) violation_(problem);
}

// Needs mutex_ held by the caller. log_ is therefore called with the lock held and must not call
// back into methods of this sink that take it.
void SoundSink::DecodeFrame(std::span<const uint8_t> frame) {
  if (!decoder_) return;
  // The packet borrows the payload bytes and owns nothing. The cast is needed because the field is
  // not const; the decoder does not write to its input. The pointer is cleared after sending so
  // that it does not outlive the payload.
  packet_->data = const_cast<uint8_t*>(frame.data());
  packet_->size = static_cast<int>(frame.size());
  int rc = avcodec_send_packet(decoder_.get(), packet_.get());
  packet_->data = nullptr;
  packet_->size = 0;
  if (rc < 0) {
    // The count rises with each error but the message is logged for the first one alone, so a
    // broken stream does not flood the log.
    if (stats_.decodeErrors++ == 0) log_("sound: the MP3 decoder refused a frame: " + AvError(rc));
    return;
  }
  // One frame sent may yield no output or several, so the decoder is drained until it asks for
  // more input.
  for (;;) {
    rc = avcodec_receive_frame(decoder_.get(), decoded_.get());
    if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return;
    if (rc < 0) {
      if (stats_.decodeErrors++ == 0) log_("sound: the MP3 decoder failed: " + AvError(rc));
      return;
    }
    const AVFrame* f = decoded_.get();
    const int channels = f->ch_layout.nb_channels;
    const auto count = static_cast<size_t>(f->nb_samples);
    const auto rate = static_cast<uint32_t>(f->sample_rate);
    stats_.samplesDecoded += count;
    std::vector<float> plane(count);
    // Fills both kept channels in turn; with more than two decoded channels, just the first two
    // are used.
    for (int c = 0; c < 2 && channels > 0; ++c) {
      const int from = std::min(c, channels - 1);  // mono: both channels the same
      switch (f->format) {
        case AV_SAMPLE_FMT_FLTP:
          std::memcpy(plane.data(), f->extended_data[from], count * sizeof(float));
          break;
        case AV_SAMPLE_FMT_FLT:
          // Interleaved formats hold all channels in one plane, with sample i of a channel at i *
          // channels + from; planar ones have a plane for each channel.
          for (size_t i = 0; i < count; ++i) plane[i] = reinterpret_cast<const float*>(f->data[0])[i * channels + from];
          break;
        case AV_SAMPLE_FMT_S16P:
          // Dividing by 32768 brings 16-bit samples to the float range: -32768 becomes -1.0 and
          // 16384 becomes 0.5.
          for (size_t i = 0; i < count; ++i) plane[i] = reinterpret_cast<const int16_t*>(f->extended_data[from])[i] / 32768.0f;
          break;
        case AV_SAMPLE_FMT_S16:
          for (size_t i = 0; i < count; ++i) plane[i] = reinterpret_cast<const int16_t*>(f->data[0])[i * channels + from] / 32768.0f;
          break;
        default:
          if (stats_.decodeErrors++ == 0) log_("sound: the MP3 decoder gave an unexpected sample format");
          av_frame_unref(decoded_.get());
          return;
      }
      Keep(c, plane.data(), count, rate);
    }
    av_frame_unref(decoded_.get());
  }
}

// Keeps at most the last second of a channel, as rate is the number of samples per second. Needs
// mutex_ held by the caller.
void SoundSink::Keep(int channel, const float* samples, size_t count, uint32_t rate) {
  // Samples of two rates must not mix, or the computed pitch would be wrong. Both channels are
  // cleared at the first call with the new rate; the call for the other channel then finds the
  // rate equal and keeps what was added.
  if (rate != latestRate_) {
    latest_[0].clear();
    latest_[1].clear();
    latestRate_ = rate;
  }
  std::deque<float>& d = latest_[static_cast<size_t>(channel)];
  d.insert(d.end(), samples, samples + count);
  while (d.size() > rate) d.pop_front();
}

// Copies the samples and their rate together under the lock and runs the two transforms after
// releasing it, so incoming packets are not held up.
SoundStatistics SoundSink::Stats() const {
  std::vector<float> left, right;
  SoundStatistics stats;
  uint32_t rate = 0;
  {
    std::lock_guard lock(mutex_);
    stats = stats_;
    left.assign(latest_[0].begin(), latest_[0].end());
    right.assign(latest_[1].begin(), latest_[1].end());
    rate = latestRate_;
  }
  stats.left = AnalyseTone(left, rate);
  stats.right = AnalyseTone(right, rate);
  return stats;
}

std::vector<SoundArrival> SoundSink::Arrivals() const {
  std::lock_guard lock(mutex_);
  return {arrivals_.begin(), arrivals_.end()};
}

// Follows the same rules as the cursor wait: a total count, ended early by any rejection so far.
// Frames the decoder refuses do not count as rejections.
int SoundSink::WaitPackets(uint64_t count, int timeoutMs) {
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                    [&] { return stats_.packets >= count || stats_.rejected > 0; });
  if (stats_.packets >= count) return TSIM_OK;
  return stats_.rejected > 0 ? TSIM_ERROR_VIOLATION : TSIM_ERROR_TIMEOUT;
}

std::vector<float> SoundSink::LatestSamples(int channel) const {
  std::lock_guard lock(mutex_);
  // The mask keeps the index at 0 or 1 for any argument; 2, for example, gives channel 0.
  const std::deque<float>& d = latest_[static_cast<size_t>(channel & 1)];
  return {d.begin(), d.end()};
}

}  // namespace tablet_sim
