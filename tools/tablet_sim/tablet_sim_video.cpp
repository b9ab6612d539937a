// Screen packets: layout checks, arrival stamps, MPEG-4 Part 2 decoding, the last picture as
// BGRA and as a PNG file.
#include "tablet_sim_video.h"

#include <pthread.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
}
#include <libyuv.h>

#include "tablet_sim.h"

namespace tablet_sim {

namespace {

// The return value of av_strerror can be ignored: for a code it doesn't know it still writes a
// generic text into the buffer.
std::string AvErrorText(int error) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(error, text, sizeof text);
  return text;
}

std::string SizeText(uint32_t width, uint32_t height) { return std::to_string(width) + "x" + std::to_string(height); }

// The fourth byte of the start code, after the prefix 00 00 01.
constexpr uint8_t kVopStartCode = 0xB6;

}  // namespace

// Problems and usability are separate results: a packet can have a problem and still be decoded,
// so callers must test *usable and not whether the list is empty. For packets other than SCREEN_EX
// the whole payload is the frame, so the offset, width and height stay 0.
std::vector<std::string> CheckScreenPacket(const Packet& packet, const VideoOptions& options, size_t* frameOffset,
                                           uint32_t* width, uint32_t* height, bool* usable) {
  std::vector<std::string> problems;
  *frameOffset = 0;
  *width = 0;
  *height = 0;
  *usable = true;
  const std::string name = PacketTypeName(packet.header.major_type, packet.header.minor_type);
  const size_t length = packet.payload.size();
  if (packet.header.minor_type == VELMAR_DATA_SCREEN_EX) {
    // Must return here: the copy below would read past the payload, and length - sizeof info would
    // wrap around.
    if (length < sizeof(VelmarScreenExInfo)) {
      problems.push_back(name + " has " + std::to_string(length) + " payload bytes, less than its " +
                         std::to_string(sizeof(VelmarScreenExInfo)) + "-byte head");
      *usable = false;
      return problems;
    }
    VelmarScreenExInfo info;
    // Copied out because the payload is plain bytes with no promised alignment for the struct.
    std::memcpy(&info, packet.payload.data(), sizeof info);
    *frameOffset = sizeof info;
    *width = info.width;
    *height = info.height;
    const size_t frameBytes = length - sizeof info;
    // The stated size must match exactly. A head that says 500 with 498 bytes behind it makes the
    // packet unusable, and so does one with 502.
    if (info.frameSize != frameBytes) {
      problems.push_back(name + ": frame size " + std::to_string(info.frameSize) + " but " +
                         std::to_string(frameBytes) + " frame bytes follow");
      *usable = false;
    }
    // Reported only; the frame behind the head is still decoded.
    if (std::any_of(std::begin(info.reserved), std::end(info.reserved), [](uint8_t b) { return b != 0; })) {
      problems.push_back(name + ": reserved bytes not zero: " + HexBytes(info.reserved, sizeof info.reserved));
    }
    // Refusing a zero size here also lets Decode() read width 0 as "no size was announced".
    if (info.width == 0 || info.height == 0 || info.width > options.maxWidth || info.height > options.maxHeight) {
      problems.push_back(name + ": implausible picture size " + SizeText(info.width, info.height));
      *usable = false;
    }
  }
  // Covers both forms: an empty payload at offset 0, and a SCREEN_EX packet that ends right after
  // its head.
  if (length == *frameOffset) {
    problems.push_back(name + " carries no frame");
    *usable = false;
  }
  return problems;
}

// Looks only at the first VOP. For 00 00 01 B6 10 the last byte gives 0x10 >> 6 = 0, a key frame;
// with 50 it gives 1, a predicted one. A start code with no byte after it, or no start code at
// all, counts as no key frame.
bool IsMpeg4KeyFrame(std::span<const uint8_t> frame) {
  // The first VOP start code is followed by its coding type in the top two bits: 0 is intra.
  for (size_t i = 0; i + 4 < frame.size(); ++i) {
    if (frame[i] == 0 && frame[i + 1] == 0 && frame[i + 2] == 1 && frame[i + 3] == kVopStartCode) {
      return (frame[i + 4] >> 6) == 0;
    }
  }
  return false;
}


