// The sound thread and the loopback capture: the PC's sound as MP3 to the tablets that want it.
//
// Two threads: the capture thread appends the output's PCM to the ring while sound is wanted;
// the sound thread decides whether it is wanted, takes whole encoder frames from the ring,
// encodes them and sends packets of several MP3 frames. Every exit of the sound thread stops
// the capture first, so no capture (and no open recording stream) outlives it.
#include "zelnorcore_sound.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libavutil/samplefmt.h>
}

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <system_error>
#include <utility>

#include "audio/audio.h"
#include "dbgout/dbgout.h"
#include "media_encode.h"
#include "zelnorcore.h"
#include "zelnorcore_exception.h"
#include "zelnorcore_client.h"
#include "zelnorcore_encoder.h"
#include "zelnorcore_global.h"
#include "zelnorcore_send.h"
#include "zelnorcore_sound_state.h"
#include "zelnorcore_thread.h"
#include "zelnorcore_error.h"

// One encoder with the buffers it reuses for each frame. ZelnorCore_Sound_Encode_Init fills it
// completely or not at all, and the owning pointers release the libav objects when it is deleted.
struct ZELNOR_SOUND_ENCODE_CONTEXT {
  const AVCodec* codec = nullptr;
  std::unique_ptr<AVCodecContext, AVCodecContextDeleter> codec_context;
  std::unique_ptr<AVFrame, AVFrameDeleter> frame;
  std::unique_ptr<AVPacket, AVPacketDeleter> packet;
  size_t audio_frame_size = 0;  // bytes of one frame, interleaved float stereo
  // Staging area for exactly one frame: SoundLoop takes PCM from the ring into it, and the encoder
  // reads it from there.
  std::vector<uint8_t> input_buffer;
  // Counted in samples per channel, not in bytes or milliseconds: with frames of 1152 samples it
  // runs 0, 1152, 2304.
  int64_t pts = 0;
};

namespace {

namespace audio = zelnor::platform::audio;

// Also bounds the wait for PCM in SoundLoop, so a change in what the tablets want is looked for
// again after about this long even if no sound arrives.
constexpr auto kNotWantedPause = std::chrono::milliseconds(100);

using zelnor_sound::S;

// Returns a copy, so the lock is not held while the function runs. The sound thread asks once at
// its start; an output set later counts from the next start of the thread.
ZelnorSoundEncoderOutput CurrentEncoderOutput() {
  std::lock_guard<std::mutex> lock(S().encoderOutputMutex);
  return S().encoderOutput;
}

// Counts a thread of ours while it runs.
class Running {
 public:
  // The count drops in the destructor, so early returns and exceptions are covered too. A copy
  // would decrement a second time without having incremented, hence no copying.
  explicit Running(std::atomic<int>& count) : count_(count) { ++count_; }
  ~Running() { --count_; }
  Running(const Running&) = delete;
  Running& operator=(const Running&) = delete;

