/*
 * Keeps a text of the time since a connection began and tells the window when it changes. The
 * window thread starts and stops a worker that shares only a reference-counted Shared with it. The
 * start tick should be set before StartThread_StopWatch, because the worker computes its first
 * text at once.
 */
#include "srv_stopwatch.h"

#include <cwchar>

uint32_t SrvTickCount() {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now().time_since_epoch());
  // Keeps the low 32 bits, so the value starts again from 0 after about 49.7 days.
  return static_cast<uint32_t>(ms.count());
}

// For 3725000 ms this gives 1 hour, 2 minutes and 5 seconds: "01 : 02 : 05".
std::wstring SrvElapsedText(uint32_t elapsedMs) {
  const uint16_t hours = static_cast<uint16_t>(elapsedMs / 3600000);
  const uint16_t minutes = static_cast<uint16_t>(elapsedMs % 3600000 / 60000);
  const uint16_t seconds = static_cast<uint16_t>(elapsedMs % 3600000 % 60000 / 1000);
  wchar_t text[32];
  std::swprintf(text, sizeof text / sizeof text[0], L"%02d : %02d : %02d", hours, minutes, seconds);
  return text;
}

void StopWatchThread(SrvThreadRun& run, SrvStopWatch::Shared& shared, std::chrono::milliseconds period) {
  {
    std::lock_guard<std::mutex> lock(shared.mu);
    if (!run.StopRequested()) shared.text.clear();
  }
  do {
    // Unsigned subtraction stays right across one wrap: a start of 4294967000 and a clock of 704
    // give 1000 ms.
    const uint32_t elapsed = shared.clock() - shared.startTick.load();  // wraps as the tick count does
    {
      std::lock_guard<std::mutex> lock(shared.mu);
      // Once stopped, the text is the stopper's.
      if (run.StopRequested()) break;
      shared.text = SrvElapsedText(elapsed);
    }
    // Posted after the lock is released, since the window takes the same mutex in ElapsedTime.
    shared.poster->PostMessage(UM_SRV_UPDATE_STATUS, 0, 0);
  } while (run.Sleep(period));
}

SrvStopWatch::SrvStopWatch(std::shared_ptr<SrvWindowPoster> poster, Clock clock, CVelmar_SrvDlg* owner,
                           std::chrono::milliseconds period, std::chrono::milliseconds stopTimeout)
    : shared_(std::make_shared<Shared>()),
      period_(period),
      thread_({L"CVelmar_SrvDlg::StopThread_StopWatch", L"m_pThread_StopWatch", "StopWatchThread"}, stopTimeout,
              owner) {
  shared_->poster = std::move(poster);
  shared_->clock = std::move(clock);
}

void SrvStopWatch::StartThread_StopWatch() {
  StopThread_StopWatch();
  // Captures the shared state and the period by value, not this, so the thread's data lives as
  // long as its function does.
  thread_.Start([shared = shared_, period = period_](SrvThreadRun& run) { StopWatchThread(run, *shared, period); });
}

SrvThread::StopResult SrvStopWatch::StopThread_StopWatch() {
  SrvThread::StopOptions options;
  options.testFinished = false;
  options.logWaitResult = true;
  const SrvThread::StopResult result = thread_.Stop(options);
  {
    // The worker tests for the stop under this same mutex before it writes, so it cannot put an
    // old time back after the text is cleared.
    std::lock_guard<std::mutex> lock(shared_->mu);
    shared_->text.clear();
  }
  shared_->poster->PostMessage(UM_SRV_UPDATE_STATUS, 0, 0);
  return result;
}

std::wstring SrvStopWatch::ElapsedTime() const {
  std::lock_guard<std::mutex> lock(shared_->mu);
  return shared_->text;
}