// Only stores the options and callbacks; the codec and the thread come with Start().
VideoSink::VideoSink(VideoOptions options, Report violation, Report log)
    : options_(std::move(options)), violation_(std::move(violation)), log_(std::move(log)) {}

VideoSink::~VideoSink() { Shutdown(); }

int VideoSink::Start(std::string* why) {
  // A thread that has been joined is no longer joinable, so Start() works again after Shutdown().
  // It also means that no decoder thread is using the objects replaced below.
  if (thread_.joinable()) {
    *why = "the decoder runs already";
    return TSIM_ERROR_ARGUMENT;
  }
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_MPEG4);
  if (codec == nullptr) {
    *why = "libavcodec has no MPEG-4 Part 2 decoder";
    return TSIM_ERROR;
  }
  decoder_.reset(avcodec_alloc_context3(codec));
  packet_.reset(av_packet_alloc());
  decoded_.reset(av_frame_alloc());
  if (!decoder_ || !packet_ || !decoded_) {
    *why = "no memory for the decoder";
    return TSIM_ERROR;
  }
  // One thread: frames come out in the order they went in, one per packet, with no delay.
  decoder_->thread_count = 1;
  if (const int opened = avcodec_open2(decoder_.get(), codec, nullptr); opened < 0) {
    *why = "cannot open the MPEG-4 Part 2 decoder: " + AvErrorText(opened);
    return TSIM_ERROR;
  }
  {
    // Set before the thread exists, because DecoderMain() returns as soon as it sees running_
    // false.
    std::lock_guard lock(mutex_);
    running_ = true;
  }
  try {
    thread_ = std::thread(&VideoSink::DecoderMain, this);
  } catch (const std::exception& e) {
    std::lock_guard lock(mutex_);
    running_ = false;
    *why = std::string("decoder thread: ") + e.what();
    return TSIM_ERROR;
  }
  return TSIM_OK;
}

