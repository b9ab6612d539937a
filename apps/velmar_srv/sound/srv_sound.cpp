/*
 * Captures the sound the machine plays, encodes it and sends the packets over the sound connection
 * or through a caller's write function; it also watches the system's mute state. On both paths an
 * encoding thread takes blocks from a shared slot. On the Vista path the capture thread fills that
 * slot itself; on the XP path the recorder posts full buffers to the window thread, whose
 * OnWimData offers them to the slot and gives them back. The slot must exist before the capture
 * starts, so encoding is started first. The threads hold shared pointers to what they use, not the
 * module itself.
 */
#include "srv_sound.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <thread>

#include "audio/audio.h"
#include "audio/volume.h"
#include "srv_log.h"
#include "srv_sound_encoder.h"
#include "srv_writer.h"

namespace audio = zelnor::platform::audio;

namespace {

// Bounds how long the encoding loop waits for a block before it looks again whether to keep
// running.
constexpr std::chrono::milliseconds kTakeWait{100};
constexpr std::chrono::milliseconds kMutePollPeriod{1000};
constexpr std::chrono::milliseconds kMutePollStopTimeout{3000};
// Linux grants a negative nice value only with privilege or a raised RLIMIT_NICE, so a refusal is
// logged and not treated as a failure.
constexpr int kCapturePriority = -10;  // nice value of the capture thread

// An empty range counts as zero too, so a read that brought no bytes is skipped like silence.
bool AllZero(const uint8_t* bytes, size_t size) {
  return std::all_of(bytes, bytes + size, [](uint8_t b) { return b == 0; });
}

// Clamping comes first because a sample beyond full scale would not fit into 16 bits. 1.0 becomes
// 32767, -1.0 becomes -32767, and 1.7 is treated as 1.0.
int16_t ToS16(float sample) {
  const float clamped = std::clamp(sample, -1.0f, 1.0f);
  return static_cast<int16_t>(std::lrintf(clamped * 32767.0f));
}

// Sound_Encode_Thread_XP / Sound_Encode_Thread_VISTA.
void EncodeLoop(SrvThreadRun& run, const wchar_t* name, std::shared_ptr<SrvSoundSlot> slot,
                std::shared_ptr<SrvMp3Encoder> encoder, size_t blockBytes, int frames,
                std::shared_ptr<SrvWindowPoster> poster, SrvSoundStreamWrite streamWrite) {
  // Stays unattached when packets go through streamWrite; the record's socket is then left alone.
  SrvConnectionWriter writer;
  if (streamWrite) {
    WriteLog(L"[%ls] google stream does not uses thread socket\n", name);
  } else {
    const int fd = run.Param().hSocket.load();
    if (fd >= 0) writer.Attach(fd);
    WriteLog(L"[%ls] ThreadSocket.Attach, fRet: %d, socket: %d\n", name, fd >= 0 ? 1 : 0, fd);
  }
  std::vector<uint8_t> block;
  std::vector<uint8_t> packet;
  while (run.KeepRunning()) {
    run.PassGate();
    // Without a block there is nothing to encode and nothing to mark as done; the loop goes back
    // to check for a stop.
    if (!slot->Take(&block, kTakeWait)) continue;
    bool end = false;
    // EncodePacket gets a bare pointer and a frame count, so a shorter block would be read past
    // its end. Such a block is dropped but still marked as done below.
    if (block.size() >= blockBytes) {
      // A result of zero or less sends nothing and the loop goes on with the next block.
      const int n = encoder->EncodePacket(block.data(), frames, &packet);
      if (n > 0 && streamWrite) {
        const int result = streamWrite(packet);
        // Only 1 counts as success. Any other result asks the window to close the connection and
        // ends this thread.
        if (result != 1) {
          WriteLog(L"[%ls] error in StreamWrite, result: %d\n", name, result);
          poster->PostMessage(UM_SRV_CLOSESOCKET_FROM_WT, 0, 0);
          end = true;
        }
      } else if (n > 0 && writer.Send(packet) == SrvConnectionWriter::Result::kBroken) {
        // A packet cut part way leaves the stream unreadable; a failed one is only dropped.
        WriteLog(L"[%ls] send broke the sound connection\n", name);
        poster->PostMessage(UM_SRV_CLOSESOCKET_FROM_WT, 0, 0);
        end = true;
      }
    }
    // Each block taken is marked as done, also when sending has failed. That is why the branches
    // above set end instead of leaving the loop at once.
    slot->Done();
    if (end) break;
  }
  if (streamWrite) {
    WriteLog(L"[%ls] google stream does not uses thread socket\n", name);
  } else {
    writer.Detach();  // the descriptor stays in the record for the stopper
    WriteLog(L"[%ls] [%ls]Exit loop. ThreadSocket is detached.\n", name, name);
  }
}

// Sound_Capture_Thread_VISTA: blocks of blockBytes from the loopback to the hand-over.
void CaptureLoop(SrvThreadRun& run, std::shared_ptr<SrvSoundSlot> slot, int rate, size_t blockBytes,
                 std::shared_ptr<const std::atomic<bool>> muted) {
  const wchar_t* fn = L"Sound_Capture_Thread_VISTA";
  // "Pro Audio": a higher priority where the system grants it; without it the capture runs on.
  if (::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), kCapturePriority) != 0)
    WriteLog(L"[%ls] AvSetMmThreadCharacteristics error\n", fn);
  auto source = audio::CreateLoopbackSource();
  if (source->Open(rate) < 0) {
    WriteLog(L"[%ls] [%ls]pAudioClient->Initialize fail.\n", fn, fn);
    return;
  }
  // The source sets the size of a read, which need not match a block; pending makes up the
  // difference.
  std::vector<uint8_t> read(source->ReadBytes());
  std::vector<uint8_t> pending;
  // After each round less than one block is left over, and a read adds at most read.size() bytes,
  // so this capacity is enough for the whole run.
  pending.reserve(blockBytes + read.size());
  while (run.KeepRunning()) {
    const int got = source->Read(read.data(), read.size());
    if (got < 0) {
      WriteLog(L"[%ls] [%ls]GetBuffer fail.\n", fn, fn);
      return;
    }
    const auto bytes = static_cast<size_t>(got);
    // A silent packet is released unread.
    if (AllZero(read.data(), bytes)) continue;
    // Silent reads do not get here, so one block can join sound from before and after a silent
    // stretch.
    pending.insert(pending.end(), read.begin(), read.begin() + static_cast<std::ptrdiff_t>(bytes));
    // As many blocks as the bytes fill.
    size_t used = 0;
    // With blocks of 1000 bytes and 2500 pending, blocks go out from offsets 0 and 1000, used ends
    // at 2000 and 500 bytes wait for the next read.
    while (pending.size() - used >= blockBytes) {
      // The mute flag is read anew for each block, so a change takes effect from the next block
      // on.
      slot->OfferVista(std::span<const uint8_t>(pending.data() + used, blockBytes), muted->load());
      used += blockBytes;
    }
    // Erased once per read and not once per block, so the leftover bytes are moved to the front a
    // single time.
    pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(used));
  }
  source->Close();
}