 private:
  std::atomic<int>& count_;
};

// Sleeps for the given time but returns as soon as soundRun is false, at once if it already is.
// The predicate also absorbs spurious wake-ups.
void Pause(std::chrono::milliseconds time) {
  std::unique_lock<std::mutex> lock(S().pauseMutex);
  S().pauseWake.wait_for(lock, time, [] { return !S().soundRun.load(); });
}

// A null client counts as not wanting sound. RequestClientInfo may be null and is read only under
// DeviceInfoMutex.
bool WantsSound(const ClientPtr& client) {
  if (!client || client->ClientState != CLIENT_STATE_CONNECTED) return false;
  std::lock_guard<RankedMutex> lock(client->DeviceInfoMutex);
  return client->RequestClientInfo && client->RequestClientInfo->sound.OnOff == 1;
}

// Calls WantsSound with the list locked, so DeviceInfoMutex is taken inside
// ClientContextListMutex. Code that takes these two in the opposite order can deadlock with this.
bool AnyClientWantsSound() {
  std::lock_guard<RankedMutex> lock(Global.ClientContextListMutex);
  return std::any_of(Global.ClientContextList.begin(), Global.ClientContextList.end(), WantsSound);
}

// On CLIENT_NETWORK_GOOGLE sound goes over the first tunnel stream, otherwise over the client's
// own sound connection. The result can be null; SendToClients tests for that.
ConnectionPtr SoundConnectionOf(const ClientPtr& client) {
  return client->ClientNetworkType == CLIENT_NETWORK_GOOGLE
             ? client->TunnelStream[0].load()
             : client->ClientConnectionArray[VELMAR_PORT_TYPE_SOUND].load();
}

// The sound packet being filled: header, then MP3 frames back to back.
class SoundPacket {
 public:
  SoundPacket() : bytes_(ZELNOR_SOUND_PACKET_SIZE) { Reset(); }
  size_t PayloadLength() const { return payload_; }
  int Frames() const { return frames_; }
  // Append does not check the room itself, so this has to be asked first, or the packet be empty
  // and the frame no larger than ZELNOR_SOUND_PAYLOAD_MAX.
  bool Fits(size_t length) const { return payload_ + length <= ZELNOR_SOUND_PAYLOAD_MAX; }
  void Append(const uint8_t* frame, size_t length) {
    std::memcpy(bytes_.data() + VELMAR_HEADER_SIZE + payload_, frame, length);
    payload_ += length;
    ++frames_;
    // The header is rewritten with the new length after each frame, so the packet can be sent at
    // any moment without a closing step.
    VelmarWriteHeader(bytes_.data(), VELMAR_MAJOR_DATA, VELMAR_DATA_SOUND, static_cast<uint32_t>(payload_));
  }
  void Reset() {
    payload_ = 0;
    frames_ = 0;
    VelmarWriteHeader(bytes_.data(), VELMAR_MAJOR_DATA, VELMAR_DATA_SOUND, 0);
  }
  const uint8_t* Data() const { return bytes_.data(); }

