// The connection-time text: StopWatchThread writes "HH : MM : SS" from the time since the
// connection's start every period and posts UM_SRV_UPDATE_STATUS; the window reads the text
// when it handles the message.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "srv_post.h"
#include "srv_thread.h"

// Milliseconds of the monotonic clock, wrapping at 32 bits (GetTickCount).
uint32_t SrvTickCount();

// "%02d : %02d : %02d" of hours, minutes and seconds, each kept to 16 bits.
std::wstring SrvElapsedText(uint32_t elapsedMs);

// The stop-watch thread as the main dialog holds it (m_pThread_StopWatch). Window thread only,
// but for ElapsedTime, which any thread may read.
class SrvStopWatch {
 public:
  using Clock = std::function<uint32_t()>;
  static constexpr std::chrono::milliseconds kPeriod{500};
  static constexpr std::chrono::milliseconds kStopTimeout{1000};

  explicit SrvStopWatch(std::shared_ptr<SrvWindowPoster> poster, Clock clock = SrvTickCount,
                        CVelmar_SrvDlg* owner = nullptr, std::chrono::milliseconds period = kPeriod,
                        std::chrono::milliseconds stopTimeout = kStopTimeout);

  // g_dwConnectStartTick: the clock's value when the tablet sent START; 0 after a disconnect.
  void SetConnectStartTick(uint32_t tick) { shared_->startTick.store(tick); }
  uint32_t ConnectStartTick() const { return shared_->startTick.load(); }

  void StartThread_StopWatch();
  // Does not read bThreadFinished. Empties the text and posts UM_SRV_UPDATE_STATUS.
  SrvThread::StopResult StopThread_StopWatch();

  // m_strElapsedTime.
  std::wstring ElapsedTime() const;

  const SrvThread& Thread() const { return thread_; }

  // Shared with the thread.
  struct Shared {
    std::shared_ptr<SrvWindowPoster> poster;
    Clock clock;
    std::atomic<uint32_t> startTick{0};
    std::mutex mu;  // guards text; a leaf lock
    std::wstring text;
  };

 private:
  const std::shared_ptr<Shared> shared_;
  const std::chrono::milliseconds period_;
  SrvThread thread_;
};

// The thread body.
void StopWatchThread(SrvThreadRun& run, SrvStopWatch::Shared& shared, std::chrono::milliseconds period);