// The XP recorder in waveIn's place: 16-bit stereo at 44100 Hz into the queued buffers in
// turn; each full one goes to the window thread. At the stop the buffer in work is returned
// with what it holds.
void RecordLoop(SrvThreadRun& run, std::shared_ptr<SrvWaveBuffers> wave, std::shared_ptr<SrvWindowPoster> poster) {
  auto source = audio::CreateLoopbackSource();
  if (source->Open(44100) < 0) {
    WriteLog(L"[CVelmar_SrvDlg::Start_Sound_Capture_XP] [Start_Sound_Capture_XP]Error : waveInStart.\n");
    return;
  }
  std::vector<float> read(source->ReadBytes() / sizeof(float));
  // Buffers are filled strictly in turn. If the one at current has not been given back, the
  // recorder waits for that one even when another is free.
  int current = 0;
  // Locks wave->mu itself, so it must be called without the lock. The loop below already holds it
  // and therefore posts its full buffers directly.
  const auto deliver = [&](int index) {
    std::lock_guard<std::mutex> lock(wave->mu);
    wave->queued[index] = false;
    poster->PostMessage(MM_WIM_DATA, static_cast<WPARAM>(index), static_cast<LPARAM>(wave->recorded[index]));
  };
  while (run.KeepRunning()) {
    if (source->Read(read.data(), read.size() * sizeof(float)) < 0) break;
    // Held for the whole read, as OnWimData changes the same arrays from the window thread.
    // Posting happens under this lock, so the poster must queue the message: a direct call into
    // OnWimData would lock the same mutex twice.
    std::lock_guard<std::mutex> lock(wave->mu);
    for (float sample : read) {
      // With no buffer given back the samples are lost, as with a device.
      if (!wave->queued[current]) break;
      std::vector<uint8_t>& data = wave->data[current];
      const int16_t s16 = ToS16(sample);
      std::memcpy(data.data() + wave->recorded[current], &s16, sizeof s16);
      wave->recorded[current] += sizeof s16;
      // recorded grows by two bytes and is compared for equality, so the buffer size must be even;
      // otherwise the fill would step over the end.
      if (wave->recorded[current] == data.size()) {
        // From here the buffer belongs to the window thread until OnWimData sets queued again.
        wave->queued[current] = false;
        poster->PostMessage(MM_WIM_DATA, static_cast<WPARAM>(current), static_cast<LPARAM>(data.size()));
        current = (current + 1) % SrvWaveBuffers::kCount;
      }
    }
  }
  source->Close();
  // waveInReset: the buffer in work comes back with its partial length.
  bool partial = false;
  {
    std::lock_guard<std::mutex> lock(wave->mu);
    // A buffer that was just filled has queued cleared and was already posted, and an empty one
    // holds nothing to return; neither is posted here.
    partial = wave->queued[current] && wave->recorded[current] > 0;
  }
  // The lock is released by now, as deliver needs. The length is short of a full buffer, so
  // OnWimData would not offer this one to the encoder.
  if (partial) deliver(current);
}

}  // namespace