 private:
  std::vector<uint8_t> bytes_;
  size_t payload_ = 0;
  int frames_ = 0;
};

// To every started tablet that wants sound and shows the screen page. A tablet whose send
// fails does not keep the packet from the others.
void SendToClients(const SoundPacket& packet) {
  std::vector<ClientPtr> clients;
  {
    // The list is copied under the lock and the lock dropped before sending: a synchronous send to
    // a slow tablet would otherwise block everyone who needs the list.
    std::lock_guard<RankedMutex> lock(Global.ClientContextListMutex);
    clients = Global.ClientContextList;
  }
  for (const ClientPtr& client : clients) {
    if (!WantsSound(client)) continue;
    const ConnectionPtr connection = SoundConnectionOf(client);
    // The page is tested here but not in AnyClientWantsSound, so capture and encoding go on while
    // a tablet that wants sound shows another page; only its packets are left out.
    if (!connection || client->ClientScreenPage != static_cast<int32_t>(VELMAR_SCREEN_DISPLAY_PAGE)) continue;
    const int err = ZelnorCore_Socket_SendPacket_Sync(packet.Data(), connection, client);
    if (err < 0)
      DBGOUT_FN(DBG_SOUND, DBG_ERR, "ZelnorCore_Sound_Thread", L"error: ZelnorCore_Socket_SendPacket, error: %d", err);
  }
}

// Takes the frames of one encoder call into the packet, sending whenever the packet holds the
// frames per packet or the next frame would not fit.
void CollectFrames(SoundPacket& packet, const std::vector<std::vector<uint8_t>>& frames) {
  for (const std::vector<uint8_t>& frame : frames) {
    // A frame above the payload limit would not fit even an empty packet. Dropping it here is what
    // makes the Append below valid after a Reset.
    if (frame.size() > ZELNOR_SOUND_PAYLOAD_MAX) {
      DBGOUT_FN(DBG_SOUND, DBG_ERR, "ZelnorCore_Sound_Thread", L"MP3 frame too large, dropped. size: %d",
                static_cast<int>(frame.size()));
      continue;
    }
    // Since the frame fits an empty packet, not fitting means that the packet already holds
    // something, so no empty packet is sent here.
    if (!packet.Fits(frame.size())) {
      SendToClients(packet);
      packet.Reset();
    }
    packet.Append(frame.data(), frame.size());
    // Frames left over stay in the packet for the next call. With AudioFetchCnt at 3 and two
    // frames already in, a call bringing two more sends after the first and leaves the second as
    // the start of the next packet.
    if (packet.Frames() >= Global.AudioFetchCnt) {
      SendToClients(packet);
      packet.Reset();
    }
  }
}

// One frame of the ring through the encoder (or the test's script). 0, or negative.
int EncodeOne(ZELNOR_SOUND_ENCODE_CONTEXT* context, const ZelnorSoundEncoderOutput& scripted,
              std::vector<std::vector<uint8_t>>* frames) {
  // A scripted output replaces only the encoding. The PCM has already been taken from the ring by
  // then, so the pace still follows the captured sound.
  if (scripted) return scripted(frames);
  return ZelnorCore_Sound_Encode_Frame(context, context->input_buffer.data(), [frames](const uint8_t* data, size_t size) {
    frames->emplace_back(data, data + size);
  });
}

// Each pass first settles whether the capture should run, then encodes at most one frame. It
// returns when soundRun is cleared or on an error; stopping the capture is left to
// ZelnorCore_Sound_Thread.
void SoundLoop(ZELNOR_SOUND_ENCODE_CONTEXT* context, const ZelnorSoundEncoderOutput& scripted) {
  SoundPacket packet;
  std::vector<std::vector<uint8_t>> frames;
  while (S().soundRun) {
    const int wanted = AnyClientWantsSound() ? 1 : 0;
    // Called on each pass; it does nothing while the state is unchanged, so only a change starts
    // or stops the capture.
    const int ret = QVAudioHelperSetSoundState(wanted);
    if (ret < 0) {
      DBGOUT_FN(DBG_SOUND, DBG_ERR, "ZelnorCore_Sound_Thread",
                L"QVAudioHelperSetSoundState error, sound_state: %d, ret: %d", wanted, ret);
      return;
    }
    if (!wanted) {
      Pause(kNotWantedPause);
      continue;
    }
    // Take hands over a whole frame or nothing. After a wait for several frames, the following
    // passes take them one by one without waiting again.
    if (!S().ring.Take(context->input_buffer.data(), context->audio_frame_size)) {
      // Woken by the capture once the PCM of the frames the packet still lacks is there, and
      // they are encoded in one go: the packet leaves no later than frame by frame, with fewer
      // wake-ups. Whether sound is still wanted is asked again at the latest after the same
      // pause as when it is not; what the ring holds by then is encoded all the same.
      const size_t missing = static_cast<size_t>(std::max(1, Global.AudioFetchCnt - packet.Frames()));
      // With AudioFetchCnt at 4, one frame in the packet and frames of 9216 bytes, this waits for
      // 3 * 9216 = 27648 bytes. The cap is needed because the ring never holds more than its
      // capacity, so a larger request could only end by the time limit.
      S().ring.WaitFor(std::min(missing * context->audio_frame_size, size_t{ZELNOR_SOUND_RING_CAPACITY}),
                       kNotWantedPause, S().soundRun);
      continue;
    }
    // One encoder call may yield no frame, as an encoder can hold back its first input, or
    // several; the list is emptied so that none is sent twice.
    frames.clear();
    const int encoded = EncodeOne(context, scripted, &frames);
    if (encoded < 0) {
      DBGOUT_FN(DBG_SOUND, DBG_ERR, "ZelnorCore_Sound_Thread", L"avcodec_encode_audio2 error, ret: %d", encoded);
      return;
    }
    CollectFrames(packet, frames);
  }
  DBGOUT_FN(DBG_SOUND, DBG_INFO, "ZelnorCore_Sound_Thread", L"fSoundCaptureThreadContinue == false");
}

bool AllZero(const uint8_t* bytes, size_t length) {
  return std::all_of(bytes, bytes + length, [](uint8_t b) { return b == 0; });
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The ring

void ZelnorSoundRing::SetCapacity(size_t capacity) {
  // Discards whatever the ring held. With capacity 0 it stays usable: Append ignores its input and
  // Take returns false.
  std::lock_guard<std::mutex> lock(mutex_);
  bytes_.assign(capacity, 0);
  bytes_.shrink_to_fit();
  head_ = 0;
  size_ = 0;
}

size_t ZelnorSoundRing::Size() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return size_;
}

// Never blocks for room: when the ring is full the oldest bytes give way, so a slow encoder loses
// old sound instead of holding up the capture.
void ZelnorSoundRing::Append(const uint8_t* bytes, size_t length) {
  std::lock_guard<std::mutex> lock(mutex_);
  const size_t capacity = bytes_.size();
  if (capacity == 0 || length == 0) return;
  // Only the newest capacity bytes can stay.
  if (length > capacity) {
    bytes += length - capacity;
    length = capacity;
  }
  // Example with capacity 10, head 0, size 8 and 5 new bytes: overflow is 3, so head moves to 3
  // and size drops to 5. The tail is then 8; two bytes go to 8 and 9, three wrap to 0 to 2, and
  // size ends at 10.
  const size_t overflow = size_ + length > capacity ? size_ + length - capacity : 0;
  head_ = (head_ + overflow) % capacity;
  size_ -= overflow;
  size_t tail = (head_ + size_) % capacity;
  const size_t first = std::min(length, capacity - tail);
  std::memcpy(bytes_.data() + tail, bytes, first);
  std::memcpy(bytes_.data(), bytes + first, length - first);
  size_ += length;
  // The waiter is woken only when its full amount is there, not for each small piece of captured
  // sound.
  if (waitingFor_ != 0 && size_ >= waitingFor_) arrived_.notify_one();
}

// Meant for one waiting thread at a time, as waitingFor_ holds a single amount. Returns whether
// the bytes are there; false means that the limit passed or run was cleared.
bool ZelnorSoundRing::WaitFor(size_t length, std::chrono::milliseconds limit, const std::atomic<bool>& run) {
  std::unique_lock<std::mutex> lock(mutex_);
  waitingFor_ = length;
  arrived_.wait_for(lock, limit, [&] { return size_ >= length || !run; });
  waitingFor_ = 0;
  return size_ >= length;
}

// The caller clears the run flag first. Taking the mutex closes the gap between a waiter's test of
// the flag and its going to sleep, in which the notification would be lost.
void ZelnorSoundRing::Interrupt() {
  std::lock_guard<std::mutex> lock(mutex_);
  arrived_.notify_all();
}

bool ZelnorSoundRing::Take(uint8_t* out, size_t length) {
  std::lock_guard<std::mutex> lock(mutex_);
  // On too little data neither the ring nor out is touched. Past this test size_ is above zero, so
  // the capacity is too and the modulo below is valid.
  if (length == 0 || size_ < length) return false;
  const size_t capacity = bytes_.size();
  // The bytes may wrap: with capacity 10, head 8 and length 4, two come from 8 and 9 and two from
  // 0 and 1, and head becomes 2.
  const size_t first = std::min(length, capacity - head_);
  std::memcpy(out, bytes_.data() + head_, first);
  std::memcpy(out + first, bytes_.data(), length - first);
  head_ = (head_ + length) % capacity;
  size_ -= length;
  return true;
}

// ---------------------------------------------------------------------------------------------
// The encoder

int ZelnorCore_Sound_Encode_Init(ZELNOR_SOUND_ENCODE_CONTEXT** out, int sampleRate, int channels) {
  const char* fn = "ZelnorCore_Sound_Encode_Init";
  if (out == nullptr) return ZELNOR_ERROR_GENERAL;
  *out = nullptr;
  // Held by a unique_ptr until the end, so each error return below frees what was built so far and
  // leaves *out null.
  std::unique_ptr<ZELNOR_SOUND_ENCODE_CONTEXT> context(new (std::nothrow) ZELNOR_SOUND_ENCODE_CONTEXT);
  if (!context) {
    DBGOUT_FN(DBG_SOUND, DBG_ERR, fn, L"*ppAudioEncodeContext == NULL");
    return ZELNOR_ERROR_NO_MEMORY;
  }
  context->codec = avcodec_find_encoder(AV_CODEC_ID_MP3);
  if (context->codec == nullptr) {
    DBGOUT_FN(DBG_SOUND, DBG_ERR, fn, L"avcodec_find_encoder error");
    return ZELNOR_ERROR_GENERAL;
  }
  context->codec_context.reset(avcodec_alloc_context3(context->codec));
  AVCodecContext* c = context->codec_context.get();
  if (c == nullptr) {
    DBGOUT_FN(DBG_SOUND, DBG_ERR, fn, L"avcodec_alloc_context3 error");
    return ZELNOR_ERROR_GENERAL;
  }
  c->bit_rate = 128000;
  c->sample_rate = sampleRate;
  // The encoder is always given stereo, whatever the output has.
  const AVChannelLayout stereo = AV_CHANNEL_LAYOUT_STEREO;
  // Any channel count but 2 is refused; the sound thread passes 2 whatever the output device has.
  if (channels != 2 || av_channel_layout_copy(&c->ch_layout, &stereo) < 0) {
    DBGOUT_FN(DBG_SOUND, DBG_ERR, fn, L"channels: %d not supported", channels);
    return ZELNOR_ERROR_GENERAL;
  }
  // The ring holds interleaved float; the encoder may want it planar, which the copy into the
  // frame takes care of.
  bool floatSupported = false;
  for (const AVSampleFormat* f = context->codec->sample_fmts; f != nullptr && *f != AV_SAMPLE_FMT_NONE; ++f)
    floatSupported |= *f == AV_SAMPLE_FMT_FLT || *f == AV_SAMPLE_FMT_FLTP;
  if (!floatSupported) {
    DBGOUT_FN(DBG_SOUND, DBG_ERR, fn, L"sample_fmt: %d not supported", static_cast<int>(AV_SAMPLE_FMT_FLTP));
    return ZELNOR_ERROR_GENERAL;
  }
  c->sample_fmt = AV_SAMPLE_FMT_FLT;
  // The list needs no null test here, since a float format was found in it above. Planar float
  // wins when both kinds are offered.
  for (const AVSampleFormat* f = context->codec->sample_fmts; *f != AV_SAMPLE_FMT_NONE; ++f)
    if (*f == AV_SAMPLE_FMT_FLTP) c->sample_fmt = AV_SAMPLE_FMT_FLTP;
  if (avcodec_open2(c, context->codec, nullptr) < 0) {
    DBGOUT_FN(DBG_SOUND, DBG_ERR, fn, L"avcodec_open2 error");
    return ZELNOR_ERROR_GENERAL;
  }
  context->frame.reset(av_frame_alloc());
  context->packet.reset(av_packet_alloc());
  if (!context->frame || !context->packet) {
    DBGOUT_FN(DBG_SOUND, DBG_ERR, fn, L"av_frame_alloc error");
    return ZELNOR_ERROR_GENERAL;
  }
  // Has to follow avcodec_open2, which sets frame_size. With 1152 samples this gives 1152 * 2
  // channels * 4 bytes = 9216 bytes, the interleaved size taken from the ring, even if the
  // encoder's own format is planar.
  const int bytes = av_samples_get_buffer_size(nullptr, 2, c->frame_size, AV_SAMPLE_FMT_FLT, 0);
  if (bytes <= 0) {
    DBGOUT_FN(DBG_SOUND, DBG_ERR, fn, L"error, audio_frame_size == 0");
    return ZELNOR_ERROR_GENERAL;
  }
  context->audio_frame_size = static_cast<size_t>(bytes);
  DBGOUT_FN(DBG_SOUND, DBG_INFO, fn,
            L"\nbit_rate: %d\nsample_fmt: %d\nsample_rate: %d\nchannels: %d\nchannel_layout: %d\nframe_size: "
            L"%d\naudio_frame_size: %d\n",
            static_cast<int>(c->bit_rate), static_cast<int>(c->sample_fmt), c->sample_rate, c->ch_layout.nb_channels,
            static_cast<int>(c->ch_layout.u.mask), c->frame_size, bytes);
  AVFrame* frame = context->frame.get();
  // av_frame_get_buffer sizes its allocation from the sample count, format and channel layout, so
  // these must be set before it.
  frame->nb_samples = c->frame_size;
  frame->format = c->sample_fmt;
  frame->sample_rate = c->sample_rate;
  if (av_channel_layout_copy(&frame->ch_layout, &c->ch_layout) < 0) {
    DBGOUT_FN(DBG_SOUND, DBG_ERR, fn, L"av_channel_layout_copy error");
    return ZELNOR_ERROR_GENERAL;
  }
  const int filled = av_frame_get_buffer(frame, 0);
  if (filled < 0) {
    DBGOUT_FN(DBG_SOUND, DBG_ERR, fn, L"avcodec_fill_audio_frame error, ret: %d", filled);
    return ZELNOR_ERROR_GENERAL;
  }
  try {
    context->input_buffer.assign(context->audio_frame_size, 0);
  } catch (const std::bad_alloc&) {
    DBGOUT_FN(DBG_SOUND, DBG_ERR, fn, L"input buffer allocation error");
    return ZELNOR_ERROR_GENERAL;
  }
  *out = context.release();
  return 0;
}

// Nulls the caller's pointer, so a second call returns an error instead of deleting twice. The
// sound thread also gets that error when no encoder was created.
int ZelnorCore_Sound_Encode_Cleanup(ZELNOR_SOUND_ENCODE_CONTEXT** context) {
  if (context == nullptr || *context == nullptr) return ZELNOR_ERROR_GENERAL;
  delete *context;
  *context = nullptr;
  return 0;
}

size_t ZelnorCore_Sound_Encode_FrameBytes(const ZELNOR_SOUND_ENCODE_CONTEXT* context) {
  return context ? context->audio_frame_size : 0;
}

// pcm comes without a length: it must hold ZelnorCore_Sound_Encode_FrameBytes bytes of interleaved
// float stereo.
int ZelnorCore_Sound_Encode_Frame(ZELNOR_SOUND_ENCODE_CONTEXT* context, const uint8_t* pcm,
                                  const std::function<void(const uint8_t*, size_t)>& onFrame) {
  if (context == nullptr || pcm == nullptr) return ZELNOR_ERROR_GENERAL;
  AVFrame* frame = context->frame.get();
  const int ret = zelnor::media::FillStereoFrame(frame, pcm);
  if (ret < 0) return ret;
  // The timestamp advances only once the frame was filled, by the samples of that frame, so
  // consecutive frames join without gap or overlap.
  frame->pts = context->pts;
  context->pts += frame->nb_samples;
  return zelnor::media::SendAndReceive(context->codec_context.get(), frame, context->packet.get(), onFrame);
}

// ---------------------------------------------------------------------------------------------
// The output's loopback

int QVAudioHelperInit(int* sampleRate, int* channels) {
  const char* fn = "QVAudioHelperInit";
  if (sampleRate == nullptr || channels == nullptr) return ZELNOR_ERROR_GENERAL;
  audio::MixFormat format;
  const int err = audio::QueryMixFormat(&format);
  if (err < 0 || format.sampleRate <= 0) {
    DBGOUT_FN(DBG_SOUND, DBG_ERR, fn, L"[Init_Sound_FFmpeg_VISTA]CoCreateInstance fail.");
    return ZELNOR_ERROR_GENERAL;
  }
  DBGOUT_FN(DBG_SOUND, DBG_ERR, fn,
            L"wFormatTag: %d, nChannels: %d, nSamplesPerSec: %d, nAvgBytesPerSec: %d, nBlockAlign: %d, "
            L"wBitsPerSample: %d, cbSize: %d",
            3, format.sinkChannels, format.sinkRate, format.sampleRate * audio::kBlockAlign, audio::kBlockAlign,
            8 * audio::kBytesPerSample, 0);
  // The capture thread opens its stream at this rate and the encoder is set up with the same one,
  // so no resampling is needed between them. It must be set before the capture starts.
  S().recordRate = format.sampleRate;
  *sampleRate = format.sampleRate;
  *channels = 2;
  return 0;
}

// State 1 starts the capture, any other value stops it and waits for its thread to end. The new
// state is stored only on success, so after a failed start the old one still stands.
int QVAudioHelperSetSoundState(int state) {
  if (state == S().lastSoundState) return 0;
  if (state == 1) {
    const int ret = QVAudioHelperStartRecord();
    if (ret < 0) return ret;
  } else {
    // The flag has to be cleared before the join, or the join would wait for a loop that has no
    // reason to end.
    S().captureRun = false;
    S().captureThread.Join();
  }
  S().lastSoundState = state;
  return 0;
}

int QVAudioHelperStartRecord() {
  S().captureThread.Join();  // one that ended on its own
  return zelnor_sound::StartWithFlag(S().captureThread, S().captureRun, "ZelnorSndCap", L"capture",
                                     [] { Sound_Capture_Thread_VISTA(); });
}

void Sound_Capture_Thread_VISTA() {
  const char* fn = "Sound_Capture_Thread_VISTA";
  Running running(S().capturesRunning);
  const std::unique_ptr<audio::LoopbackSource> source = audio::CreateLoopbackSource();
  if (source->Open(S().recordRate) < 0) {
    DBGOUT_FN(DBG_SOUND, DBG_ERR, fn, L"[Sound_Capture_Thread_VISTA]pAudioClient->Initialize fail.");
    return;
  }
  std::vector<uint8_t> buffer(source->ReadBytes());
  while (S().captureRun) {
    const int read = source->Read(buffer.data(), buffer.size());
    if (read < 0) {
      DBGOUT_FN(DBG_SOUND, DBG_ERR, fn, L"[Sound_Capture_Thread_VISTA]GetNextPacketSize fail.");
      break;
    }
    const auto bytes = static_cast<size_t>(read);
    // Handled before the silence test, because AllZero is true for an empty range and each empty
    // read would be logged as silence.
    if (bytes == 0) continue;
    // Silence is not recorded: the encoder waits until there is sound again.
    if (AllZero(buffer.data(), bytes) || bytes > ZELNOR_SOUND_RING_CAPACITY) {
      DBGOUT_FN(DBG_SOUND, DBG_INFO, fn, L"[Sound_Capture_Thread_VISTA]Buffer Flag silent.");
      continue;
    }
    S().ring.Append(buffer.data(), bytes);
  }
  DBGOUT_FN(DBG_SOUND, DBG_INFO, fn, L"[Sound_Capture_Thread_VISTA]Exit thread loop.");
  source->Close();
  DBGOUT_FN(DBG_SOUND, DBG_TRACE, fn, L"[SoundCapture_Thread_VISTA]End thread.");
}

// ---------------------------------------------------------------------------------------------
// The sound thread

void ZelnorCore_Sound_Thread() {
  const char* fn = "ZelnorCore_Sound_Thread";
  Running running(S().threadsRunning);
  // Fetched once, so a single run does not switch between the real encoder and a scripted one.
  const ZelnorSoundEncoderOutput scripted = CurrentEncoderOutput();
  // Must come before the capture can start, as a ring without capacity throws away what is
  // appended.
  S().ring.SetCapacity(ZELNOR_SOUND_RING_CAPACITY);
  ZELNOR_SOUND_ENCODE_CONTEXT* context = nullptr;
  int sampleRate = 0, channels = 0;
  // Errors and exceptions both end up at the teardown below, which therefore has to cope with a
  // capture that never started and a null context.
  try {
    int ret = QVAudioHelperInit(&sampleRate, &channels);
    if (ret < 0) {
      DBGOUT_FN(DBG_SOUND, DBG_ERR, fn, L"QVAudioHelperInit error, ret: %d", ret);
    } else if ((ret = ZelnorCore_Sound_Encode_Init(&context, sampleRate, 2)) < 0 || context == nullptr) {
      DBGOUT_FN(DBG_SOUND, DBG_INFO, fn, L"ZelnorCore_Sound_Encode_Init error, error: %d", ret);
    } else {
      Global.AudioFetchCnt = ZELNOR_SOUND_FRAMES_PER_PACKET;
      SoundLoop(context, scripted);
    }
  } catch (...) {
    DBGOUT_FN(DBG_SOUND, DBG_ERR, fn, L"exception: %S", ExceptionText().c_str());
  }
  // The capture goes first: it must not outlive the thread that owns the encoder and the ring.
  const int stopped = QVAudioHelperSetSoundState(0);
  if (stopped < 0) DBGOUT_FN(DBG_SOUND, DBG_ERR, fn, L"QVAudioHelperSetSoundState error, sound_state: 0, ret: %d", stopped);
  const int cleaned = ZelnorCore_Sound_Encode_Cleanup(&context);
  if (cleaned < 0)
    DBGOUT_FN(DBG_SOUND, DBG_WARN, fn, L"ZelnorCore_Sound_Encode_Cleanup failed. errorCode: %d", cleaned);
  // Only now, with the capture joined, does nobody append any more; this gives up the ring's
  // memory and drops PCM that was not encoded.
  S().ring.SetCapacity(0);
}

// Stops the sound thread wherever it waits and returns after the join, by which time that thread
// has also run its own teardown of capture, encoder and ring.
void ZelnorCore_Sound_Cleanup() {
  {
    std::lock_guard<std::mutex> lock(S().pauseMutex);
    // Cleared under pauseMutex so that a thread in Pause cannot test the flag, miss the
    // notification and sleep out its full time.
    S().soundRun = false;
  }
  S().pauseWake.notify_all();
  // The wait for PCM uses the ring's own mutex and condition, which pauseWake does not reach.
  S().ring.Interrupt();
  S().soundThread.Join();
}

void ZelnorCore_Sound_SetEncoderOutput(ZelnorSoundEncoderOutput output) {
  std::lock_guard<std::mutex> lock(S().encoderOutputMutex);
  S().encoderOutput = std::move(output);
}

int ZelnorCore_Sound_ThreadsRunning() { return S().threadsRunning; }
int ZelnorCore_Sound_CapturesRunning() { return S().capturesRunning; }
int ZelnorCore_Sound_LastState() { return S().lastSoundState; }