// Frames still queued are not decoded: the decoder thread finishes the item in hand and then
// leaves. Can be called repeatedly, and before Start().
void VideoSink::Shutdown() {
  {
    // Changed under the lock so that the decoder thread can't miss the wake-up between testing its
    // condition and going to sleep.
    std::lock_guard lock(mutex_);
    running_ = false;
  }
  changed_.notify_all();
  // A thread that joins itself would deadlock or throw, so a call from the decoder thread, for
  // instance out of a callback, only clears the flag.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

// Checks and stamps one packet on the caller's thread, then queues its frame for DecoderMain().
// Callbacks are called with mutex_ released, so they can use methods that take it.
void VideoSink::OnScreenPacket(Packet&& packet, SteadyTime arrival) {
  size_t offset = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  bool usable = true;
  const std::vector<std::string> problems = CheckScreenPacket(packet, options_, &offset, &width, &height, &usable);
  for (const std::string& problem : problems) violation_(std::string(PortTypeName(packet.connection)) + ": " + problem);
  // A rejected packet gets no index and isn't counted as received, so it affects neither the
  // arrivals nor the frame rate.
  if (!usable) {
    std::lock_guard lock(mutex_);
    ++stats_.framesRejected;
    return;
  }

  FrameArrival stamp;
  // The index follows the frame through the decoder as its pts. Frames dropped below have used one
  // too, so decoded indexes can have gaps.
  stamp.index = nextIndex_++;
  stamp.bytes = packet.payload.size() - offset;
  stamp.arrival = arrival;
  stamp.screenEx = packet.header.minor_type == VELMAR_DATA_SCREEN_EX;
  stamp.keyFrame = IsMpeg4KeyFrame(std::span(packet.payload).subspan(offset));
  // Called before the queue decision, so it also reports frames that are then dropped. A slow
  // callback holds up the caller.
  if (options_.onFrameArrived) {
    try {
      options_.onFrameArrived(stamp);
    } catch (...) {
      log_("the frame-arrival callback threw; ignored");
    }
  }

  Item item;
  item.index = stamp.index;
  item.width = width;
  item.height = height;
  // Without a head the payload can be moved as it is; with one, the bytes after it have to be
  // copied.
  if (offset == 0) {
    item.frame = std::move(packet.payload);
  } else {
    item.frame.assign(packet.payload.begin() + static_cast<std::ptrdiff_t>(offset), packet.payload.end());
  }

  bool firstDrop = false;
  {
    std::lock_guard lock(mutex_);
    // Counted before the queue decision: received frames, bytes and arrival times include the
    // frames dropped below.
    ++stats_.framesReceived;
    if (stamp.screenEx) ++stats_.screenExFrames;
    if (stamp.keyFrame) ++stats_.keyFrames;
    stats_.bytes += stamp.bytes;
    if (stats_.framesReceived == 1) stats_.firstArrival = arrival;
    stats_.lastArrival = arrival;
    if (options_.arrivalRing > 0) {
      if (arrivals_.size() >= options_.arrivalRing) arrivals_.pop_front();
      arrivals_.push_back(stamp);
    }
    // A key frame needs no earlier picture, so decoding can resume with it if it fits.
    if (stamp.keyFrame) skipUntilKey_ = false;
    // With a limit of 100 bytes and 80 queued, a frame of 30 is refused (110 > 100). An empty
    // queue takes a frame of any size, otherwise one larger than the limit could never be decoded.
    const bool full = queuedBytes_ + item.frame.size() > options_.queueLimitBytes && !queue_.empty();
    if (full || skipUntilKey_) {
      // A frame predicted from a lost one would only decode to garbage.
      firstDrop = !skipUntilKey_;
      skipUntilKey_ = true;
      ++stats_.framesDropped;
    } else {
      queuedBytes_ += item.frame.size();
      queue_.push_back(std::move(item));
    }
  }
  // The decoder thread and the waiting callers share this condition variable; notify_one could
  // wake a waiter and leave the decoder asleep.
  changed_.notify_all();
  if (firstDrop) log_("decoder queue full: dropping frames up to the next key frame");
}

// The reset travels through the queue as an item of its own, so frames of the previous connection
// are decoded before the decoder is flushed. It has no bytes and isn't subject to the queue limit.
void VideoSink::ConnectionOpened() {
  {
    std::lock_guard lock(mutex_);
    connectionEnded_ = false;
    skipUntilKey_ = false;
    Item reset;
    reset.reset = true;
    queue_.push_back(std::move(reset));
  }
  changed_.notify_all();
}

// Frames already queued are still decoded; WaitFrames() gives up only once they are done.
void VideoSink::ConnectionClosed() {
  {
    std::lock_guard lock(mutex_);
    connectionEnded_ = true;
  }
  changed_.notify_all();
}

// Takes one item at a time and decodes it without the lock, so packets can be queued meanwhile.
void VideoSink::DecoderMain() {
  pthread_setname_np(pthread_self(), "tsim-decoder");
  for (;;) {
    Item item;
    {
      std::unique_lock lock(mutex_);
      // Tells WaitIdle() and WaitFrames() that the previous item is finished, including its
      // pictures and errors.
      busy_ = false;
      changed_.notify_all();
      changed_.wait(lock, [&] { return !running_ || !queue_.empty(); });
      if (!running_) return;
      item = std::move(queue_.front());
      queue_.pop_front();
      queuedBytes_ -= item.frame.size();
      // Set under the same lock as the pop. Otherwise a waiter could see an empty queue and an
      // idle decoder while this item was still to be decoded.
      busy_ = true;
    }
    try {
      Decode(item);
    } catch (const std::exception& e) {
      CountDecodeError(std::string("decoder failed: ") + e.what());
    } catch (...) {
      CountDecodeError("decoder failed");
    }
  }
}

// Takes mutex_ itself, so it must be called without it.
void VideoSink::CountDecodeError(const std::string& text) {
  {
    std::lock_guard lock(mutex_);
    ++stats_.decodeErrors;
  }
  log_("decode error: " + text);
}

// Runs on the decoder thread, which alone uses the codec objects and announced_ while it runs;
// that is why they need no lock here.
void VideoSink::Decode(const Item& item) {
  if (item.reset) {
    // Drops the reference pictures of the old connection, so that the new stream isn't predicted
    // from them.
    avcodec_flush_buffers(decoder_.get());
    announced_.clear();
    return;
  }
  av_packet_unref(packet_.get());
  // The size is checked first because av_new_packet takes an int and adds its padding to it. The
  // padding is needed because the decoder may read past the end of the data.
  if (item.frame.size() > static_cast<size_t>(INT32_MAX - AV_INPUT_BUFFER_PADDING_SIZE) ||
      av_new_packet(packet_.get(), static_cast<int>(item.frame.size())) < 0) {
    CountDecodeError("frame " + std::to_string(item.index) + ": no memory for " + std::to_string(item.frame.size()) +
                     " bytes");
    return;
  }
  std::memcpy(packet_->data, item.frame.data(), item.frame.size());
  // Comes back with the decoded picture, and Drain() uses it to find the announced size.
  packet_->pts = static_cast<int64_t>(item.index);
  if (item.width != 0) announced_.push_back({item.index, item.width, item.height});
  // Without B-frames nothing is held back; a few entries are kept in case the stream has them.
  while (announced_.size() > 16) announced_.pop_front();

  int sent = avcodec_send_packet(decoder_.get(), packet_.get());
  // The decoder takes no more input until its pictures are fetched, so they are drained and the
  // same packet is sent once more.
  if (sent == AVERROR(EAGAIN)) {
    Drain();
    sent = avcodec_send_packet(decoder_.get(), packet_.get());
  }
  if (sent < 0) {
    CountDecodeError("frame " + std::to_string(item.index) + " (" + std::to_string(item.frame.size()) +
                     " bytes) refused: " + AvErrorText(sent));
    return;
  }
  Drain();
}

// Fetches pictures until the decoder wants more input. Each good one replaces last_; a damaged one
// is counted and the previous picture stays.
void VideoSink::Drain() {
  for (;;) {
    const int received = avcodec_receive_frame(decoder_.get(), decoded_.get());
    if (received == AVERROR(EAGAIN) || received == AVERROR_EOF) return;
    if (received < 0) {
      CountDecodeError("no picture: " + AvErrorText(received));
      return;
    }
    const AVFrame& frame = *decoded_;
    const int64_t index = frame.best_effort_timestamp != AV_NOPTS_VALUE ? frame.best_effort_timestamp : frame.pts;
    // LastPicture() converts just these two formats, so any other is treated as damaged and never
    // reaches last_.
    const bool planar420 = frame.format == AV_PIX_FMT_YUV420P || frame.format == AV_PIX_FMT_YUVJ420P;
    if (frame.decode_error_flags != 0 || (frame.flags & AV_FRAME_FLAG_CORRUPT) != 0 || !planar420 ||
        frame.width <= 0 || frame.height <= 0) {
      CountDecodeError("frame " + std::to_string(index) + " decoded damaged (error flags " +
                       std::to_string(frame.decode_error_flags) + ", format " + std::to_string(frame.format) + ")");
      av_frame_unref(decoded_.get());
      continue;
    }
    while (!announced_.empty() && static_cast<int64_t>(announced_.front().index) < index) announced_.pop_front();
    // Entries for earlier frames that gave no picture are gone by now. With 4, 5 and 6 announced
    // and picture 5 decoded, 4 is discarded, 5 is compared and 6 stays for its own picture.
    if (!announced_.empty() && static_cast<int64_t>(announced_.front().index) == index) {
      const Announced said = announced_.front();
      announced_.pop_front();
      if (said.width != static_cast<uint32_t>(frame.width) || said.height != static_cast<uint32_t>(frame.height)) {
        violation_("data: VELMAR_DATA_SCREEN_EX announces " + SizeText(said.width, said.height) +
                   " but its frame is " + SizeText(frame.width, frame.height));
      }
    }
    // A second reference to the same picture buffers, without copying pixels. It stays valid when
    // decoded_ is reused for the next picture.
    zelnor::media::FramePtr keep(av_frame_alloc());
    if (!keep || av_frame_ref(keep.get(), decoded_.get()) < 0) {
      CountDecodeError("no memory to keep the picture");
      av_frame_unref(decoded_.get());
      continue;
    }
    av_frame_unref(decoded_.get());
    {
      std::lock_guard lock(mutex_);
      ++stats_.framesDecoded;
      stats_.width = static_cast<uint32_t>(keep->width);
      stats_.height = static_cast<uint32_t>(keep->height);
      last_ = std::move(keep);
    }
    changed_.notify_all();
  }
}

VideoStatistics VideoSink::Stats() const {
  std::lock_guard lock(mutex_);
  VideoStatistics stats = stats_;
  const double seconds = std::chrono::duration<double>(stats.lastArrival - stats.firstArrival).count();
  // N arrivals span N - 1 intervals: 31 frames over one second are 30 fps. This is the rate of
  // arrival, dropped frames included, not of decoding.
  if (stats.framesReceived >= 2 && seconds > 0) stats.fps = static_cast<double>(stats.framesReceived - 1) / seconds;
  return stats;
}

// Oldest first, at most arrivalRing entries, copied under the lock.
std::vector<FrameArrival> VideoSink::Arrivals() const {
  std::lock_guard lock(mutex_);
  return {arrivals_.begin(), arrivals_.end()};
}

// count is the total decoded so far, not the number from this call on. Frames that fail to decode
// don't count, so a damaged stream can run into the timeout.
int VideoSink::WaitFrames(uint64_t count, int timeoutMs, std::string* why) {
  std::unique_lock lock(mutex_);
  const bool done = changed_.wait_for(lock, std::chrono::milliseconds(std::max(timeoutMs, 0)), [&] {
    return stats_.framesDecoded >= count || (connectionEnded_ && queue_.empty() && !busy_) || !running_;
  });
  // Tested first, so reaching the count is a success even if the connection has ended or the
  // decoder has stopped.
  if (stats_.framesDecoded >= count) return TSIM_OK;
  const std::string got = std::to_string(stats_.framesDecoded) + " of " + std::to_string(count) + " frames decoded (" +
                          std::to_string(stats_.framesReceived) + " received, " +
                          std::to_string(stats_.decodeErrors) + " decode errors)";
  if (!running_) {
    *why = "the decoder is not running; " + got;
    return TSIM_ERROR_ARGUMENT;
  }
  // The count and the stopped decoder are ruled out above, so the wait can only have ended because
  // the connection closed and its queue ran empty.
  if (done) {
    *why = "the data connection ended with " + got;
    return TSIM_ERROR_CLOSED;
  }
  *why = got + " within " + std::to_string(timeoutMs) + " ms";
  return TSIM_ERROR_TIMEOUT;
}

// Also succeeds when the decoder isn't running, even if frames are still queued.
int VideoSink::WaitIdle(int timeoutMs, std::string* why) {
  std::unique_lock lock(mutex_);
  if (changed_.wait_for(lock, std::chrono::milliseconds(std::max(timeoutMs, 0)),
                        [&] { return !running_ || (queue_.empty() && !busy_); })) {
    return TSIM_OK;
  }
  *why = std::to_string(queue_.size()) + " frames still wait for the decoder after " + std::to_string(timeoutMs) +
         " ms";
  return TSIM_ERROR_TIMEOUT;
}

// *out is written only on success; on failure the caller's picture is unchanged.
int VideoSink::LastPicture(Picture* out, std::string* why) const {
  zelnor::media::FramePtr frame(av_frame_alloc());
  if (!frame) {
    *why = "no memory";
    return TSIM_ERROR;
  }
  {
    std::lock_guard lock(mutex_);
    if (!last_) {
      *why = "no picture decoded yet";
      return TSIM_ERROR_NO_PICTURE;
    }
    // The reference keeps the decoder's buffer; the conversion runs outside the lock.
    if (av_frame_ref(frame.get(), last_.get()) < 0) {
      *why = "no memory";
      return TSIM_ERROR;
    }
  }
  Picture picture;
  picture.width = static_cast<uint32_t>(frame->width);
  picture.height = static_cast<uint32_t>(frame->height);
  picture.bgra.resize(size_t{picture.width} * picture.height * 4);
  // Rows are packed without padding, 4 bytes per pixel: a picture 1920 wide has a stride of 7680.
  // WriteLastPicturePng() relies on this.
  const int stride = frame->width * 4;
  // YUVJ420P uses the full 0 to 255 range and YUV420P the limited one; the wrong converter would
  // shift contrast and black level. libyuv's ARGB is B, G, R, A in memory, which is the order
  // Picture wants.
  const auto convert = frame->format == AV_PIX_FMT_YUVJ420P ? libyuv::J420ToARGB : libyuv::I420ToARGB;
  if (convert(frame->data[0], frame->linesize[0], frame->data[1], frame->linesize[1], frame->data[2],
              frame->linesize[2], picture.bgra.data(), stride, frame->width, frame->height) != 0) {
    *why = "colour conversion of a " + SizeText(picture.width, picture.height) + " picture failed";
    return TSIM_ERROR;
  }
  *out = std::move(picture);
  return TSIM_OK;
}

// Works on its own copy of the picture, so encoding and writing the file don't hold up the
// decoder.
int VideoSink::WriteLastPicturePng(const std::string& path, std::string* why) const {
  Picture picture;
  if (const int got = LastPicture(&picture, why); got < 0) return got;

  const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_PNG);
  if (codec == nullptr) {
    *why = "libavcodec has no PNG encoder";
    return TSIM_ERROR;
  }
  zelnor::media::CodecContextPtr encoder(avcodec_alloc_context3(codec));
  zelnor::media::FramePtr rgb(av_frame_alloc());
  zelnor::media::PacketPtr packet(av_packet_alloc());
  if (!encoder || !rgb || !packet) {
    *why = "no memory for the PNG encoder";
    return TSIM_ERROR;
  }
  const int width = static_cast<int>(picture.width);
  const int height = static_cast<int>(picture.height);
  encoder->width = width;
  encoder->height = height;
  encoder->pix_fmt = AV_PIX_FMT_RGB24;
  encoder->time_base = AVRational{1, 1};
  if (const int opened = avcodec_open2(encoder.get(), codec, nullptr); opened < 0) {
    *why = "cannot open the PNG encoder: " + AvErrorText(opened);
    return TSIM_ERROR;
  }
  rgb->format = AV_PIX_FMT_RGB24;
  rgb->width = width;
  rgb->height = height;
  // FFmpeg may pad the rows it allocates, hence linesize[0] rather than width * 3 in the
  // conversion below.
  if (const int allocated = av_frame_get_buffer(rgb.get(), 0); allocated < 0) {
    *why = "no memory for a " + SizeText(picture.width, picture.height) + " picture: " + AvErrorText(allocated);
    return TSIM_ERROR;
  }
  // libyuv's RAW is bytes R, G, B: FFmpeg's RGB24.
  if (libyuv::ARGBToRAW(picture.bgra.data(), width * 4, rgb->data[0], rgb->linesize[0], width, height) != 0) {
    *why = "colour conversion for the PNG failed";
    return TSIM_ERROR;
  }
  std::vector<uint8_t> png;
  int result = avcodec_send_frame(encoder.get(), rgb.get());
  // The null frame tells the encoder that no more follow; the loop below then ends with
  // AVERROR_EOF.
  if (result >= 0) result = avcodec_send_frame(encoder.get(), nullptr);
  while (result >= 0) {
    result = avcodec_receive_packet(encoder.get(), packet.get());
    if (result < 0) break;
    png.insert(png.end(), packet->data, packet->data + packet->size);
    av_packet_unref(packet.get());
  }
  // Only the end-of-stream code means a complete image; any other leaves the loop as an error.
  if (result != AVERROR_EOF || png.empty()) {
    *why = "PNG encoding failed: " + AvErrorText(result);
    return TSIM_ERROR;
  }

  // Written aside and renamed, so a reader never sees half a file.
  const std::string temporary = path + ".part";
  FILE* file = std::fopen(temporary.c_str(), "wb");
  if (file == nullptr) {
    *why = "cannot create " + temporary + ": " + std::strerror(errno);
    return TSIM_ERROR;
  }
  const bool written = std::fwrite(png.data(), 1, png.size(), file) == png.size();
  // Saved now because fclose may overwrite errno before the message is built.
  const int writeError = errno;
  // fclose writes out what is still buffered, so a full disk may show up only here. It is called
  // even after a failed write, which closes the file before it is removed.
  if (std::fclose(file) != 0 || !written) {
    *why = "cannot write " + temporary + ": " + std::strerror(written ? errno : writeError);
    std::remove(temporary.c_str());
    return TSIM_ERROR;
  }
  if (std::rename(temporary.c_str(), path.c_str()) != 0) {
    *why = "cannot rename " + temporary + " to " + path + ": " + std::strerror(errno);
    std::remove(temporary.c_str());
    return TSIM_ERROR;
  }
  return TSIM_OK;
}

}  // namespace tablet_sim