// The buffers get their full size at once, since data.size() is the mark the recorder fills up to.
// They start as queued, so recording can begin without a first round through OnWimData.
SrvWaveBuffers::SrvWaveBuffers(size_t bytes) {
  for (int i = 0; i < kCount; ++i) {
    data[i].assign(bytes, 0);
    queued[i] = true;
  }
}

// Completed here, so the class declaration can do without the audio layer's watch type.
struct SrvSoundModule::VolumeWatchHolder {
  std::unique_ptr<audio::VolumeWatch> watch;
};

// The encoding and capture threads share the caller's stop timeout; the mute poll has its own. No
// thread is started yet.
SrvSoundModule::SrvSoundModule(std::shared_ptr<SrvWindowPoster> poster, CVelmar_SrvDlg* owner,
                               std::chrono::milliseconds stopTimeout)
    : poster_(std::move(poster)),
      encode_({L"CVelmar_SrvDlg::Stop_Sound_Encoding", L"m_pThread_Encode", "SoundEncode"}, stopTimeout, owner),
      capture_({L"CVelmar_SrvDlg::Stop_Sound_Capture", L"m_pThread_Capture", "SoundCapture"}, stopTimeout, owner),
      mutePoll_({L"CVelmar_SrvDlg::Unset_RegisterMuteCHK", L"m_pThread_MuteCHK", "MuteCheck"}, kMutePollStopTimeout,
                owner) {}

// The capture stops before the encoder, so no new blocks arrive while the encoding thread winds
// down.
SrvSoundModule::~SrvSoundModule() {
  capture_.Stop();
  StopEncoding();
  if (volumeWatch_) volumeWatch_->watch->Stop();
  mutePoll_.Stop();
}

// True while either thread runs. A capture that ended by itself, for instance because its source
// did not open, leaves this true as long as the encoder goes on.
bool SrvSoundModule::Running() const { return encode_.Running() || capture_.Running(); }

// Used by both paths. On success slot_ is the slot the new thread takes from, so callers start or
// feed the capture only afterwards.
bool SrvSoundModule::StartEncoding(bool xp, SrvSoundStreamWrite streamWrite, std::shared_ptr<SrvMp3Encoder> encoder,
                                   int frames) {
  // An earlier thread is waited for (and let go when it does not end).
  if (encode_.HasThread()) encode_.Stop();
  // Each run gets a new slot. A thread that was let go after its timeout keeps the old one and
  // cannot take blocks meant for the new run.
  slot_ = std::make_shared<SrvSoundSlot>();
  // EncodeLoop skips blocks smaller than this, so the size the capture side cuts must agree with
  // it.
  const size_t blockBytes = encoder->FrameBytes() * static_cast<size_t>(frames);
  const wchar_t* name = xp ? L"Sound_Encode_Thread_XP" : L"Sound_Encode_Thread_VISTA";
  // Everything is captured by value and this is not, so a thread that outlasts the stop timeout
  // does not touch the module.
  return encode_.Start([name, slot = slot_, encoder, blockBytes, frames, poster = poster_,
                        write = std::move(streamWrite)](SrvThreadRun& run) {
    EncodeLoop(run, name, slot, encoder, blockBytes, frames, poster, write);
  });
}

