// The server's sound: while a tablet that wants sound is connected, what the PC plays is
// recorded, encoded as MP3 and sent to the tablet in packets of several MP3 frames.
//
//   Vista and later: a capture thread records the output's loopback (float stereo at the
//     output's rate), cuts it into blocks of `frames` encoder frames and offers each to the
//     encoding thread through the one-slot hand-over.
//   XP: a recorder thread (in the place of waveIn) fills three buffers of frames x 4608 bytes
//     in turn with 16-bit stereo at 44100 Hz and hands each full one to the window thread as
//     MM_WIM_DATA; the window's OnWimData copies it into the hand-over and gives it back.
//
// The encoding thread sends each packet whole through the sound connection's writer (or the
// tunnel's stream 0): a failed send is dropped, one that stopped part way breaks the
// connection (UM_SRV_CLOSESOCKET_FROM_WT).
//
// The mute watch runs from start-up to exit: the output's volume watch (Vista and later) or a
// polling thread (XP) posts UM_SRV_MUTE_STATE / UM_SRV_MUTE_STATE_XP with the mute flag and
// the volume in percent; OnMuteState sets the muted state, and a muted PC sends no sound.
//
// Start, stop and the message handlers run on the window thread; the threads are SrvThreads.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "srv_post.h"
#include "srv_sound_slot.h"
#include "srv_thread.h"

constexpr UINT MM_WIM_DATA = 0x03C0;

// The tunnel's stream 0 write: 1 when written.
using SrvSoundStreamWrite = std::function<int(std::span<const uint8_t> packet)>;

// Muted exactly when the mute flag is 1 or the volume is 0.
constexpr bool SrvSoundMutedBy(WPARAM mute, LPARAM volume) { return mute == 1 || volume == 0; }

// The XP recording buffers, shared by the recorder thread and the window thread.
struct SrvWaveBuffers {
  static constexpr int kCount = 3;
  explicit SrvWaveBuffers(size_t bytes);
  std::mutex mu;  // a leaf lock
  std::array<std::vector<uint8_t>, kCount> data;
  std::array<size_t, kCount> recorded{};
  std::array<bool, kCount> queued{};  // given to the recorder
};

class SrvSoundModule {
 public:
  static constexpr int kXpFrameBytes = 4608;
  static constexpr std::chrono::milliseconds kStopTimeout{1000};

  SrvSoundModule(std::shared_ptr<SrvWindowPoster> poster, CVelmar_SrvDlg* owner,
                 std::chrono::milliseconds stopTimeout = kStopTimeout);
  ~SrvSoundModule();
  SrvSoundModule(const SrvSoundModule&) = delete;
  SrvSoundModule& operator=(const SrvSoundModule&) = delete;

  // The encoding thread; its record's hSocket is the handed-over sound connection.
  SrvThread& EncodeThread() { return encode_; }

  // MP3 frames per packet (5 at start-up; the engineering dialog sets 1 to 10 and restarts).
  std::atomic<int> m_nSoundFrameCount{5};
  // Output muted or at volume 0: written on the window thread, read by the capture side.
  const std::shared_ptr<std::atomic<bool>> m_bSoundMuted = std::make_shared<std::atomic<bool>>(false);

  // Start_SoundModule_XP / Start_SoundModule_VISTA. With streamWrite the packets go to the
  // tunnel's stream 0, else to the descriptor in the encoding thread's record. false (logged)
  // when the encoder or the recording could not be set up; sound stays off.
  bool StartXp(SrvSoundStreamWrite streamWrite = nullptr);
  bool StartVista(SrvSoundStreamWrite streamWrite = nullptr);
  // Stop_SoundModule_XP; Stop_Sound_Capture_VISTA, Stop_Sound_Encoding_VISTA and
  // FreeSoundEncoder. Safe when nothing runs.
  void StopXp();
  void StopVista();
  // Any thread of the module still runs.
  bool Running() const;

  // MM_WIM_DATA: wParam the buffer's index, lParam the bytes recorded in it. 1 when the block
  // went to the encoder, else 0.
  int OnWimData(WPARAM index, LPARAM bytes);

  // Set_RegisterMuteCHK / Unset_RegisterMuteCHK for the Windows generation (5 XP, 6 later).
  void RegisterMuteCheck(uint32_t osMajor);
  void UnregisterMuteCheck(uint32_t osMajor);
  // UM_SRV_MUTE_STATE and UM_SRV_MUTE_STATE_XP.
  void OnMuteState(WPARAM mute, LPARAM volume) { m_bSoundMuted->store(SrvSoundMutedBy(mute, volume)); }
  bool MuteWatchRunning() const;

 private:
  struct VolumeWatchHolder;
  bool StartEncoding(bool xp, SrvSoundStreamWrite streamWrite, std::shared_ptr<class SrvMp3Encoder> encoder,
                     int frames);
  void StopEncoding();

  const std::shared_ptr<SrvWindowPoster> poster_;
  std::shared_ptr<SrvSoundSlot> slot_;
  std::shared_ptr<SrvWaveBuffers> wave_;  // XP only, while it records
  std::atomic<bool> stoppingXp_{false};   // m_bSoundStopping_XP
  SrvThread encode_;
  SrvThread capture_;   // Vista's capture thread, or XP's recorder
  SrvThread mutePoll_;  // XP's MuteCheckPollingThread
  std::unique_ptr<VolumeWatchHolder> volumeWatch_;
};

// Set_StreoMix_InXP: lists the recording mixer's sources and selects the first one (no name is
// compared). false when there is no mixer or the selection failed (logged).
bool SrvSelectFirstRecordingSource();