void SrvSoundModule::StopEncoding() {
  if (!encode_.HasThread()) return;
  std::shared_ptr<SrvSoundSlot> slot = slot_;
  SrvThread::StopOptions options;
  options.logWaitResult = true;
  // Wakes a thread waiting in Take, so the stop does not have to sit out the wait. The function
  // holds its own reference to the slot.
  options.wake = [slot] {
    if (slot) slot->Wake();
  };
  encode_.Stop(options);
}

bool SrvSoundModule::StartXp(SrvSoundStreamWrite streamWrite) {
  WriteLog(L"[CVelmar_SrvDlg::Start_SoundModule_XP] ==>\n");
  // Must be cleared before the recorder posts, as OnWimData ignores buffers while it is set.
  stoppingXp_ = false;
  // The frame count is held to 1 to 10: a setting of 0 gives 1 and 25 gives 10. It sets both the
  // packet and the buffer size.
  const int frames = std::clamp(m_nSoundFrameCount.load(), 1, 10);
  auto encoder = std::make_shared<SrvMp3Encoder>();
  if (!encoder->Open(SrvSoundGeneration::kXp, SrvMp3Encoder::kXpSampleRate)) {
    WriteLog(L"[CVelmar_SrvDlg::Start_SoundModule_XP] [Start_SoundModule_XP]Init_Sound_FFmpeg_XP() return fail.\n");
    return false;
  }
  if (!StartEncoding(true, std::move(streamWrite), encoder, frames)) return false;
  // Start_Sound_Capture_XP
  if (capture_.HasThread() && capture_.Running()) {
    // A running recorder is kept. It knows the wave buffers and not the slot, while OnWimData
    // looks up slot_ on each message, so its buffers reach the new encoder.
    WriteLog(L"[CVelmar_SrvDlg::Start_Sound_Capture_XP] [Start_Sound_Capture_XP]mh_wave_in is not NULL.!!!\n");
    return true;
  }
  if (capture_.HasThread()) capture_.Stop();
  // One buffer holds exactly the sound for one packet, so OnWimData can offer it whole.
  wave_ = std::make_shared<SrvWaveBuffers>(static_cast<size_t>(frames) * kXpFrameBytes);
  return capture_.Start([wave = wave_, poster = poster_](SrvThreadRun& run) { RecordLoop(run, wave, poster); });
}

// Returns 1 when the slot did not drop the block and 0 otherwise. It reads the wave_ and slot_
// pointers without a lock, so it belongs on the same thread as StartXp and StopXp.
int SrvSoundModule::OnWimData(WPARAM index, LPARAM bytes) {
  // Messages posted before a stop can still arrive after it, when the buffers are already gone.
  if (stoppingXp_ || !wave_ || index >= SrvWaveBuffers::kCount) return 0;
  const auto i = static_cast<size_t>(index);
  std::unique_lock<std::mutex> lock(wave_->mu);
  std::vector<uint8_t>& data = wave_->data[i];
  // Worked out from the current setting, while the buffers keep the size from the start. If the
  // frame count changes during a run, the sizes differ and blocks are refused until a new start.
  const size_t expected = static_cast<size_t>(std::clamp(m_nSoundFrameCount.load(), 1, 10)) * kXpFrameBytes;
  int result = 0;
  if (bytes >= 0 && static_cast<size_t>(bytes) == expected && data.size() == expected && slot_) {
    const auto offer = slot_->OfferXp(data, m_bSoundMuted->load());
    result = offer == SrvSoundSlot::Offer::kDropped ? 0 : 1;
  }
  // Given back to the recorder either way; a block not taken is lost.
  wave_->recorded[i] = 0;
  // The length is reset before the buffer is marked as free, both under the lock, so the recorder
  // starts again at offset 0.
  wave_->queued[i] = true;
  // Released before the sleep, so the recorder is not held up by it.
  lock.unlock();
  if (result == 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return result;
}

void SrvSoundModule::StopXp() {
  WriteLog(L"[CVelmar_SrvDlg::Stop_SoundModule_XP] ==>\n");
  // Set first, so buffers the recorder posts while the two threads are being stopped are ignored.
  stoppingXp_ = true;
  StopEncoding();
  capture_.Stop();
  // Drops the module's reference only; a thread still ending keeps the buffers alive through its
  // own.
  wave_.reset();
  slot_.reset();
}

bool SrvSoundModule::StartVista(SrvSoundStreamWrite streamWrite) {
  WriteLog(L"[CVelmar_SrvDlg::Start_SoundModule_VISTA] ==>\n");
  const int frames = std::clamp(m_nSoundFrameCount.load(), 1, 10);
  const auto fail = [] {
    WriteLog(L"[CVelmar_SrvDlg::Start_SoundModule_VISTA] [Start_SoundModule_VISTA]Init_Sound_FFmpeg_Vista() return "
             L"fail.\n");
    return false;
  };
  // This path takes its sample rate from the system's mix format, where the XP path uses a fixed
  // one. Encoder and capture are both opened with that rate.
  audio::MixFormat format;
  if (audio::QueryMixFormat(&format) < 0) {
    WriteLog(L"[CVelmar_SrvDlg::Init_Sound_FFmpeg_VISTA] [Init_Sound_FFmpeg_VISTA]CoCreateInstance fail.\n");
    return fail();
  }
  WriteLog(L"[CVelmar_SrvDlg::Init_Sound_FFmpeg_VISTA] wFormatTag: %d, nChannels: %d, nSamplesPerSec: %d, "
           L"nAvgBytesPerSec: %d, nBlockAlign: %d, wBitsPerSample: %d, cbSize: %d\n",
           3, format.channels, format.sampleRate, format.sampleRate * audio::kBlockAlign, audio::kBlockAlign,
           8 * audio::kBytesPerSample, 0);
  auto encoder = std::make_shared<SrvMp3Encoder>();
  if (!encoder->Open(SrvSoundGeneration::kVista, format.sampleRate)) return fail();
  // Bytes per sample frame, times encoder frames per packet, times samples per encoder frame.
  // With, say, 8 bytes, 4 frames and 1152 samples a block is 36864 bytes.
  const size_t blockBytes = static_cast<size_t>(audio::kBlockAlign) * frames * encoder->FrameSamples();
  WriteLog(L"[CVelmar_SrvDlg::Init_Sound_FFmpeg_VISTA] m_iPCM_FrameSize_VISTA: %d\n", static_cast<int>(blockBytes));
  if (!StartEncoding(false, std::move(streamWrite), encoder, frames)) return false;
  // Start_Sound_Capture_VISTA
  if (capture_.HasThread()) capture_.Stop();
  // This thread keeps the slot it was started with, so an earlier capture cannot be carried over
  // as on the XP path: it would go on filling the old slot.
  return capture_.Start([slot = slot_, rate = format.sampleRate, blockBytes, muted = m_bSoundMuted](SrvThreadRun& run) {
    CaptureLoop(run, slot, rate, blockBytes, muted);
  });
}

void SrvSoundModule::StopVista() {
  WriteLog(L"[CVelmar_SrvDlg::Stop_Sound_Capture_VISTA] ==>\n");
  capture_.Resume();
  // The capture writes to the slot directly, so it is stopped before the encoder that empties it.
  capture_.Stop();
  StopEncoding();
  slot_.reset();  // FreeSoundEncoder: the threads held the encoder and buffers
}

// ---- Mute watch ----

bool SrvSoundModule::MuteWatchRunning() const { return mutePoll_.Running() || volumeWatch_ != nullptr; }

// Major version 5 gets a polling thread, any other version a change watch. Both report through
// window messages, with a different message for each; only the watch branch also stores the state
// found at registration.
void SrvSoundModule::RegisterMuteCheck(uint32_t osMajor) {
  if (osMajor == 5) {
    if (mutePoll_.Running()) {
      WriteLog(L"[CVelmar_SrvDlg::Set_RegisterMuteCHK] m_fMuteCHK_ThreadStop is true. Return Func.\n");
      return;
    }
    if (mutePoll_.HasThread()) mutePoll_.Stop();
    // The first state is posted at once, later ones after each poll period. A failed query ends
    // the thread, and a later registration clears it away and starts a new one.
    mutePoll_.Start([poster = poster_](SrvThreadRun& run) {
      while (run.KeepRunning()) {
        audio::VolumeState state;
        if (audio::QueryVolume(&state) < 0) {
          WriteLog(L"[MuteCheckPollingThread] [MuteCheckPollingThread]ERROR : QVGetMasterVolumeStatus() return "
                   L"false.\n");
          break;
        }
        poster->PostMessage(UM_SRV_MUTE_STATE_XP, state.muted ? 1 : 0, state.percent);
        run.Sleep(kMutePollPeriod);
      }
    });
    return;
  }
  if (volumeWatch_) return;
  audio::VolumeState now;
  if (audio::QueryVolume(&now) < 0) {
    WriteLog(L"[CVelmar_SrvDlg::RegisterAudioVolumeCallback] set mute default value to 1\n");
    // When the state cannot be read, sound counts as muted until something else changes the flag.
    m_bSoundMuted->store(true);
  } else {
    m_bSoundMuted->store(now.muted);
  }
  // Kept in a local until Start succeeds. After a failure volumeWatch_ is still null, so
  // MuteWatchRunning does not report a watch and registering can be tried again.
  auto holder = std::make_unique<VolumeWatchHolder>();
  holder->watch = audio::CreateVolumeWatch();
  std::shared_ptr<SrvWindowPoster> poster = poster_;
  const int err = holder->watch->Start([poster](const audio::VolumeState& state) {
    poster->PostMessage(UM_SRV_MUTE_STATE, state.muted ? 1 : 0, state.percent);
  });
  if (err < 0) {
    WriteLog(L"[CVelmar_SrvDlg::RegisterAudioVolumeCallback] [RegisterAudioVolumeCallback]ERROR : fail to "
             L"RegisterControlChangeNotify.\n");
    return;
  }
  volumeWatch_ = std::move(holder);
}

// Needs the same version number as the registration, since it picks which of the two watches is
// ended.
void SrvSoundModule::UnregisterMuteCheck(uint32_t osMajor) {
  if (osMajor == 5) {
    mutePoll_.Stop();
    return;
  }
  if (!volumeWatch_) return;
  volumeWatch_->watch->Stop();
  WriteLog(L"[CVelmar_SrvDlg::Unset_RegisterMuteCHK] UnregisterControlChangeNotify, hr: %d\n", 0);
  volumeWatch_.reset();
}

// ---- Recording source on XP ----

bool SrvSelectFirstRecordingSource() {
  const wchar_t* fn = L"Set_StreoMix_InXP";
  std::vector<audio::MixerSource> sources;
  const int err = audio::EnumerateRecordingSources(&sources);
  if (err == audio::kAudioErrNoMixer) {
    WriteLog(L"[CVelmar_SrvDlg::EnumerateRecordingControls] [EnumerateRecordingControls]ERROR : mixerGetNumDevs() : "
             L"mixer not found.\n");
    return false;
  }
  if (err < 0) {
    WriteLog(L"[CVelmar_SrvDlg::EnumerateRecordingControls] [EnumerateRecordingControls]ERROR : waveIn not found.\n");
    return false;
  }
  // The sources are listed for the log alone; the choice below works on the selection values.
  for (size_t i = 0; i < sources.size(); ++i) {
    WriteLog(L"[CVelmar_SrvDlg::%ls] [%ls]index: %d, lineId: 0x%08x, componentType: 0x%08x, name: %S.\n", fn, fn,
             static_cast<int>(i), sources[i].lineId, sources[i].componentType, sources[i].name.c_str());
  }
  std::vector<uint32_t> values;
  // ok carries the outcome through the steps: once a read or write fails, the later ones are
  // skipped and the failure is logged at the end.
  bool ok = audio::ReadRecordingSelection(&values) == 0;
  for (size_t i = 0; ok && i < values.size(); ++i)
    WriteLog(L"[CVelmar_SrvDlg::SelectRecordingControls] index: %d, fValue: 0x%08x\n\n", static_cast<int>(i),
             values[i]);
  // An empty selection is left as it is and still counts as success.
  if (ok && !values.empty()) {
    // Clearing first leaves the first entry as the single one selected: 0, 1, 1 becomes 1, 0, 0.
    std::fill(values.begin(), values.end(), 0u);
    values[0] = 1;
    ok = audio::WriteRecordingSelection(values) == 0;
  }
  if (!ok) WriteLog(L"[CVelmar_SrvDlg::%ls] [%ls]ERROR : failed to select items.\n", fn, fn);
  WriteLog(L"[CVelmar_SrvDlg::%ls] [%ls]Function end.\n", fn, fn);
  return ok;
}
